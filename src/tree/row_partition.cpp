#include "tree/row_partition.hpp"

#include <algorithm>

#include "tree/tree_node.hpp"

namespace zelm {

namespace {

// A node's rows are sorted to their sides in blocks on several threads only from
// two blocks of this many rows on: an estimate (some tens of microseconds of
// work, about what waking a thread costs), like the histograms' threshold.
constexpr int64_t kRowsPerSideBlock = int64_t{1} << 14;

// Sorts rows by their side of the split on the raw values into `spare`, in one
// pass, and returns how many go left; `holes` counts the rows whose value is NaN:
//
//   spare: [ left rows in order ... | ... right rows, last first ]
//           0 ->                l     back               <- size
//
// Each row is written at both cursors and only the matching one moves, so no
// branch mispredicts; the spare write lands in the gap and is overwritten.
// The side of a value is given by Side (a threshold or a category set).
template <class Side>
std::size_t sort_block(RowSpan rows, const double* x, const Side& side, int* spare,
                       std::size_t& holes) {
  std::size_t l = 0;
  std::size_t back = rows.size();
  std::size_t nan_count = 0;
  for (const int r : rows) {
    const int32_t left = side(x[r]);
    nan_count += x[r] != x[r] ? 1 : 0;
    spare[l] = r;
    spare[back - 1] = r;
    l += static_cast<std::size_t>(left);
    back -= static_cast<std::size_t>(1 - left);
  }
  holes = nan_count;
  return l;
}

}  // namespace

Sides sort_sides(RowSpan rows, const Eigen::Ref<const Eigen::MatrixXd>& X, int feature,
                 double threshold, bool missing_left, int* spare, int n_threads,
                 const std::vector<uint32_t>& left_categories) {
  const int64_t n = static_cast<int64_t>(rows.size());
  Sides sides{split_for(n, n, kRowsPerSideBlock, n_threads), {}, 0, 0};
  const std::size_t n_blocks = static_cast<std::size_t>(sides.blocks.parts);
  sides.block_left.assign(n_blocks, 0);
  std::vector<std::size_t> holes(n_blocks);
  const double* const x = X.col(feature).data();
  const int32_t nan_left = missing_left ? 1 : 0;
  const auto by_threshold = [threshold, nan_left](double v) {
    return left_side(v, threshold, nan_left);
  };
  const auto by_category = [&left_categories, missing_left](double v) {
    return static_cast<int32_t>(
        category_goes_left(v, left_categories.data(), left_categories.size(), missing_left));
  };
  parallel_blocks(sides.blocks, n_threads, [&](int b, long first, long count) {
    const RowSpan block{rows.begin() + first, static_cast<std::size_t>(count)};
    sides.block_left[b] = left_categories.empty()
                              ? sort_block(block, x, by_threshold, spare + first, holes[b])
                              : sort_block(block, x, by_category, spare + first, holes[b]);
  });
  for (std::size_t b = 0; b < n_blocks; ++b) {
    sides.n_left += sides.block_left[b];
    sides.holes += holes[b];
  }
  return sides;
}

void keep_sides(int* rows, const Sides& sides, const int* spare, int n_threads) {
  const std::size_t n_blocks = sides.block_left.size();
  std::vector<std::size_t> left_at(n_blocks);
  std::vector<std::size_t> right_at(n_blocks);
  std::size_t left = 0;
  std::size_t right = sides.n_left;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    left_at[b] = left;
    right_at[b] = right;
    left += sides.block_left[b];
    right += static_cast<std::size_t>(sides.blocks.size(static_cast<int>(b))) - sides.block_left[b];
  }
  parallel_blocks(sides.blocks, n_threads, [&](int b, long first, long count) {
    const int* const begin = spare + first;
    const int* const end = begin + count;
    std::copy(begin, begin + sides.block_left[b], rows + left_at[b]);
    std::reverse_copy(begin + sides.block_left[b], end, rows + right_at[b]);
  });
}

}  // namespace zelm
