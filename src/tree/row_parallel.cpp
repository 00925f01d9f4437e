#include "tree/row_parallel.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/parallel_for.hpp"

namespace tessel {

namespace {

// Row x tree visits per block of rows given to a thread: an estimate (some tens of
// microseconds of work, about what waking a thread costs) that
// bench/parallel_bench.cpp checks on idle cores.
constexpr Eigen::Index kRowTreesPerBlock = Eigen::Index{1} << 15;

}  // namespace

int row_blocks_for(Eigen::Index rows, Eigen::Index trees, int n_threads) {
  const Eigen::Index work = rows * std::max<Eigen::Index>(trees, 1);
  return static_cast<int>(
      std::clamp<Eigen::Index>(work / kRowTreesPerBlock, 1, std::max(n_threads, 1)));
}

void accumulate_rows(const FlatForest& forest, const Eigen::Ref<const Eigen::MatrixXd>& X,
                     Eigen::Ref<Eigen::VectorXd> out, int n_threads) {
  if (out.size() != X.rows()) {
    throw std::invalid_argument("FlatForest: X has " + std::to_string(X.rows()) +
                                " rows but the output has " + std::to_string(out.size()));
  }
  const int blocks = row_blocks_for(X.rows(), forest.size(), n_threads);
  if (blocks <= 1) {
    forest.accumulate(X, out);
    return;
  }
  const zelm::EvenSplit rows{static_cast<long>(X.rows()), blocks};
  zelm::parallel_for(blocks, n_threads, [&](int b) {
    const Eigen::Index first = rows.begin(b);
    const Eigen::Index count = rows.begin(b + 1) - first;
    forest.accumulate(X.middleRows(first, count), out.segment(first, count));
  });
}

}  // namespace tessel
