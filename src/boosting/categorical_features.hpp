// The categorical columns of a model: which columns hold category codes, and the
// category each code stands for, as the encoding that made the codes learnt
// them at fit. Code c of a column is its labels[c]; a value of such a column
// that is no code (NaN, or a category the encoding did not know) is a missing
// value. The engine only counts the labels; it keeps them so that a saved model
// carries its own encoding.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

// How a column's labels read back: as text, integers, floats or booleans.
enum class CategoryKind : uint8_t { Text = 0, Integer = 1, Float = 2, Boolean = 3 };

struct CategoricalFeature {
  int32_t column = 0;
  CategoryKind kind = CategoryKind::Text;
  std::vector<std::string> labels;
};

// Throws std::invalid_argument unless the columns are ascending and distinct,
// and each has 1 to 255 distinct labels.
void check_categorical_features(const std::vector<CategoricalFeature>& features);

// Per column of a d-column matrix, its number of categories, 0 for a numeric
// column; empty when no column is categorical. Throws std::invalid_argument
// for a column at d or beyond.
std::vector<int32_t> category_counts(const std::vector<CategoricalFeature>& features,
                                     Eigen::Index d);

// Throws std::invalid_argument naming the column and row of the first value of a
// categorical column of X that is neither NaN nor one of its codes: training
// rows hold only the categories their encoding learnt.
void check_category_codes(const Eigen::MatrixXd& X,
                          const std::vector<CategoricalFeature>& features);

}  // namespace tessel
