#include "geometry/reduction/farthest_point.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zelm {
namespace {

// Points are columns of a d x n copy, so each distance reads two contiguous runs.
using PointColumns = Eigen::MatrixXd;

std::vector<int> all_rows(int n) {
  std::vector<int> rows(static_cast<std::size_t>(n));
  std::iota(rows.begin(), rows.end(), 0);
  return rows;
}

// Accumulated over the columns in order, so every caller sees the same rounding.
double squared_distance(const double* a, const double* b, int d) {
  double sum = 0.0;
  for (int c = 0; c < d; ++c) {
    const double diff = a[c] - b[c];
    sum += diff * diff;
  }
  return sum;
}

Eigen::VectorXd column_means(const PointColumns& P) {
  const int d = static_cast<int>(P.rows());
  const int n = static_cast<int>(P.cols());
  Eigen::VectorXd mean = Eigen::VectorXd::Zero(d);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < d; ++c) mean[c] += P(c, i);
  }
  return mean / static_cast<double>(n);
}

int row_nearest_centroid(const PointColumns& P) {
  const int d = static_cast<int>(P.rows());
  const int n = static_cast<int>(P.cols());
  const Eigen::VectorXd centroid = column_means(P);
  int best = 0;
  double best_sq = squared_distance(P.col(0).data(), centroid.data(), d);
  for (int i = 1; i < n; ++i) {
    const double sq = squared_distance(P.col(i).data(), centroid.data(), d);
    if (sq < best_sq) {
      best_sq = sq;
      best = i;
    }
  }
  return best;
}

int exact_medoid(const PointColumns& P) {
  const int d = static_cast<int>(P.rows());
  const int n = static_cast<int>(P.cols());
  std::vector<double> total(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const double dist = std::sqrt(squared_distance(P.col(i).data(), P.col(j).data(), d));
      total[i] += dist;
      total[j] += dist;
    }
  }
  return static_cast<int>(std::min_element(total.begin(), total.end()) - total.begin());
}

// The medoid is sought only among the rows nearest the centroid, which keeps the cost
// quadratic in about sqrt(n) rather than in n.
int approximate_medoid(const PointColumns& P) {
  const int d = static_cast<int>(P.rows());
  const int n = static_cast<int>(P.cols());
  const int root = static_cast<int>(std::sqrt(static_cast<double>(n)));
  const int m = std::min(n, std::max(30, root));

  const Eigen::VectorXd centroid = column_means(P);
  std::vector<double> to_centroid(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    to_centroid[i] = std::sqrt(squared_distance(P.col(i).data(), centroid.data(), d));
  }
  std::vector<int> order = all_rows(n);
  std::partial_sort(order.begin(), order.begin() + m, order.end(),
                    [&](int a, int b) { return to_centroid[a] < to_centroid[b]; });

  int best = order[0];
  double best_total = 0.0;
  for (int a = 0; a < m; ++a) {
    double total = 0.0;
    for (int b = 0; b < m; ++b) {
      if (b == a) continue;
      total += std::sqrt(squared_distance(P.col(order[a]).data(), P.col(order[b]).data(), d));
    }
    if (a == 0 || total < best_total) {
      best_total = total;
      best = order[a];
    }
  }
  return best;
}

std::vector<int> farthest_point_loop(const PointColumns& P, int start, int k) {
  const int d = static_cast<int>(P.rows());
  const int n = static_cast<int>(P.cols());
  std::vector<int> chosen;
  chosen.reserve(static_cast<std::size_t>(std::max(k, 1)));
  chosen.push_back(start);

  std::vector<char> taken(static_cast<std::size_t>(n), 0);
  taken[start] = 1;
  std::vector<double> nearest_sq(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    nearest_sq[i] = squared_distance(P.col(i).data(), P.col(start).data(), d);
  }

  int lowest_free = 0;  // never decreases: the chosen set only grows
  for (int step = 1; step < k; ++step) {
    int t = 0;
    for (int i = 1; i < n; ++i) {
      if (nearest_sq[i] > nearest_sq[t]) t = i;
    }
    // Every row left is an exact duplicate of a chosen one, so the search above found only
    // zeros and t may already be chosen; a fresh duplicate keeps the rows distinct.
    if (nearest_sq[t] == 0.0) {
      while (taken[lowest_free]) ++lowest_free;
      t = lowest_free;
    }
    chosen.push_back(t);
    taken[t] = 1;
    nearest_sq[t] = 0.0;
    const double* pt = P.col(t).data();
    for (int i = 0; i < n; ++i) {
      if (nearest_sq[i] == 0.0) continue;  // chosen rows and their duplicates stay at 0
      const double sq = squared_distance(P.col(i).data(), pt, d);
      if (sq < nearest_sq[i]) nearest_sq[i] = sq;
    }
  }
  return chosen;
}

}  // namespace

std::vector<int> centroid_fps(const Eigen::Ref<const Eigen::MatrixXd>& X, int k) {
  const int n = static_cast<int>(X.rows());
  if (n == 0 || k >= n) return all_rows(n);
  const PointColumns P = X.transpose();
  return farthest_point_loop(P, row_nearest_centroid(P), k);
}

std::vector<int> medoid_fps(const Eigen::Ref<const Eigen::MatrixXd>& X, int k) {
  const int n = static_cast<int>(X.rows());
  if (n == 0 || k >= n) return all_rows(n);
  const PointColumns P = X.transpose();
  const int start = n <= 200 ? exact_medoid(P) : approximate_medoid(P);
  return farthest_point_loop(P, start, k);
}

}  // namespace zelm
