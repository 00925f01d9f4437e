/*
 * Adjusts synthetic labels partition by partition, either by adding the gap between the real and
 * the synthetic mean or by adding the side value of a one-split tree fitted to that partition's
 * training rows. Partition ids index plain arrays, so the ids passed to the mean corrections and
 * to the fit must not be negative. The fit returns a vector indexed by partition id, which
 * apply_partition_stumps looks up with each synthetic row's id.
 */
#include "boosting/resampling/synthetic_corrections.hpp"

#include <algorithm>
#include <utility>

namespace tessel {

namespace {

// Takes the highest id on either side plus one, so an id seen on one side only still has a slot:
// highest ids 2 and 4 give 5. Empty vectors are passed over because maxCoeff needs at least one
// entry.
int partition_count(const Eigen::VectorXi& a, const Eigen::VectorXi& b) {
  int k = 0;
  if (a.size() > 0) k = std::max(k, a.maxCoeff() + 1);
  if (b.size() > 0) k = std::max(k, b.maxCoeff() + 1);
  return k;
}

}  // namespace

void partition_mean_correction(const Eigen::VectorXd& y_real, const Eigen::VectorXi& real_ids,
                               const Eigen::VectorXi& synthetic_ids, Eigen::VectorXd& y_synthetic) {
  const int K = partition_count(real_ids, synthetic_ids);
  std::vector<double> real_sum(K, 0.0), syn_sum(K, 0.0);
  std::vector<int> real_n(K, 0), syn_n(K, 0);
  for (Eigen::Index i = 0; i < y_real.size(); ++i) {
    real_sum[real_ids[i]] += y_real[i];
    real_n[real_ids[i]] += 1;
  }
  for (Eigen::Index i = 0; i < y_synthetic.size(); ++i) {
    syn_sum[synthetic_ids[i]] += y_synthetic[i];
    syn_n[synthetic_ids[i]] += 1;
  }
  std::vector<double> shift(K, 0.0);
  for (int p = 0; p < K; ++p) {
    // A partition lacking rows on either side keeps a shift of 0 instead of dividing by 0. Real
    // labels 1 and 3 against synthetic 4 and 6 give 2 - 5 = -3, which turns the synthetic ones
    // into 1 and 3.
    if (real_n[p] > 0 && syn_n[p] > 0) shift[p] = real_sum[p] / real_n[p] - syn_sum[p] / syn_n[p];
  }
  for (Eigen::Index i = 0; i < y_synthetic.size(); ++i) y_synthetic[i] += shift[synthetic_ids[i]];
}

void partition_mean_correction(const Eigen::VectorXd& y_real, const Eigen::VectorXi& real_ids,
                               const Eigen::VectorXd& w_real, const Eigen::VectorXi& synthetic_ids,
                               const Eigen::VectorXd& w_synthetic, Eigen::VectorXd& y_synthetic) {
  const int K = partition_count(real_ids, synthetic_ids);
  std::vector<double> real_sum(K, 0.0), syn_sum(K, 0.0);
  std::vector<double> real_w(K, 0.0), syn_w(K, 0.0);
  for (Eigen::Index i = 0; i < y_real.size(); ++i) {
    real_sum[real_ids[i]] += w_real[i] * y_real[i];
    real_w[real_ids[i]] += w_real[i];
  }
  for (Eigen::Index i = 0; i < y_synthetic.size(); ++i) {
    syn_sum[synthetic_ids[i]] += w_synthetic[i] * y_synthetic[i];
    syn_w[synthetic_ids[i]] += w_synthetic[i];
  }
  std::vector<double> shift(K, 0.0);
  for (int p = 0; p < K; ++p) {
    // Tests the weight sums, not row counts: a partition whose rows all weigh 0 on one side has no
    // mean to divide out and stays unshifted.
    if (real_w[p] > 0 && syn_w[p] > 0) shift[p] = real_sum[p] / real_w[p] - syn_sum[p] / syn_w[p];
  }
  for (Eigen::Index i = 0; i < y_synthetic.size(); ++i) y_synthetic[i] += shift[synthetic_ids[i]];
}

std::vector<PartitionStump> fit_partition_stumps(const Eigen::MatrixXd& Z, const Eigen::VectorXd& y,
                                                 const Eigen::VectorXi& partition_ids,
                                                 double lambda) {
  const int K = partition_ids.size() > 0 ? partition_ids.maxCoeff() + 1 : 0;
  std::vector<std::vector<int>> members(K);
  for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
    members[partition_ids[i]].push_back(static_cast<int>(i));
  }
  std::vector<PartitionStump> stumps(K);
  std::vector<std::pair<double, double>> pairs;
  for (int p = 0; p < K; ++p) {
    const std::vector<int>& rows = members[p];
    const int cnt = static_cast<int>(rows.size());
    // Smaller partitions keep the default stump, whose present flag is false, so applying it
    // changes nothing.
    if (cnt < 6) continue;
    double total = 0.0;
    for (int r : rows) total += y[r];
    // Scores are sums of squares and so at least 0; starting below that lets the first candidate
    // win even when every label is 0.
    double best = -1.0;
    PartitionStump& stump = stumps[p];
    for (int f = 0; f < static_cast<int>(Z.cols()); ++f) {
      pairs.clear();
      for (int r : rows) pairs.emplace_back(Z(r, f), y[r]);
      std::sort(pairs.begin(), pairs.end());
      double head = 0.0;
      // j counts the rows on the left. The sum must grow from j = 1 although scoring starts at 3;
      // with 7 rows, only j = 3 and 4 are scored.
      for (int j = 1; j <= cnt - 3; ++j) {
        head += pairs[j - 1].second;
        if (j < 3) continue;
        const double mean_left = head / j;
        const double mean_right = (total - head) / (cnt - j);
        // The labels' sum of squares is fixed within a partition, so the largest score is the
        // split with the least squared error. Labels 0, 0, 0, 3, 3, 3 score 0 + 27 at j = 3.
        const double score = j * mean_left * mean_left + (cnt - j) * mean_right * mean_right;
        if (score > best) {
          best = score;
          stump.present = true;
          stump.feature = f;
          stump.threshold = pairs[j - 1].first;
          // The score uses plain means; lambda enters only the stored values. A left sum of 6 over
          // 3 rows with lambda = 1 stores 1.5, not 2.
          stump.left = head / (j + lambda);
          stump.right = (total - head) / (cnt - j + lambda);
        }
      }
    }
  }
  return stumps;
}

void apply_partition_stumps(const std::vector<PartitionStump>& stumps, const Eigen::MatrixXd& Z_S,
                            const Eigen::VectorXi& synthetic_ids, Eigen::VectorXd& y_synthetic) {
  const int K = static_cast<int>(stumps.size());
  for (Eigen::Index i = 0; i < y_synthetic.size(); ++i) {
    const int p = synthetic_ids[i];
    // A synthetic row may carry an id beyond the highest one in the fit, so the range is tested
    // before the stump is read.
    if (p < 0 || p >= K || !stumps[p].present) continue;
    const PartitionStump& s = stumps[p];
    // A value equal to the threshold goes left; NaN fails the comparison and goes right.
    y_synthetic[i] += Z_S(i, s.feature) <= s.threshold ? s.left : s.right;
  }
}

}  // namespace tessel
