// The joint criterion of the shape-managed families over the search vector
// θ = [ρ, shape coordinates]: a complete refit at θ, the criterion value V
// of that refit, V with its gradient over θ, and the outer evaluation that
// adds the Hessian.
//
// V is the plain criterion of one penalty with the family value built from
// θ: scale 1 for families with the `Fixed` rule, the φ of the family value
// for the `ShapeParameter` rule. The ρ entry is the plain criterion's
// (envelope terms and the weight slope of ½ln|H|). A shape entry comes
// from the refit at θ alone: the shape slopes of the penalized deviance and
// of c(y) at β̂ (the penalized deviance is stationary in β, so β̂'s move
// does not enter them; the family's analytic shape gradient where it has
// one), completed by the change of ½ln|H| with the shape, directly and
// through η̂: dβ̂/dθ_c = −H⁻¹X'·(½w·∂²d/∂η∂θ_c), read through the
// leverages. The reference form of a shape entry, kept for tests, is the
// central difference of V between two complete refits.
//
// The Hessian of the re-weighted families with second-order shape traits
// comes from the same refit (score/shape_hessian.h); the others, and any
// refit whose criterion H fell back to the fit's own factor, take central
// differences of exact gradients, which stay as the reference.
//
// Written once over the family. Every refit borrows X, y, the weights and
// the penalties of the problem and builds only its family value and S_λ.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "family/family.h"
#include "inner/fit_at.h"
#include "inner/design_rows.h"
#include "inner/inner_fit.h"
#include "inner/problem.h"
#include "linalg/cholesky.h"
#include "linalg/error.h"
#include "linalg/lapack.h"
#include "linalg/matrix.h"
#include "linalg/products.h"
#include "linalg/vector_pool.h"
#include "outer/outer_eval.h"
#include "score/envelope.h"
#include "score/laplace.h"
#include "score/shape_hessian.h"
#include "score/shape_problem.h"

namespace kavri::score {

// Step of a shape difference on each side; the divisor is the constant 2h.
inline constexpr double kShapeDifferenceStep = 1e-5;

// How the shape entries of a gradient are formed.
enum class ShapeGradientRule {
  Exact,                // gradient and Hessian from the refit at θ alone (implicit β̂(θ), leverages)
  GradientDifferences,  // the exact gradient; the Hessian from differences of exact gradients: a reference
  RefitDifferences,     // (V(θ_c + h) − V(θ_c − h))/2h between complete refits: the reference
};

// One refit at θ: its inner fit and the family value it was fitted with.
template <family::Family F>
struct RefitOutcome {
  inner::InnerFit fit;
  F family;
};

// What a gradient with the coefficients held at a base refit reads of that
// refit. Besides the envelope pieces it holds the base's changes of ½ln|H|
// (through the working weights) per unit λ along ρ and along each shape
// coordinate, so that at the base point the frozen gradient is the full one.
struct FrozenFitStats {
  double penalty_quad = 0.0;       // q = β'S_0β
  double trace_hinv_s0 = 0.0;      // tr(H⁻¹S_0)
  double residual_count = 0.0;     // n − M_p
  double deviance = 0.0;           // D
  double weight_shift = 0.0;       // ∂ln|H|/∂ρ through W(η̂), divided by λ
  // Per shape coordinate at fixed ρ (entry 0 unused): ½∂ln|H|/∂θ_c for a
  // family with an analytic shape gradient, which adds its own entries; the
  // whole ∂V/∂θ_c for the others.
  linalg::Vector shape_terms;
};

// Families whose shape gradient is never analytic, known at build time:
// the frozen-coefficient gradient does not exist for them.
template <class F>
concept ShapeGradientNeverAnalytic = requires { typename std::bool_constant<F::has_analytic_shape_grad()>; } &&
                                     (!std::bool_constant<F::has_analytic_shape_grad()>::value);

// The family value of θ (its entries from 1 on).
template <family::Family F>
F family_at(const F& start, linalg::VectorView theta) {
  return start.family_from_theta(std::span<const double>(theta.data + 1, theta.size - 1));
}

// A family whose working weight is read off y (a majorising quadratic)
// converges linearly, by a factor of about 4 a step: from a neighbouring
// refit it meets the inner rule after one step with β̂ off by enough to
// hold the exact gradient near 1e-3 on 10^6 rows, above the search's
// tolerance, which then stops only by its value test, an evaluation or two
// later. Its warm refits run until the penalized deviance changes by less
// than kMajorisedRefitTolerance of itself, a few steps more.
inline constexpr double kMajorisedRefitTolerance = 1e-13;

// The inner fit of the problem with the family value of θ, at ρ = θ_0,
// run by `inner_fit` (FitProblem<F>, VectorView ρ, optional WarmStart →
// Result<InnerFit>). Its error is the outcome, unchanged; its convergence
// flag is not read. A re-weighted fit starts from the coefficients of
// `start` when given (a refit at a neighbouring θ), to
// kMajorisedRefitTolerance for a majorised family; its deviance there is
// formed anew, since the family value differs.
template <family::Family F, class InnerFitFn>
[[nodiscard]] Result<RefitOutcome<F>> shape_refit_with(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                                       InnerFitFn&& inner_fit, const inner::InnerFit* start = nullptr);

// The refit by the family's own inner fit, counted in `counters` when given.
template <family::Family F>
[[nodiscard]] Result<RefitOutcome<F>> shape_refit(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                                  inner::FitCounters* counters = nullptr);

// V = (λq + D)/(2φ) + ½ln|H| − (M_p/2)·ln(2πφ) − ½(r_0ρ + ℓ_0) − c(y)
// of a refit with family value `family` at ρ, H the Hessian of the
// penalized deviance at the refit (`refit_hessian`) and c(y) counting each
// row as many times as its prior weight. Never fails; non-finite pieces
// pass through. Its n-vectors come from `pool` when given.
template <family::Family F>
[[nodiscard]] double shape_laml_value(const ShapeProblem<F>& problem, const inner::InnerFit& fit, const F& family,
                                      double rho, linalg::VectorPool* pool = nullptr);

// V alone: the refit at θ and its value, bit for bit the value that
// `shape_outer_eval` gives at θ. A line search judges its trials by it;
// counted in `counters` when given.
template <family::Family F>
[[nodiscard]] Result<double> shape_value(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                         inner::FitCounters* counters = nullptr);

// V and ∂V/∂θ from refits run by `inner_fit`: the refit at θ, and by the
// reference rule for each shape coordinate without an analytic entry its
// + side and its − side. The first refit error is the result and no later
// refit runs.
template <family::Family F, class InnerFitFn>
[[nodiscard]] Result<ValueGrad> shape_value_grad_with(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                                      InnerFitFn&& inner_fit,
                                                      ShapeGradientRule rule = ShapeGradientRule::Exact);

template <family::Family F>
[[nodiscard]] Result<ValueGrad> shape_value_grad(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                                 inner::FitCounters* counters = nullptr);

// Steps of the Hessian columns: a column from refitted gradients moves its
// coordinate by 1e-4, so that the differences of gradients that are
// themselves differences of refits (step 1e-5) stay above their rounding;
// a column from the frozen gradient (the shape columns of an analytic
// family: no refit, no inner-fit noise) moves it by 1e-5.
inline constexpr double kRefitColumnStep = 1e-4;
inline constexpr double kFrozenColumnStep = 1e-5;

// V, ∂V/∂θ and the Hessian. By the exact rule, for a family with the
// second-order shape traits whose refit took the observed H, the exact
// Hessian of the refit at θ: one refit. Otherwise a symmetrised Hessian of
// central differences of gradients, column by column in increasing order,
// + side before − side: from `shape_value_grad` at θ ± 1e-4 (the exact
// gradient, or by the reference rule refit differences), or for the shape
// columns of a family with an analytic shape gradient from
// `eval_grad_frozen_beta` at θ ± 1e-5 about the base refit: 1 + 2k refits
// with exact gradients (1 + 2 with an analytic shape gradient). The first
// refit error is the result.
template <family::Family F, class InnerFitFn>
[[nodiscard]] Result<outer::OuterEval> shape_outer_eval_with(const ShapeProblem<F>& problem,
                                                             const linalg::Vector& theta, InnerFitFn&& inner_fit,
                                                             ShapeGradientRule rule = ShapeGradientRule::Exact);

// The evaluation by the family's own inner fit, counted in `counters` when
// given.
template <family::Family F>
[[nodiscard]] Result<outer::OuterEval> shape_outer_eval(const ShapeProblem<F>& problem,
                                                        const linalg::Vector& theta,
                                                        inner::FitCounters* counters = nullptr);

// One outer search's trials and evaluations by the family's own inner fit,
// counted in `counters` as `shape_value` and `shape_outer_eval` count them.
// A refit starts from the base refit of the last full evaluation where the
// family's fit can (`inner::kWarmStartable`): a trial moves θ by one Newton
// step, so its fit needs a step or two from there instead of a fit from
// the family's start. The evaluation at the point valued last takes that
// trial's refit as its base refit, so its value is the one the trial was
// judged by, bit for bit. Before any full evaluation refits start from the
// family's start, as `shape_value` and `shape_outer_eval` do. The refits and
// evaluations take their n-vectors from one pool, and the refits the
// search leaves behind give theirs back to it.
template <family::Family F>
class ShapeSearch {
 public:
  explicit ShapeSearch(const ShapeProblem<F>& problem, inner::FitCounters* counters = nullptr)
      : problem_(problem), counters_(counters) {}
  ShapeSearch(const ShapeSearch&) = delete;
  ShapeSearch& operator=(const ShapeSearch&) = delete;

  [[nodiscard]] Result<double> value_at(const linalg::Vector& theta);
  [[nodiscard]] Result<outer::OuterEval> evaluate(const linalg::Vector& theta);

  // The base refit of the last full evaluation that succeeded, or of the
  // one before it where no trial followed (a search may end at the point
  // before its last evaluation), when it was at θ, moved out; the search
  // must not be used afterwards.
  std::optional<RefitOutcome<F>> take_base_at(const linalg::Vector& theta);

 private:
  Result<RefitOutcome<F>> refit(const linalg::Vector& theta);
  template <class Held>
  void drop(std::optional<Held>& held);

  const ShapeProblem<F>& problem_;
  inner::FitCounters* counters_;
  // At a million rows a fresh n-vector costs page faults and a zero fill
  // that outweigh the pass that fills it, and an evaluation forms about
  // twenty.
  linalg::VectorPool pool_;
  linalg::Vector valued_theta_;
  std::optional<RefitOutcome<F>> valued_;
  struct Based {
    linalg::Vector theta;
    RefitOutcome<F> base;
  };
  std::optional<Based> accepted_;  // the last full evaluation that succeeded: the start of later refits
  std::optional<Based> previous_;  // the one before it, until the next trial
};

// The statistics of a refit at θ that `eval_grad_frozen_beta` holds; the
// shape slopes of ½ln|H| only when `shape_slopes` (a family whose shape
// entries are refit differences needs none).
template <family::Family F>
[[nodiscard]] FrozenFitStats frozen_fit_stats(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                              const RefitOutcome<F>& base, bool shape_slopes = true);
// The same from the refit's criterion Hessian, already formed with its
// inverse and weight slopes.
template <family::Family F>
[[nodiscard]] FrozenFitStats frozen_fit_stats(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                              const RefitOutcome<F>& base, const LaplaceHessian& hessian,
                                              bool shape_slopes = true);

// The criterion's Hessian of a refit at ρ (score/laplace.h), its n-vectors
// from `pool` when given.
template <family::Family F>
[[nodiscard]] LaplaceHessian refit_hessian(const ShapeProblem<F>& problem, const inner::InnerFit& fit,
                                           const F& family, double rho, bool full,
                                           linalg::VectorPool* pool = nullptr,
                                           WeightSlopes slopes = WeightSlopes::Formed);

// ∂V/∂θ with β, μ and the statistics of a base refit held and the family
// value (φ, p) and λ taken from θ; no inner fit. The bound rule of the
// shape coordinates applies. InvalidParameter for a family value without an
// analytic shape gradient.
// `saturated`, when given, is the family's `saturated_terms` at θ and μ.
template <family::Family F>
  requires(!ShapeGradientNeverAnalytic<F>)
[[nodiscard]] Result<linalg::Vector> eval_grad_frozen_beta(const ShapeProblem<F>& problem,
                                                           linalg::VectorView theta, linalg::VectorView mu,
                                                           const FrozenFitStats& stats,
                                                           const family::SaturatedTermsOf<F>* saturated = nullptr);

// ---- Implementation details follow ----

namespace detail {

// Where `family_from_theta` holds a coordinate at a bound, V is flat in
// it; the entry is the derivative at the bound when it points back into the
// open range, else 0. A zero entry on the whole clamped range would make
// every clamped point stationary, so a step that lands there could never be
// undone. `clamped` = theta_from_family of the family value of θ.
void apply_shape_clamps(linalg::VectorView theta, const linalg::Vector& clamped, linalg::Vector& gradient);

// The shape entries of V: at β̂ with ½ln|H| held, Σ_i w_i·∂d_i/∂θ_c/(2φ) −
// ∂c(y)/∂θ_c (scale 1: the families without an analytic shape gradient;
// `with_envelope` false leaves them out), and the change of ½ln|H|. H =
// X'·diag(ω)·X + S_λ with ω = ½w·∂²d/∂η² changes with the shape directly
// (½w·∂³d/∂η²∂θ_c) and through η̂ = Xβ̂, dβ̂/dθ_c = −H⁻¹X'·(½w·∂²d/∂η∂θ_c),
// H the Hessian of the penalized deviance; tr(H⁻¹·X'·diag(v)·X) = Σ_i
// h_i·v_i with the leverages h. Entry 0 (ρ) is left 0. `pieces`, when
// given, are the refit's row pieces (`shape_row_pieces`); a family with the
// one-call row form forms their first order itself, the others call their
// per-quantity slopes coordinate by coordinate. `deta`, when given, holds
// dη̂/dθ_c in its column c (`ShapeSolves::e`, formed from those pieces), so
// no coordinate passes X'·, the solve and X· again.
template <family::Family F>
  requires family::HasShapeDerivatives<F>
linalg::Vector shape_entries(const F& family, std::size_t coords, const inner::FitProblem<F>& fp,
                             const inner::InnerFit& fit, const LaplaceHessian& hessian, const linalg::Vector& leverage,
                             bool with_envelope, const ShapeRowPieces* pieces = nullptr,
                             const linalg::Matrix* deta = nullptr) {
  const std::size_t n = fit.n;
  const inner::DesignRows x = inner::problem_rows(fp);
  const linalg::VectorView w = family::weights_or_ones(fp.prior_weights, n);
  const linalg::VectorView y = fp.y;
  std::optional<ShapeRowPieces> own;
  if constexpr (family::HasShapeRow<F>) {
    if (pieces == nullptr) pieces = &own.emplace(shape_row_pieces(family, y, w, fit, coords, /*second_order=*/false));
  }
  linalg::Vector entries(coords + 1, 0.0);
  const linalg::Vector saturated = with_envelope ? family.saturated_shape_gradient(y, w) : linalg::Vector{};
  if (pieces != nullptr && deta != nullptr) {
    // Both read in place: the same sums, row by row, without the n-vectors
    // below (a row of prior weight 0 has ∂_cω 0).
    for (std::size_t c = 1; c <= coords; ++c) {
      const double slope = pieces->dev_sum[c - 1];
      double total = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double dwi = w[i] == 0.0 ? 0.0 : pieces->dw(i, c - 1);
        total += leverage[i] * (dwi + hessian.weight_slope[i] * (*deta)(i, c));
      }
      entries[c] = 0.5 * total;
      if (with_envelope) entries[c] += slope / 2.0 - saturated[c - 1];
    }
    return entries;
  }
  linalg::Vector dw(n), ds(n);
  for (std::size_t c = 1; c <= coords; ++c) {
    double slope = pieces != nullptr ? pieces->dev_sum[c - 1] : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (w[i] == 0.0) {
        dw[i] = 0.0;
        ds[i] = 0.0;
        continue;
      }
      if (pieces != nullptr) {
        // The pieces hold Σ w·∂d/∂t, ½w·∂³d/∂η²∂t and ½w·∂²d/∂η∂t.
        dw[i] = pieces->dw(i, c - 1);
        ds[i] = -pieces->s(i, c - 1);
        continue;
      }
      const family::ShapeSlopes s = family.deviance_shape_slopes(y[i], fit.mu[i], c - 1);
      slope += w[i] * s.deviance;
      dw[i] = 0.5 * w[i] * s.eta_eta;
      ds[i] = -0.5 * w[i] * s.eta;
    }
    double total = 0.0;
    if (deta != nullptr) {
      for (std::size_t i = 0; i < n; ++i) total += leverage[i] * (dw[i] + hessian.weight_slope[i] * (*deta)(i, c));
    } else {
      const linalg::Vector rhs = inner::transpose_times(x, ds);
      const linalg::Vector own_deta = inner::times(x, criterion_solve(hessian, fit, linalg::VectorView(rhs)));
      for (std::size_t i = 0; i < n; ++i) total += leverage[i] * (dw[i] + hessian.weight_slope[i] * own_deta[i]);
    }
    entries[c] = 0.5 * total;
    if (with_envelope) entries[c] += slope / 2.0 - saturated[c - 1];
  }
  return entries;
}

// `frozen_fit_stats` with the refit's leverages when given (else formed).
template <family::Family F>
FrozenFitStats frozen_fit_stats_with(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                     const RefitOutcome<F>& base, const LaplaceHessian& hessian,
                                     const linalg::Vector* given_leverage, bool shape_slopes,
                                     const ShapeRowPieces* pieces = nullptr, const ShapeSolves* solves = nullptr);

// The re-weighted families: their ρ entry is formed from the refit's own
// statistics.
template <class F>
inline constexpr bool kReweighted = family::PirlsFamily<F>;

// The family's analytic shape entries (weighted where the family takes
// weights), or nothing.
template <family::Family F>
std::optional<linalg::Vector> analytic_shape_entries(const F& family, const inner::FitProblem<F>& fp,
                                                     linalg::VectorView mu, double penalized, double count,
                                                     double phi,
                                                     const family::SaturatedTermsOf<F>* saturated = nullptr) {
  if constexpr (family::HasSaturatedTerms<F>) {
    if (saturated != nullptr) return family.analytic_shape_score_gradient(*saturated, penalized, count, phi);
  }
  if constexpr (family::HasWeightedShapeGradient<F>) {
    const linalg::VectorView w = family::weights_or_ones(fp.prior_weights, fp.y.size);
    return family.analytic_shape_score_gradient(fp.y, mu, w, penalized, count, phi);
  } else {
    return family.analytic_shape_score_gradient(fp.y, mu, penalized, count, phi);
  }
}

template <family::Family F>
double criterion_scale(const F& family) {
  if constexpr (F::scale_rule() == family::ScaleRule::ShapeParameter) {
    return family.scale();
  } else {
    return 1.0;
  }
}

// ∂V/∂ρ from a refit's statistics: λq/(2φ) + ½λ·tr(H⁻¹S_0) − r_0/2 plus
// the change of ½ln|H| through the working weights.
inline double rho_entry(const FrozenFitStats& stats, double lambda, double phi, std::uint64_t rank) {
  return lambda * stats.penalty_quad / (2.0 * phi) + 0.5 * lambda * stats.trace_hinv_s0 -
         0.5 * static_cast<double>(rank) + 0.5 * lambda * stats.weight_shift;
}

}  // namespace detail

namespace detail {

// The family's own inner fit of a refit, counted in `counters` when given,
// its n-vectors from `pool` when given.
template <family::Family F>
auto own_inner_fit(inner::FitCounters* counters, linalg::VectorPool* pool = nullptr) {
  return [counters, pool](const inner::FitProblem<F>& fp, linalg::VectorView rho,
                          const std::optional<inner::WarmStart>& warm) {
    return inner::fit_at(fp, rho, {.pool = pool, .warm = warm, .counters = counters});
  };
}

}  // namespace detail

template <family::Family F, class InnerFitFn>
Result<RefitOutcome<F>> shape_refit_with(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                         InnerFitFn&& inner_fit, const inner::InnerFit* start) {
  inner::FitProblem<F> refit = problem.fit;  // views: nothing is copied but the family value
  refit.family = family_at(problem.fit.family, theta);
  std::optional<inner::WarmStart> warm;
  if constexpr (inner::kWarmStartable<F>) {
    if (start != nullptr) warm = inner::WarmStart{.beta = linalg::VectorView(start->beta), .eta = linalg::VectorView(start->eta)};
  }
  if constexpr (family::HasResponseWorkingWeight<F>) {
    if (warm) refit.settings.tol = kMajorisedRefitTolerance;
  }
  KAVRI_TRY(inner::InnerFit fit, inner_fit(refit, linalg::VectorView(theta.data, 1), warm));
  return RefitOutcome<F>{.fit = std::move(fit), .family = std::move(refit.family)};
}

template <family::Family F>
Result<RefitOutcome<F>> shape_refit(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                    inner::FitCounters* counters) {
  return shape_refit_with(problem, theta, detail::own_inner_fit<F>(counters));
}

template <family::Family F>
LaplaceHessian refit_hessian(const ShapeProblem<F>& problem, const inner::InnerFit& fit, const F& family,
                             double rho, bool full, linalg::VectorPool* pool, WeightSlopes slopes) {
  const inner::FitProblem<F>& fp = problem.fit;
  const double lambda = std::exp(rho);
  const linalg::VectorView w = family::weights_or_ones(fp.prior_weights, fit.n);
  if (fp.re_blocks != nullptr && fit.block_factor) {
    const linalg::BlockSystem s_lambda = design::block_total_penalty(*fp.re_blocks, linalg::VectorView(&rho, 1));
    return laplace_hessian_in_blocks(family, *fp.re_blocks, fp.y, w, s_lambda, fit, full, pool, slopes);
  }
  linalg::Matrix s_lambda = problem.criterion.penalties[0];
  for (double& v : s_lambda.data) v *= lambda;
  return laplace_hessian(family, LaplaceInputs{fp.model_matrix, fp.compact, fp.y, w, s_lambda}, fit, full, pool,
                         slopes);
}

namespace detail {

// c(y) with the prior weights where the family counts them as replicates.
template <family::Family F>
double shape_saturated_loglik(const F& family, const CriterionView& crit, double phi) {
  if constexpr (requires(linalg::VectorView w) { family.saturated_loglik(crit.y, w, phi); }) {
    if (crit.prior_weights) return family.saturated_loglik(crit.y, *crit.prior_weights, phi);
  }
  return family.saturated_loglik(crit.y, phi);
}

// `saturated_given`, when given, is c(y) already formed.
template <family::Family F>
double shape_laml_value_with(const ShapeProblem<F>& problem, const inner::InnerFit& fit, const F& family,
                             double rho, double log_det, const double* saturated_given = nullptr) {
  const CriterionView& crit = problem.criterion;
  const double lambda = std::exp(rho);
  const double q = detail::penalty_quadratic_form(crit, linalg::VectorView(fit.beta));
  const double phi = detail::criterion_scale(family);
  const double m_p = static_cast<double>(crit.null_space_dim);
  const double r = 0.5 * (static_cast<double>(crit.penalty_ranks[0]) * rho + crit.penalty_log_pdets[0]);
  const double saturated =
      saturated_given != nullptr ? *saturated_given : shape_saturated_loglik(family, crit, phi);
  return (lambda * q + fit.deviance) / (2.0 * phi) + 0.5 * log_det - (m_p / 2.0) * std::log(family::kTwoPi * phi) -
         r - saturated;
}

}  // namespace detail

template <family::Family F>
double shape_laml_value(const ShapeProblem<F>& problem, const inner::InnerFit& fit, const F& family,
                        double rho, linalg::VectorPool* pool) {
  const LaplaceHessian h = refit_hessian(problem, fit, family, rho, /*full=*/false, pool);
  return detail::shape_laml_value_with(problem, fit, family, rho, h.log_det);
}

namespace detail {

// V and ∂V/∂θ from the refit at θ, already run; the shape differences of
// the reference rule run their refits with `inner_fit`. `frozen` receives
// the base statistics of an analytic family.
// `given`, `leverage`, `pieces` and `saturated`, when given, are the
// refit's criterion H (full), its leverages, its row pieces and the
// family's `saturated_terms`, already formed.
template <family::Family F, class InnerFitFn>
Result<ValueGrad> value_grad_from(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                  const RefitOutcome<F>& base, InnerFitFn&& inner_fit, ShapeGradientRule rule,
                                  std::optional<FrozenFitStats>* frozen, const LaplaceHessian* given = nullptr,
                                  const linalg::Vector* leverage = nullptr, const ShapeRowPieces* pieces = nullptr,
                                  const family::SaturatedTermsOf<F>* saturated = nullptr,
                                  const ShapeSolves* solves = nullptr) {
  const inner::FitProblem<F>& fp = problem.fit;
  const inner::InnerFit& fit = base.fit;
  const double rho = theta[0];
  std::optional<LaplaceHessian> own;
  const LaplaceHessian& hessian =
      given != nullptr ? *given : own.emplace(refit_hessian(problem, fit, base.family, rho, /*full=*/true));
  double given_loglik = 0.0;
  const double* saturated_value = nullptr;
  if constexpr (family::HasSaturatedTerms<F>) {
    if (saturated != nullptr) {
      given_loglik = base.family.saturated_loglik(*saturated);
      saturated_value = &given_loglik;
    }
  }
  const double value = shape_laml_value_with(problem, fit, base.family, rho, hessian.log_det, saturated_value);
  if constexpr (!ShapeGradientNeverAnalytic<F>) {
    // Every entry from the refit's own statistics: the frozen gradient at
    // its base point is this gradient, to the bit.
    if (base.family.has_analytic_shape_grad()) {
      FrozenFitStats stats = frozen_fit_stats_with(problem, theta, base, hessian, leverage, true, pieces, solves);
      KAVRI_TRY(linalg::Vector g, eval_grad_frozen_beta(problem, theta, fit.mu, stats, saturated));
      if (frozen) *frozen = std::move(stats);
      return ValueGrad{.value = value, .gradient = std::move(g), .degenerate = false};
    }
  }
  linalg::Vector gradient(theta.size, 0.0);
  const bool exact = rule != ShapeGradientRule::RefitDifferences && family::HasShapeDerivatives<F> && theta.size > 1;
  std::optional<FrozenFitStats> stats;
  if constexpr (kReweighted<F> && family::HasWorkingWeightSlope<F>) {
    stats = frozen_fit_stats_with(problem, theta, base, hessian, leverage, /*shape_slopes=*/exact, pieces, solves);
    gradient[0] = rho_entry(*stats, std::exp(rho), criterion_scale(base.family), problem.criterion.penalty_ranks[0]);
  } else if (exact && !hessian.weight_slope.empty()) {
    // The statistics the shape entries need hold the ρ entry too: no
    // second pass of the plain criterion over the rows.
    stats = frozen_fit_stats_with(problem, theta, base, hessian, leverage, /*shape_slopes=*/true, pieces, solves);
    gradient[0] = rho_entry(*stats, std::exp(rho), criterion_scale(base.family), problem.criterion.penalty_ranks[0]);
  } else {
    // The ρ entry of the plain criterion, with the family value of θ.
    KAVRI_TRY(const ValueGrad plain,
              envelope_from_fit(base.family, problem.criterion, fp.model_matrix,
                                linalg::VectorView(theta.data, 1), fit, fp.compact));
    gradient[0] = plain.gradient[0];
    if (exact)
      stats = frozen_fit_stats_with(problem, theta, base, hessian, leverage, /*shape_slopes=*/true, pieces, solves);
  }
  if constexpr (family::HasShapeDerivatives<F>) {
    if (exact) {
      for (std::size_t c = 1; c < theta.size; ++c) gradient[c] = stats->shape_terms[c];
      return ValueGrad{.value = value, .gradient = std::move(gradient), .degenerate = false};
    }
  }

  const double divisor = kShapeDifferenceStep + kShapeDifferenceStep;
  linalg::Vector shifted = theta.to_vector();
  for (std::size_t c = 1; c < theta.size; ++c) {
    shifted[c] = theta[c] + kShapeDifferenceStep;
    KAVRI_TRY(const RefitOutcome<F> up, shape_refit_with(problem, linalg::VectorView(shifted), inner_fit));
    const double v_up = shape_laml_value(problem, up.fit, up.family, rho);
    shifted[c] = theta[c] - kShapeDifferenceStep;
    KAVRI_TRY(const RefitOutcome<F> down, shape_refit_with(problem, linalg::VectorView(shifted), inner_fit));
    const double v_down = shape_laml_value(problem, down.fit, down.family, rho);
    shifted[c] = theta[c];
    gradient[c] = (v_up - v_down) / divisor;
  }
  return ValueGrad{.value = value, .gradient = std::move(gradient), .degenerate = false};
}

}  // namespace detail

template <family::Family F, class InnerFitFn>
Result<ValueGrad> shape_value_grad_with(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                        InnerFitFn&& inner_fit, ShapeGradientRule rule) {
  KAVRI_TRY(const RefitOutcome<F> base, shape_refit_with(problem, theta, inner_fit));
  return detail::value_grad_from(problem, theta, base, inner_fit, rule, nullptr);
}

namespace detail {

// The evaluation about the refit at θ, already run.
// The shape coordinates of θ that the family value of θ holds at a bound
// of its map (as `apply_shape_clamps` tells them).
std::vector<bool> clamped_coordinates(linalg::VectorView theta, const linalg::Vector& held);

// The exact evaluation from the refit alone, or nothing where a
// re-weighted refit's criterion H is not the observed one (its fallback
// has no shape derivatives). Its n-vectors come from `pool` when given
// and go back to it.
template <family::Family F>
std::optional<Result<outer::OuterEval>> exact_outer_eval_from(const ShapeProblem<F>& problem,
                                                              const linalg::Vector& theta, const RefitOutcome<F>& base,
                                                              linalg::VectorPool* pool = nullptr) {
  if constexpr (kHasShapeExactHessian<F>) {
    // The weight slopes are the row pieces' ω', formed in their pass.
    LaplaceHessian hessian =
        refit_hessian(problem, base.fit, base.family, theta[0], /*full=*/true, pool, WeightSlopes::Left);
    if (family::PirlsFamily<F> && !hessian.observed) return std::nullopt;
    linalg::Vector leverage =
        criterion_leverages(hessian, base.fit, problem.fit.re_blocks, inner::problem_rows(problem.fit), pool);
    auto no_refit = [](const inner::FitProblem<F>&, linalg::VectorView,
                       const std::optional<inner::WarmStart>&) -> Result<inner::InnerFit> {
      return invalid_parameter("no refit");  // never called: the exact gradient refits nothing
    };
    // The rows' shape pieces and their pair sums, formed in one pass for
    // the gradient and the Hessian.
    const linalg::VectorView w = family::weights_or_ones(problem.fit.prior_weights, base.fit.n);
    ShapeRowPieces rows =
        shape_row_pieces(base.family, problem.fit.y, w, base.fit, theta.size() - 1, /*second_order=*/true, &leverage,
                         pool);
    hessian.weight_slope = linalg::take_from(pool, base.fit.n);
    std::copy(rows.w1.begin(), rows.w1.end(), hessian.weight_slope.begin());
    add_pair_zeta(rows, w, criterion_zeta(problem, base.fit, hessian, leverage, rows.w1, pool));
    // c(y) and its shape slopes from one pass, where the family has it.
    std::optional<family::SaturatedTermsOf<F>> saturated;
    if constexpr (family::HasSaturatedTerms<F>)
      saturated.emplace(base.family.saturated_terms(problem.fit.y, base.fit.mu, w, criterion_scale(base.family)));
    const family::SaturatedTermsOf<F>* terms = saturated ? &*saturated : nullptr;
    // dη̂/dθ, formed once for the gradient and the Hessian.
    ShapeSolves solves = shape_solves(problem, std::exp(theta[0]), base.fit, hessian, rows, pool);
    std::optional<FrozenFitStats> frozen;
    Result<ValueGrad> at = value_grad_from(problem, linalg::VectorView(theta), base, no_refit,
                                           ShapeGradientRule::Exact, &frozen, &hessian, &leverage, &rows, terms,
                                           &solves);
    std::optional<linalg::Matrix> h;
    if (at)
      h = shape_exact_hessian(problem, linalg::VectorView(theta), base.fit, base.family, hessian, leverage,
                              clamped_coordinates(linalg::VectorView(theta), base.family.theta_from_family()), &rows,
                              terms, &solves, pool);
    for (linalg::Vector* v : {&hessian.weight_slope, &leverage, &rows.w1, &rows.w2, &rows.zeta.zeta})
      linalg::give_to(pool, std::move(*v));
    for (linalg::Matrix* m : {&rows.s, &rows.dw, &rows.dw1, &rows.pair_eta, &solves.e})
      linalg::give_to(pool, std::move(*m));
    if (!at) return Result<outer::OuterEval>(std::unexpected(std::move(at.error())));
    return Result<outer::OuterEval>(outer::OuterEval{
        .value = at->value, .gradient = std::move(at->gradient), .hessian = std::move(*h), .degenerate = false});
  } else {
    (void)problem;
    (void)theta;
    (void)base;
    return std::nullopt;
  }
}

template <family::Family F, class InnerFitFn>
Result<outer::OuterEval> outer_eval_from(const ShapeProblem<F>& problem, const linalg::Vector& theta,
                                         const RefitOutcome<F>& base, InnerFitFn&& inner_fit, ShapeGradientRule rule,
                                         linalg::VectorPool* pool = nullptr) {
  if (rule == ShapeGradientRule::Exact && theta.size() > 1) {
    std::optional<Result<outer::OuterEval>> exact = exact_outer_eval_from(problem, theta, base, pool);
    if (exact) return std::move(*exact);
  }
  std::optional<FrozenFitStats> frozen;
  KAVRI_TRY(ValueGrad at, detail::value_grad_from(problem, theta, base, inner_fit, rule, &frozen));
  // By the exact rule a column's refits start from the base refit: they
  // move one coordinate by 1e-4, so a re-weighted fit needs a step or two.
  const inner::InnerFit* start = rule != ShapeGradientRule::RefitDifferences ? &base.fit : nullptr;
  auto side_gradient = [&](const linalg::Vector& at) -> Result<linalg::Vector> {
    KAVRI_TRY(const RefitOutcome<F> side, shape_refit_with(problem, linalg::VectorView(at), inner_fit, start));
    KAVRI_TRY(ValueGrad vg, detail::value_grad_from(problem, linalg::VectorView(at), side, inner_fit, rule, nullptr));
    return std::move(vg.gradient);
  };
  const std::size_t k = theta.size();
  linalg::Matrix h(k, k);
  linalg::Vector plus = theta, minus = theta;
  for (std::size_t u = 0; u < k; ++u) {
    const bool frozen_column = u > 0 && frozen.has_value();
    const double step = frozen_column ? kFrozenColumnStep : kRefitColumnStep;
    plus[u] = theta[u] + step;
    minus[u] = theta[u] - step;
    linalg::Vector up, down;
    if (frozen_column) {
      if constexpr (!ShapeGradientNeverAnalytic<F>) {
        KAVRI_TRY(up, eval_grad_frozen_beta(problem, plus, base.fit.mu, *frozen));
        KAVRI_TRY(down, eval_grad_frozen_beta(problem, minus, base.fit.mu, *frozen));
      }
    } else {
      KAVRI_TRY(up, side_gradient(plus));
      KAVRI_TRY(down, side_gradient(minus));
    }
    plus[u] = theta[u];
    minus[u] = theta[u];
    for (std::size_t i = 0; i < k; ++i) h(i, u) = (up[i] - down[i]) / (step + step);
  }
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) h(i, j) = h(j, i) = (h(i, j) + h(j, i)) * 0.5;
  return outer::OuterEval{.value = at.value, .gradient = std::move(at.gradient), .hessian = std::move(h), .degenerate = false};
}

template <family::Family F>
Result<outer::OuterEval> own_fit_outer_eval_from(const ShapeProblem<F>& problem, const linalg::Vector& theta,
                                                 const RefitOutcome<F>& base, inner::FitCounters* counters,
                                                 linalg::VectorPool* pool = nullptr) {
  return outer_eval_from(problem, theta, base, own_inner_fit<F>(counters, pool), ShapeGradientRule::Exact, pool);
}

}  // namespace detail

template <family::Family F, class InnerFitFn>
Result<outer::OuterEval> shape_outer_eval_with(const ShapeProblem<F>& problem, const linalg::Vector& theta,
                                               InnerFitFn&& inner_fit, ShapeGradientRule rule) {
  KAVRI_TRY(const RefitOutcome<F> base, shape_refit_with(problem, theta, inner_fit));
  return detail::outer_eval_from(problem, theta, base, inner_fit, rule);
}

template <family::Family F>
Result<outer::OuterEval> shape_outer_eval(const ShapeProblem<F>& problem, const linalg::Vector& theta,
                                          inner::FitCounters* counters) {
  if (counters) ++counters->evaluations;
  return shape_outer_eval_with(problem, theta, detail::own_inner_fit<F>(counters));
}

template <family::Family F>
Result<double> shape_value(const ShapeProblem<F>& problem, linalg::VectorView theta,
                           inner::FitCounters* counters) {
  if (counters) ++counters->values;
  KAVRI_TRY(const RefitOutcome<F> base, shape_refit(problem, theta, counters));
  return shape_laml_value(problem, base.fit, base.family, theta[0]);
}

template <family::Family F>
Result<RefitOutcome<F>> ShapeSearch<F>::refit(const linalg::Vector& theta) {
  return shape_refit_with(problem_, linalg::VectorView(theta), detail::own_inner_fit<F>(counters_, &pool_),
                          accepted_ ? &accepted_->base.fit : nullptr);
}

template <family::Family F>
template <class Held>
void ShapeSearch<F>::drop(std::optional<Held>& held) {
  if (!held) return;
  if constexpr (std::is_same_v<Held, Based>) {
    inner::give_fit_vectors(pool_, held->base.fit);
  } else {
    inner::give_fit_vectors(pool_, held->fit);
  }
  held.reset();
}

template <family::Family F>
Result<double> ShapeSearch<F>::value_at(const linalg::Vector& theta) {
  if (counters_) ++counters_->values;
  drop(valued_);
  drop(previous_);  // a trial follows an evaluation the search went on from
  KAVRI_TRY(RefitOutcome<F> base, refit(theta));
  const double value = shape_laml_value(problem_, base.fit, base.family, theta[0], &pool_);
  valued_theta_ = theta;
  valued_.emplace(std::move(base));
  return value;
}

template <family::Family F>
Result<outer::OuterEval> ShapeSearch<F>::evaluate(const linalg::Vector& theta) {
  if (counters_) ++counters_->evaluations;
  std::optional<RefitOutcome<F>> base;
  if (valued_ && valued_theta_ == theta) base = std::move(valued_);
  drop(valued_);
  if (!base) {
    KAVRI_TRY(RefitOutcome<F> fresh, refit(theta));
    base.emplace(std::move(fresh));
  }
  Result<outer::OuterEval> eval = detail::own_fit_outer_eval_from(problem_, theta, *base, counters_, &pool_);
  if (eval) {
    drop(previous_);
    previous_ = std::move(accepted_);
    accepted_.emplace(Based{theta, std::move(*base)});
  } else {
    drop(base);
  }
  return eval;
}

template <family::Family F>
std::optional<RefitOutcome<F>> ShapeSearch<F>::take_base_at(const linalg::Vector& theta) {
  for (std::optional<Based>* held : {&accepted_, &previous_})
    if (*held && (*held)->theta == theta) return std::move((*held)->base);
  return std::nullopt;
}

template <family::Family F>
Result<ValueGrad> shape_value_grad(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                   inner::FitCounters* counters) {
  return shape_value_grad_with(problem, theta, detail::own_inner_fit<F>(counters));
}

template <family::Family F>
FrozenFitStats frozen_fit_stats(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                const RefitOutcome<F>& base, const LaplaceHessian& hessian, bool shape_slopes) {
  return detail::frozen_fit_stats_with(problem, theta, base, hessian, nullptr, shape_slopes);
}

namespace detail {

template <family::Family F>
FrozenFitStats frozen_fit_stats_with(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                     const RefitOutcome<F>& base, const LaplaceHessian& hessian,
                                     const linalg::Vector* given_leverage, bool shape_slopes,
                                     const ShapeRowPieces* pieces, const ShapeSolves* solves) {
  const inner::FitProblem<F>& fp = problem.fit;
  const inner::InnerFit& fit = base.fit;
  const linalg::Matrix& s0 = problem.criterion.penalties[0];
  FrozenFitStats stats{.penalty_quad = detail::penalty_quadratic_form(problem.criterion, linalg::VectorView(fit.beta)),
                       .trace_hinv_s0 = criterion_penalty_trace(hessian, fit, fp.re_blocks, s0),
                       .residual_count =
                           static_cast<double>(fit.n) - static_cast<double>(problem.criterion.null_space_dim),
                       .deviance = fit.deviance,
                       .weight_shift = 0.0,
                       .shape_terms = linalg::Vector(theta.size, 0.0)};
  if (hessian.weight_slope.empty()) return stats;
  // ∂ln|H|/∂ρ through the weights: Σ_i ω'_i·h_i·(dη_i/dρ), dβ̂/dρ =
  // −λ·H⁻¹S_0β with H the Hessian of the penalized deviance.
  const std::size_t n = fit.n, p = fit.p;
  const inner::DesignRows x = inner::problem_rows(fp);
  std::optional<linalg::Vector> own;
  const linalg::Vector& leverage =
      given_leverage != nullptr ? *given_leverage : own.emplace(criterion_leverages(hessian, fit, fp.re_blocks, x));
  double shift = 0.0;
  if (solves != nullptr) {
    // Column 0 of E is λ·dβ̂/dρ's image.
    for (std::size_t i = 0; i < n; ++i) shift += hessian.weight_slope[i] * leverage[i] * solves->e(i, 0);
    shift /= std::exp(theta[0]);
  } else {
    linalg::Vector s_beta(p, 0.0);
    if (detail::penalty_in_blocks(problem.criterion)) {
      s_beta = detail::penalty_times(problem.criterion, linalg::VectorView(fit.beta));
      for (double& v : s_beta) v = -v;
    } else {
      for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) s_beta[a] -= s0(a, b) * fit.beta[b];
    }
    const linalg::Vector deta = inner::times(x, criterion_solve(hessian, fit, linalg::VectorView(s_beta)));
    for (std::size_t i = 0; i < n; ++i) shift += hessian.weight_slope[i] * leverage[i] * deta[i];
  }
  stats.weight_shift = shift;
  if constexpr (family::HasShapeDerivatives<F>) {
    // A family without an analytic shape gradient takes its whole shape
    // entries from here; the analytic one adds the ½ln|H| part to its own.
    if (shape_slopes && theta.size > 1)
      stats.shape_terms = detail::shape_entries(base.family, theta.size - 1, fp, fit, hessian, leverage,
                                                /*with_envelope=*/!base.family.has_analytic_shape_grad(), pieces,
                                                solves != nullptr ? &solves->e : nullptr);
  }
  return stats;
}

}  // namespace detail

template <family::Family F>
FrozenFitStats frozen_fit_stats(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                const RefitOutcome<F>& base, bool shape_slopes) {
  const LaplaceHessian hessian = refit_hessian(problem, base.fit, base.family, theta[0], /*full=*/true);
  return frozen_fit_stats(problem, theta, base, hessian, shape_slopes);
}

template <family::Family F>
  requires(!ShapeGradientNeverAnalytic<F>)
Result<linalg::Vector> eval_grad_frozen_beta(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                             linalg::VectorView mu, const FrozenFitStats& stats,
                                             const family::SaturatedTermsOf<F>* saturated) {
  const inner::FitProblem<F>& fp = problem.fit;
  const F family = family_at(fp.family, theta);
  if (!family.has_analytic_shape_grad())
    return invalid_parameter(
        "eval_grad_frozen_beta called for a family without analytic_shape_score_gradient — gate this with "
        "has_analytic_shape_grad in the caller.");
  const double lambda = std::exp(theta[0]);
  const double phi = detail::criterion_scale(family);
  linalg::Vector gradient(theta.size, 0.0);
  gradient[0] = detail::rho_entry(stats, lambda, phi, problem.criterion.penalty_ranks[0]);
  const std::optional<linalg::Vector> s = detail::analytic_shape_entries(
      family, fp, mu, lambda * stats.penalty_quad + stats.deviance, stats.residual_count, phi, saturated);
  if (s)
    for (std::size_t c = 0; c < s->size() && c + 1 < gradient.size(); ++c)
      gradient[c + 1] = (*s)[c] + stats.shape_terms[c + 1];
  detail::apply_shape_clamps(theta, family.theta_from_family(), gradient);
  return gradient;
}

}  // namespace kavri::score
