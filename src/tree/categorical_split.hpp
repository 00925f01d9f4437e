// The split of a node on a categorical column: a set of categories goes left.
// The node's categories are ordered by their smoothed Newton step (their
// gradient sum over their hessian sum, shrunk toward the node's own step by
// kCategorySmoothingRows rows' worth of hessian, so that a rare category
// cannot sit at either end of the order on a few rows alone), and every prefix
// of that order is a candidate: for squared error without smoothing the best set
// is always such a prefix, which sending each category alone left cannot beat on
// the training rows (on held-out rows of columns with up to four categories the
// two differed by under 1 %, either way). Random scores one valid prefix, drawn
// from the stream as a numeric column's one threshold is: scanning every prefix
// of a categorical column beside one random threshold of each numeric column
// favoured the categorical columns, and did worse on held-out rows of every table
// tried. Categories with equal statistics are interchangeable, so
// the order, and with it the split, does not depend on which code each category has. Where the
// node's rows have missing values they are scored on both sides, as for a threshold split.
#pragma once

#include <cstdint>

#include "tree/histograms.hpp"
#include "tree/split_search.hpp"

namespace zelm {

// Rows' worth of the node's mean hessian by which each category's step is
// shrunk toward the node's.
constexpr double kCategorySmoothingRows = 10.0;

// Scores the candidates of a categorical column of n_categories codes whose
// histogram holds one slot per code and the missing code n_categories (Random:
// one, drawn from `state`), and keeps in `best` the first that beats it (see beats). Its
// left_categories hold the categories sent left and seen_categories those the node's rows have; the
// grower sends the unseen ones where missing values go.
void choose_categorical_split(const NodeTotals& totals, int feature, int32_t n_categories,
                              const Slot* histogram, const SplitRules& rules, uint64_t& state,
                              SplitResult& best);

}  // namespace zelm
