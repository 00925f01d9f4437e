#include "boosting/geometry_loop.hpp"

namespace tessel {

zelm::BinnedMatrix training_codes(const zelm::Binner& binner,
                                  const zelm::BinnedMatrix& active_codes,
                                  const Eigen::MatrixXd& X_train,
                                  const Eigen::VectorXi& reduced_indices, bool copy_rows) {
  if (!copy_rows) return binner.transform(X_train);
  const Eigen::Index k = reduced_indices.size();
  zelm::BinnedMatrix codes(k, active_codes.cols());
  for (Eigen::Index i = 0; i < k; ++i) codes.row(i) = active_codes.row(reduced_indices[i]);
  return codes;
}

bool convergence_reached(double tol, std::vector<double>& trace, double mean_residual) {
  if (!(tol > 0)) return false;
  trace.push_back(mean_residual);
  const std::size_t t = trace.size();
  if (t < 3) return false;
  const double t_new = trace[t - 1];
  const double t_old = trace[t - 3];
  // No residual left two refits ago: nothing more to gain. Otherwise a ratio of
  // two residual sizes, so the units of y do not change when training stops.
  if (t_old == 0.0) return true;
  const double rel = (t_old - t_new) / t_old;
  return rel < tol;
}

}  // namespace tessel
