/*
 * Validates the description of categorical columns and the codes found in a data matrix, reporting
 * each violation as std::invalid_argument. The description is checked on its own first; the other
 * two functions rely on its columns being non-negative and its label lists non-empty.
 */
#include "boosting/categorical_features.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tree/binner.hpp"

namespace tessel {

void check_categorical_features(const std::vector<CategoricalFeature>& features) {
  for (std::size_t i = 0; i < features.size(); ++i) {
    const CategoricalFeature& f = features[i];
    const std::string name = "categorical column " + std::to_string(f.column);
    // Comparing with the previous column is enough to prove the whole list distinct: columns 2, 5,
    // 5 fail at the third entry, since 5 <= 5.
    if (f.column < 0 || (i > 0 && f.column <= features[i - 1].column)) {
      throw std::invalid_argument(
          "categorical columns must be distinct, non-negative and ascending; got " + name +
          (i > 0 ? " after " + std::to_string(features[i - 1].column) : ""));
    }
    // An enum class can hold any uint8_t value, so a kind cast from a raw number is tested against
    // Boolean, the last enumerator.
    if (static_cast<uint8_t>(f.kind) > static_cast<uint8_t>(CategoryKind::Boolean)) {
      throw std::invalid_argument(name + " has an unknown kind of label");
    }
    if (f.labels.empty() || f.labels.size() > static_cast<std::size_t>(zelm::kMostCategories)) {
      throw std::invalid_argument(name + " has " + std::to_string(f.labels.size()) +
                                  " categories; 1 to " + std::to_string(zelm::kMostCategories) +
                                  " are supported");
    }
    // A label's index is its code, so a copy is sorted to bring duplicates together and f.labels
    // keeps its order.
    std::vector<std::string> sorted = f.labels;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      throw std::invalid_argument(name + " has a category twice");
    }
  }
}

std::vector<int32_t> category_counts(const std::vector<CategoricalFeature>& features,
                                     Eigen::Index d) {
  std::vector<int32_t> counts;
  // No categorical columns gives an empty vector, not d zeros, so callers must test for that
  // before indexing.
  if (features.empty()) return counts;
  counts.assign(static_cast<std::size_t>(d), 0);
  for (const CategoricalFeature& f : features) {
    if (f.column >= d) {
      throw std::invalid_argument("categorical column " + std::to_string(f.column) +
                                  " is out of range for X with " + std::to_string(d) + " columns");
    }
    counts[static_cast<std::size_t>(f.column)] = static_cast<int32_t>(f.labels.size());
  }
  return counts;
}

void check_category_codes(const Eigen::MatrixXd& X,
                          const std::vector<CategoricalFeature>& features) {
  // Called only for its exception; it keeps X(i, f.column) below within the matrix.
  category_counts(features, X.cols());  // the columns exist
  for (const CategoricalFeature& f : features) {
    const double n = static_cast<double>(f.labels.size());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      const double x = X(i, f.column);
      // With three labels, 0, 1, 2 and NaN pass, while -1, 1.5, 3 and infinity are refused.
      if (std::isnan(x) || (x >= 0.0 && x < n && x == std::floor(x))) continue;
      throw std::invalid_argument("categorical column " + std::to_string(f.column) + " holds " +
                                  std::to_string(x) + " in row " + std::to_string(i) +
                                  ", which is no category code 0 .. " +
                                  std::to_string(f.labels.size() - 1));
    }
  }
}

}  // namespace tessel
