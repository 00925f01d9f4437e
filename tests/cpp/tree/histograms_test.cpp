// A child's histograms got as parent minus sibling, against the child's own
// rows: counts are exact, sums agree but for rounding, and the lanes that split
// rules compare (count, weight, hessian) are never below 0 or left over in an
// emptied slot. A large node's histograms, filled by chunks of rows, against
// its rows at any thread count, and unit rows against unit weights.
#include "tree/histograms.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tree/binner.hpp"

namespace zelm {
namespace {

Histograms filled(const std::vector<int>& rows, const BinnedMatrix& Xb, const Eigen::VectorXd& g,
                  const double* weights, const double* hessians, int slots) {
  Histograms h(static_cast<std::size_t>(Xb.cols()), slots);
  h.fill(span_of(rows), Xb, g, weights, hessians);
  return h;
}

// Rows of a three-level chain: grandparent = uncle + parent, parent = child +
// sibling. The sibling's histograms come from two subtractions.
struct Chain {
  std::vector<int> grandparent, uncle, child, sibling;
};

Chain chain_of(Eigen::Index n) {
  Chain c;
  for (int i = 0; i < static_cast<int>(n); ++i) {
    c.grandparent.push_back(i);
    (i % 3 == 0 ? c.uncle : i % 3 == 1 ? c.child : c.sibling).push_back(i);
  }
  return c;
}

Histograms sibling_by_subtraction(const Chain& c, const BinnedMatrix& Xb, const Eigen::VectorXd& g,
                                  const double* w, const double* h, int slots) {
  Histograms parent = filled(c.grandparent, Xb, g, w, h, slots);
  parent.subtract(filled(c.uncle, Xb, g, w, h, slots));
  parent.subtract(filled(c.child, Xb, g, w, h, slots));
  return parent;
}

// Unweighted rows, weighted rows and Newton rows (weights and hessians, some
// hessians near 0 as for near-certain log-loss rows): every slot of every
// position.
TEST(HistogramSubtraction, MatchesTheSiblingsOwnRowsTwiceRemoved) {
  const Eigen::Index n = 3000;
  const int d = 5;
  Eigen::MatrixXd X(n, d);
  Eigen::VectorXd g(n), w(n), h(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) X(i, j) = std::sin(0.37 * static_cast<double>(i) * (j + 1) + j);
    g[i] = std::cos(1.3 * static_cast<double>(i)) * 1e3;
    w[i] = 0.1 + static_cast<double>(i % 7);
    const double p = 1.0 / (1.0 + std::exp(-30.0 * std::sin(0.9 * static_cast<double>(i))));
    h[i] = p * (1.0 - p);
  }
  Binner binner;
  binner.fit(X, 16);
  const BinnedMatrix Xb = binner.transform(X);
  const int slots = Histograms::slots_needed(16, largest_code(Xb), binner.edges, d);
  const Chain c = chain_of(n);
  struct Case {
    const char* what;
    const double* weights;
    const double* hessians;
  };
  for (const Case& k : {Case{"unweighted", nullptr, nullptr}, Case{"weighted", w.data(), nullptr},
                        Case{"newton", w.data(), h.data()}}) {
    SCOPED_TRACE(k.what);
    const Histograms got = sibling_by_subtraction(c, Xb, g, k.weights, k.hessians, slots);
    const Histograms want = filled(c.sibling, Xb, g, k.weights, k.hessians, slots);
    const Histograms top = filled(c.grandparent, Xb, g, k.weights, k.hessians, slots);
    for (int pos = 0; pos < d; ++pos) {
      for (int s = 0; s < slots; ++s) {
        const Slot& a = got.position(pos)[s];
        const Slot& b = want.position(pos)[s];
        const Slot& t = top.position(pos)[s];
        ASSERT_EQ(a.count(), b.count()) << pos << " " << s;
        // Rounding of the three sums the result came from, each at most a few
        // hundred terms of the grandparent's slot.
        const auto near = [&](double x, double y, double scale) {
          EXPECT_LE(std::abs(x - y), 1e-12 * scale) << pos << " " << s;
        };
        near(a.sum(), b.sum(), std::abs(t.lanes[0]) + std::abs(b.sum()));
        near(a.hessian(), b.hessian(), t.hessian());
        near(a.weight(), b.weight(), t.weight());
        if (!k.weights) {
          EXPECT_EQ(a.weight(), b.weight());  // counts as weights: exact
          EXPECT_EQ(a.hessian(), b.hessian());
        }
      }
    }
  }
}

// One column, two codes. Code 0: the uncle's, child's and sibling's rows, the
// sibling's of a tiny weight; rounding takes the parent's weight below the
// child's, so the plain difference is -1.1e-16. Code 1: no sibling row, and the
// parent's weight 0.1 + 0.2 - 0.1 is not the child's 0.2.
TEST(HistogramSubtraction, NoLaneFallsBelowZeroAndEmptiedSlotsAreExactlyEmpty) {
  BinnedMatrix Xb(5, 1);
  Xb << 0, 0, 0, 1, 1;
  const Eigen::VectorXd g = Eigen::VectorXd::Constant(5, 1.0);
  const Eigen::VectorXd w = (Eigen::VectorXd(5) << 2.286840247373826, 0.0021060533511106927,
                             4.4538719405480145e-18, 0.1, 0.2)
                                .finished();
  const Chain c{{0, 1, 2, 3, 4}, {0, 3}, {1, 4}, {2}};
  for (const double* hessians : {static_cast<const double*>(nullptr), w.data()}) {
    const Histograms got = sibling_by_subtraction(c, Xb, g, w.data(), hessians, 4);
    const Slot& tiny = got.position(0)[0];
    EXPECT_EQ(tiny.count(), 1);
    EXPECT_GE(tiny.weight(), 0.0);
    EXPECT_GE(tiny.hessian(), 0.0);
    const Slot& emptied = got.position(0)[1];
    EXPECT_EQ(emptied.count(), 0);
    EXPECT_EQ(emptied.sum(), 0.0);
    EXPECT_EQ(emptied.weight(), 0.0);
    EXPECT_EQ(emptied.hessian(), 0.0);
  }
}

// A node of more rows than a chunk is summed chunk by chunk: every thread count
// gives the same bits, whole counts, and the sums of its rows but for rounding.
TEST(HistogramFill, ChunksOfALargeNodeGiveTheSameBitsAtAnyThreadCount) {
  const Eigen::Index n = 5 * static_cast<Eigen::Index>(Histograms::kRowsPerChunk) + 123;
  const int d = 4;
  Eigen::MatrixXd X(n, d);
  Eigen::VectorXd g(n), w(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) X(i, j) = std::sin(0.37 * static_cast<double>(i) * (j + 1) + j);
    g[i] = std::cos(1.3 * static_cast<double>(i));
    w[i] = 0.5 + static_cast<double>(i % 3);
  }
  Binner binner;
  binner.fit(X, 16);
  const BinnedMatrix Xb = binner.transform(X);
  const int slots = Histograms::slots_needed(16, largest_code(Xb), binner.edges, d);
  std::vector<int> rows;
  for (int i = 0; i < static_cast<int>(n); i += 1 + i % 2) rows.push_back(i);  // a sparse node
  ASSERT_GT(rows.size(), 2 * Histograms::kRowsPerChunk);
  Histograms one(d, slots);
  const NodeTotals totals = one.fill(span_of(rows), Xb, g, w.data(), nullptr, 1);
  EXPECT_EQ(totals.n, static_cast<int64_t>(rows.size()));
  for (const int threads : {2, 3, 8}) {
    Histograms many(d, slots);
    const NodeTotals t = many.fill(span_of(rows), Xb, g, w.data(), nullptr, threads);
    EXPECT_EQ(t.sum, totals.sum);
    EXPECT_EQ(t.weight, totals.weight);
    EXPECT_EQ(t.hessian, totals.hessian);
    EXPECT_EQ(t.n, totals.n);
    for (int pos = 0; pos < d; ++pos) {
      for (int s = 0; s < slots; ++s) {
        for (int lane = 0; lane < 4; ++lane) {
          ASSERT_EQ(many.position(pos)[s].lanes[lane], one.position(pos)[s].lanes[lane]);
        }
      }
    }
  }
  for (int pos = 0; pos < d; ++pos) {
    std::vector<int64_t> count(static_cast<std::size_t>(slots), 0);
    std::vector<double> sum(static_cast<std::size_t>(slots), 0.0);
    for (const int r : rows) {
      ++count[Xb(r, pos)];
      sum[Xb(r, pos)] += w[r] * g[r];
    }
    for (int s = 0; s < slots; ++s) {
      EXPECT_EQ(one.position(pos)[s].count(), count[static_cast<std::size_t>(s)]);
      EXPECT_NEAR(one.position(pos)[s].sum(), sum[static_cast<std::size_t>(s)],
                  1e-12 * static_cast<double>(rows.size()));
    }
  }
}

// Rows without weights or hessians are summed in fewer lanes: every bit of the
// slots and totals must be what unit weights and unit hessians give, for a
// small node and a chunked one, at any thread count.
TEST(HistogramFill, UnitRowsGiveTheBitsOfUnitWeightsAndHessians) {
  const Eigen::Index n = 2 * static_cast<Eigen::Index>(Histograms::kRowsPerChunk) + 777;
  const int d = 7;
  Eigen::MatrixXd X(n, d);
  Eigen::VectorXd g(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) X(i, j) = std::sin(0.91 * static_cast<double>(i) * (j + 1) + j);
    g[i] = i % 11 == 0 ? -0.0 : std::cos(1.7 * static_cast<double>(i)) * 1e5;
  }
  Binner binner;
  binner.fit(X, 32);
  const BinnedMatrix Xb = binner.transform(X);
  const int slots = Histograms::slots_needed(32, largest_code(Xb), binner.edges, d);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(n);
  std::vector<int> small;
  std::vector<int> large;
  for (int i = 0; i < static_cast<int>(n); ++i) {
    if (i % 5 == 1) small.push_back(i);
    if (i % 7 != 3) large.push_back(i);
  }
  ASSERT_GT(large.size(), Histograms::kRowsPerChunk);
  for (const std::vector<int>* rows : {&small, &large}) {
    for (const int threads : {1, 2, 3}) {
      Histograms unit(d, slots);
      Histograms four(d, slots);
      const NodeTotals a = unit.fill(span_of(*rows), Xb, g, nullptr, nullptr, threads);
      const NodeTotals b = four.fill(span_of(*rows), Xb, g, ones.data(), ones.data(), threads);
      EXPECT_EQ(a.n, b.n);
      EXPECT_EQ(a.sum, b.sum);
      EXPECT_EQ(a.hessian, b.hessian);
      EXPECT_EQ(a.weight, b.weight);
      for (int pos = 0; pos < d; ++pos) {
        for (int s = 0; s < slots; ++s) {
          for (int lane = 0; lane < 4; ++lane) {
            const double x = unit.position(pos)[s].lanes[lane];
            const double y = four.position(pos)[s].lanes[lane];
            ASSERT_EQ(x, y) << rows->size() << " rows, " << threads << " threads";
            ASSERT_EQ(std::signbit(x), std::signbit(y));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelm
