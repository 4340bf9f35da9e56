/*
 * Finds the Gaussian identity optimum of a single-smooth design and checks the inputs shared by
 * the shape-constrained fits. `gaussian_optimum` builds a fit problem and a criterion that share
 * the random-effect blocks and penalty groups. It runs the outer Newton search on ρ, then rejects
 * an end that is not a true minimum. Finally it fits β in closed form and derives the dispersion
 * φ. The two `require_` checks return an InvalidParameter error on failure.
 */
#include "fit/shape_driver.h"

#include <cmath>
#include <optional>
#include <string>

#include "common/format.h"
#include "design/penalty.h"
#include "family/gaussian.h"
#include "inner/closed_form.h"
#include "outer/newton.h"
#include "score/finite_difference.h"

namespace kavri::fit {

std::optional<GaussianOptimum> gaussian_optimum(const design::ModelDesign& design, linalg::VectorView z,
                                                const std::optional<linalg::VectorView>& weights) {
  const std::size_t n = z.size;
  const family::Gaussian gaussian = family::gaussian_identity();
  const inner::FitProblem<family::Gaussian> problem = make_fit_problem(gaussian, design, z, weights, /*in_blocks=*/true);
  score::CriterionView criterion = make_criterion_view(gaussian, design, z, weights);
  // The criterion reads X through the same block form the problem was built with, so score and
  // inner fit agree.
  criterion.re_blocks = problem.re_blocks;
  const score::PenaltyGroups groups = score::penalty_groups(design.penalties);
  criterion.penalty_groups = &groups;
  score::WarmSearch<family::Gaussian> search(problem, criterion);
  // The search starts at ρ = ln(mean weight): 0 for unit weights, ln 2 if every weight is 2.
  double sw = static_cast<double>(n);
  if (weights) {
    sw = 0.0;
    for (std::size_t i = 0; i < n; ++i) sw += (*weights)[i];
  }
  Result<outer::OuterState> state = outer::outer_newton_minimize(
      linalg::Vector(1, std::log(sw / static_cast<double>(n))),
      [&](const linalg::Vector& rho) { return search.evaluate(rho); },
      [&](const linalg::Vector& rho) { return search.value_at(rho); }, static_cast<double>(n));
  if (!state) return std::nullopt;
  // An end on an asymptote of V is no optimum: there V ≈ a + b·exp(∓ρ),
  // and the Newton step left is one unit of ρ however far out the search
  // stopped, where at a minimum it is bounded by the gradient's tolerance
  // over the curvature. What the Gaussian criterion does there says
  // nothing of where another family's criterion turns.
  const Result<outer::OuterEval> end = search.evaluate(state->rho);
  // Requires positive curvature and a remaining Newton step |g/H| of at most `kMaxRemainingStep`;
  // the negated comparisons also reject a NaN gradient or Hessian.
  if (!end || !(end->hessian(0, 0) > 0.0) ||
      !(std::fabs(end->gradient[0]) <= kMaxRemainingStep * end->hessian(0, 0)))
    return std::nullopt;
  Result<inner::InnerFit> fit = inner::closed_form_gaussian_search_fit(problem, linalg::VectorView(state->rho));
  if (!fit) return std::nullopt;
  const double lambda = std::exp(state->rho[0]);
  const double penalty = lambda * design::penalty_quadratic_form(design, 0, linalg::VectorView(fit->beta));
  // Example: deviance plus penalty 49, n = 100, null-space dimension 2 gives φ = 0.5; with λ = 4
  // the log precision is ln 8.
  const double phi = (fit->deviance + penalty) / (static_cast<double>(n) - static_cast<double>(criterion.null_space_dim));
  GaussianOptimum optimum{.log_lambda = state->rho[0], .log_precision = std::log(lambda / phi), .beta = {}};
  if (!std::isfinite(optimum.log_lambda) || !std::isfinite(optimum.log_precision)) return std::nullopt;
  optimum.beta = std::move(fit->beta);
  return optimum;
}

Result<void> require_single_smooth(const design::ModelDesign& design, std::string_view what) {
  if (design.penalties.size() == 1) return {};
  return invalid_parameter(std::string(what) + " is restricted to single-smooth fits in 94b; got " +
                           common::format_count(design.penalties.size()) + " terms");
}

Result<void> require_replicate_weight_range(std::string_view family, linalg::VectorView w) {
  double sum = 0.0;
  std::size_t positive = 0;
  for (std::size_t i = 0; i < w.size; ++i) {
    sum += w[i];
    if (w[i] > 0.0) ++positive;
  }
  // The sum runs over all rows but the count only over positive ones. With no positive weight the
  // mean is NaN or infinite, and the range test then fails.
  const double mean = sum / static_cast<double>(positive);
  if (mean >= kMinMeanReplicateWeight && mean <= kMaxMeanReplicateWeight) return {};
  return invalid_parameter(std::string(family) +
                           " prior weights count replicates: their mean must lie within [1e-100, 1e100]; got " +
                           common::format_double(mean));
}

}  // namespace kavri::fit
