#include "tree/row_parallel.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/parallel_blocks.hpp"

namespace tessel {

namespace {

// Row x tree visits per block of rows given to a thread: an estimate (some tens of
// microseconds of work, about what waking a thread costs) that
// bench/parallel_bench.cpp checks on idle cores.
constexpr Eigen::Index kRowTreesPerBlock = Eigen::Index{1} << 15;

}  // namespace

int row_blocks_for(Eigen::Index rows, Eigen::Index trees, int n_threads) {
  return zelm::split_for(rows, rows * std::max<Eigen::Index>(trees, 1), kRowTreesPerBlock,
                         n_threads)
      .parts;
}

void accumulate_rows(const FlatForest& forest, const Eigen::Ref<const Eigen::MatrixXd>& X,
                     Eigen::Ref<Eigen::VectorXd> out, int n_threads) {
  if (out.size() != X.rows()) {
    throw std::invalid_argument("FlatForest: X has " + std::to_string(X.rows()) +
                                " rows but the output has " + std::to_string(out.size()));
  }
  const zelm::EvenSplit blocks = zelm::split_for(X.rows(), X.rows() * std::max(forest.size(), 1),
                                                 kRowTreesPerBlock, n_threads);
  if (blocks.parts <= 1) {
    forest.accumulate(X, out);
    return;
  }
  zelm::parallel_blocks(blocks, n_threads, [&](int, long first, long count) {
    forest.accumulate(X.middleRows(first, count), out.segment(first, count));
  });
}

}  // namespace tessel
