// The fit driver of the families whose shape parameters are estimated with
// the smoothing parameter: negative binomial (θ), scaled t (ν, σ²) and
// Tweedie (p, φ). Input checks, the joint outer Newton search over
// [ρ, shape coordinates] from the start values and ρ placed by a plain
// fit (`plain_rho_start`), the search's inner fit at the chosen point, the
// summaries and the `FittedGam`.
//
// Written once over the family; the family states its start-value check,
// its response check, its coordinates, its reported scale and its link. The
// driver owns the design for the whole fit: every refit of the search and
// the final fit borrow its model matrix.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "design/records.h"
#include "design/unpenalised_rank.h"
#include "family/family.h"
#include "family/gaussian.h"
#include "family/poisson.h"
#include "fit/distinct_rows.h"
#include "fit/fitted_gam.h"
#include "fit/plain_driver.h"
#include "fit/summaries.h"
#include "inner/fit_at.h"
#include "inner/problem.h"
#include "linalg/cholesky.h"
#include "linalg/error.h"
#include "linalg/matrix.h"
#include "outer/newton.h"
#include "score/shape_aware.h"
#include "score/shape_problem.h"

namespace kavri::fit {

// What a shape-managed family states besides being a family.
template <class F>
concept ShapeManagedFamily = family::Family<F> && requires(const F& f) {
  { f.check_start() } -> std::same_as<Result<void>>;
  { f.reported_scale() } -> std::same_as<double>;
};

// The search vector's start: [0, shape coordinates of `start`], the
// coordinates moved inside the family's clamps where it has any.
template <ShapeManagedFamily F>
linalg::Vector shape_search_start(const F& start);
// The start of a search over data (y, prior weights w): the family's own
// where it places ρ and its shape coordinates by the data's scale, so that
// the same model in other units starts at the same point in those units;
// else the start above.
template <ShapeManagedFamily F>
linalg::Vector shape_search_start(const F& start, linalg::VectorView y, linalg::VectorView w);

// Where a shape family's scale (θ, σ², φ) starts: the caller's value, or
// the family's estimate from the data (`scale_start_from_data`); with
// `ScaleAndShapeFromData`, where the caller gave neither, the family's
// other shape coordinates too where it estimates them from a pilot's
// means (`with_shape_from_means`: the scaled t's ν).
enum class StartScale { Given, FromData, ScaleAndShapeFromData };

// The start value with its scale read off data (y, prior weights w): about
// the means of the pilot fit (`plain_pilot_fit`) where the family reads
// them (`with_scale_from_means`) and there is one, else from y alone
// (`with_scale_from_data`); the start as it is for a family with neither.
// With `with_shape` and a pilot, the family's `with_shape_from_means`
// where it has one.
template <ShapeManagedFamily F>
F scale_start_from_data(const F& start, linalg::VectorView y, linalg::VectorView w, const inner::InnerFit* pilot,
                        bool with_shape = false);

// The pilot of `scale_start_from_data` and `plain_rho_start`: one inner
// fit of the plain family of F's link (Poisson for a log link, Gaussian for
// the identity) at ρ = ln(mean weight), which places λ against the weights
// as the search's start does; none for another link or where the
// fit fails. Counted in `counters` when given.
template <ShapeManagedFamily F>
std::optional<inner::InnerFit> plain_pilot_fit(const design::ModelDesign& design, linalg::VectorView y,
                                               const std::optional<linalg::VectorView>& prior_weights,
                                               linalg::VectorView w, inner::FitCounters* counters = nullptr);

// The optimum of the Gaussian criterion of data (z, prior weights) over a
// design of one penalty, from a closed-form search (one pass over the rows,
// then p × p work): ln λ, ln(λ/φ) with φ the profile scale there (the
// weight of the penalty against the data) and the coefficients. None where
// the search fails, either is not finite, or the search ends on an
// asymptote of V in ρ rather than at a minimum: where a Newton step of more
// than kMaxRemainingStep in ρ would remain.
inline constexpr double kMaxRemainingStep = 0.25;
struct GaussianOptimum {
  double log_lambda;
  double log_precision;
  linalg::Vector beta;  // the coefficients there
};
std::optional<GaussianOptimum> gaussian_optimum(const design::ModelDesign& design, linalg::VectorView z,
                                                const std::optional<linalg::VectorView>& weights);

// Where ρ starts for the family value `start` (that of the search's start,
// whose coordinates lie within the family's start ranges): the optimum of the Gaussian
// criterion of the working data (z, W) of F's link at the pilot's means
// (for the identity link y and the prior weights themselves, no pilot
// needed), a closed-form search of one pass over the rows. Both criteria
// weigh the penalty against the data by λ/φ, the shape family's φ that of
// its criterion (1 but for a `ShapeParameter` scale), so ρ = ρ_G − ln φ_G
// + ln φ. None where the link has no working data here, the pilot is
// absent or the search fails: the family's own start then stands.
template <ShapeManagedFamily F>
std::optional<double> plain_rho_start(const F& start, const design::ModelDesign& design, linalg::VectorView y,
                                      const std::optional<linalg::VectorView>& prior_weights, linalg::VectorView w,
                                      const inner::InnerFit* pilot);

// The fit. Checks, in this order, each an InvalidParameter error: rows and
// prior weights (`check_rows_and_weights`), the start values
// (`check_start`; with `StartScale::FromData` the scale of `start` is then
// replaced by the data's, with `ScaleAndShapeFromData` its other shape
// coordinates too where the family reads them off a pilot), the response
// (`check_response`), then a design of one penalty ("shape-aware families
// (TDist/scat, NegBin, Tweedie, Ocat) are restricted to single-smooth fits
// in 94b; got {} terms"), the weights' range (`require_replicate_weight_range`), more distinct rows than M_p
// and the shape coordinates (`require_distinct_rows`), then the rank of
// the design's unpenalised part (`design::require_identifiable`, a
// SingularSystem error). Errors of the search and of the final fit are
// returned unchanged.
//
// The model reports the family's scale (θ, σ², φ); edf and the covariance
// come from the expected information at the fitted means
// (`fisher_information`), the covariance H⁻¹ times φ for a family whose
// criterion carries a dispersion (Tweedie): θ is no dispersion, and the
// scaled t weights already carry σ².
// `shape_params` holds the final search vector without ρ, unclamped.
// `counters`, when given, receives evaluations, inner fits and iterations.
template <ShapeManagedFamily F>
[[nodiscard]] Result<FittedGam> fit_shape_aware(const F& start, design::ModelDesign design, std::uint64_t n,
                                                linalg::VectorView y,
                                                std::optional<linalg::VectorView> prior_weights,
                                                inner::FitCounters* counters = nullptr,
                                                StartScale start_scale = StartScale::Given);

// The prior weights of these families count replicates, so their size is
// the data's: a mean weight of 1e-300 is no data at all, where the criterion
// underflows. InvalidParameter "{family} prior weights count replicates:
// their mean must lie within [1e-100, 1e100]; got {}" outside that range.
inline constexpr double kMinMeanReplicateWeight = 1e-100;
inline constexpr double kMaxMeanReplicateWeight = 1e100;
[[nodiscard]] Result<void> require_replicate_weight_range(std::string_view family, linalg::VectorView w);

// InvalidParameter "{what} is restricted to single-smooth fits in 94b; got
// {} terms" unless the design has exactly one penalty.
[[nodiscard]] Result<void> require_single_smooth(const design::ModelDesign& design, std::string_view what);

// The joint search's problem: `make_fit_problem` and `make_criterion_view`;
// with `in_blocks`, both read the design's random-effect block form where
// it has one and the family's fit takes it.
template <family::Family F>
score::ShapeProblem<F> make_shape_problem(const F& family, const design::ModelDesign& design, linalg::VectorView y,
                                          const std::optional<linalg::VectorView>& prior_weights,
                                          bool in_blocks = false) {
  score::ShapeProblem<F> problem{.fit = make_fit_problem(family, design, y, prior_weights, in_blocks),
                                 .criterion = make_criterion_view(family, design, y, prior_weights)};
  problem.criterion.re_blocks = problem.fit.re_blocks;
  return problem;
}

// ---- Implementation details follow ----

template <ShapeManagedFamily F>
linalg::Vector shape_search_start(const F& start) {
  linalg::Vector shape;
  if constexpr (requires { start.start_theta(); }) {
    shape = start.start_theta();
  } else {
    shape = start.theta_from_family();
  }
  linalg::Vector v(shape.size() + 1, 0.0);
  for (std::size_t c = 0; c < shape.size(); ++c) v[c + 1] = shape[c];
  return v;
}

template <ShapeManagedFamily F>
linalg::Vector shape_search_start(const F& start, linalg::VectorView y, linalg::VectorView w) {
  if constexpr (requires { start.search_start(y, w); }) {
    linalg::Vector v = start.search_start(y, w);
    // A prior weight counts its row that many times, so the penalized
    // deviance balances λ against the mean weight: weights × c move the
    // optimum by about ln c in ρ.
    double sw = 0.0;
    for (std::size_t i = 0; i < w.size; ++i) sw += w[i];
    const double mean_weight = sw / static_cast<double>(w.size);
    if (std::isfinite(mean_weight) && mean_weight > 0.0) v[0] += std::log(mean_weight);
    return v;
  } else {
    return shape_search_start(start);
  }
}

template <ShapeManagedFamily F>
std::optional<inner::InnerFit> plain_pilot_fit(const design::ModelDesign& design, linalg::VectorView y,
                                               const std::optional<linalg::VectorView>& prior_weights,
                                               linalg::VectorView w, inner::FitCounters* counters) {
  double sw = 0.0;
  for (std::size_t i = 0; i < w.size; ++i) sw += w[i];
  const linalg::Vector rho{std::log(sw / static_cast<double>(w.size))};
  auto pilot = [&](const auto& plain) -> std::optional<inner::InnerFit> {
    const auto problem = make_fit_problem(plain, design, y, prior_weights, /*in_blocks=*/true);
    Result<inner::InnerFit> fit = inner::fit_at(problem, linalg::VectorView(rho), {.counters = counters});
    if (!fit) return std::nullopt;
    return std::move(*fit);
  };
  if constexpr (F::link_kind() == LinkKind::Log) {
    return pilot(family::poisson_log());
  } else if constexpr (F::link_kind() == LinkKind::Identity) {
    return pilot(family::gaussian_identity());
  } else {
    return std::nullopt;
  }
}

template <ShapeManagedFamily F>
F scale_start_from_data(const F& start, linalg::VectorView y, linalg::VectorView w, const inner::InnerFit* pilot,
                        bool with_shape) {
  if constexpr (requires { start.with_shape_from_means(y, w, y); }) {
    if (with_shape && pilot != nullptr) return start.with_shape_from_means(y, w, linalg::VectorView(pilot->mu));
  }
  if constexpr (requires { start.with_scale_from_means(y, w, y); }) {
    if (pilot != nullptr) return start.with_scale_from_means(y, w, linalg::VectorView(pilot->mu));
  }
  if constexpr (requires { start.with_scale_from_data(y, w); }) {
    return start.with_scale_from_data(y, w);
  } else {
    return start;
  }
}

template <ShapeManagedFamily F>
std::optional<double> plain_rho_start(const F& start, const design::ModelDesign& design, linalg::VectorView y,
                                      const std::optional<linalg::VectorView>& prior_weights, linalg::VectorView w,
                                      const inner::InnerFit* pilot) {
  const std::size_t n = y.size;
  linalg::Vector z, weight;
  if constexpr (F::link_kind() == LinkKind::Log) {
    // z = η + (y − μ)/μ with W = w·μ, those of a Poisson fit at μ: the
    // shape family's weights differ from them by the variance's form,
    // which the criterion's φ_G takes up on average.
    if (pilot == nullptr || pilot->mu.size() != n || pilot->eta.size() != n) return std::nullopt;
    z.resize(n);
    weight.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = pilot->mu[i];
      z[i] = pilot->eta[i] + (y[i] - mu) / mu;
      weight[i] = w[i] * mu;
    }
  } else if constexpr (F::link_kind() != LinkKind::Identity) {
    return std::nullopt;
  }
  const bool working = !z.empty();
  const std::optional<GaussianOptimum> optimum = gaussian_optimum(
      design, working ? linalg::VectorView(z) : y,
      working ? std::optional<linalg::VectorView>(linalg::VectorView(weight)) : prior_weights);
  if (!optimum) return std::nullopt;
  double log_phi = 0.0;
  if constexpr (F::scale_rule() == family::ScaleRule::ShapeParameter) log_phi = std::log(start.scale());
  return optimum->log_precision + log_phi;
}

// edf from the Fisher information at the final fit, in the fit's blocks
// where it has them (its factor becomes that of the Fisher H); the scale
// and covariance of the family at θ̂.
template <ShapeManagedFamily F>
FitSummary shape_fit_summary(const inner::FitProblem<F>& final_problem, linalg::VectorView rho,
                             inner::InnerFit& fit) {
  const F& fitted = final_problem.family;
  FitSummary summary;
  if (final_problem.re_blocks != nullptr && fit.block_factor) {
    const linalg::BlockSystem gram = fisher_information_in_blocks(fitted, final_problem, rho, fit);
    summary.edf_total = linalg::block_trace_times(*fit.block_factor, gram);
  } else {
    const linalg::Matrix gram = fisher_information(fitted, final_problem, rho, fit);
    summary.edf_total = linalg::trace_inverse_times(fit.factor, gram);
  }
  summary.scale = fitted.reported_scale();
  if constexpr (F::scale_rule() == family::ScaleRule::ShapeParameter) {
    summary.vcov = scaled_covariance(fit, fitted.scale());
  } else {
    summary.vcov = scaled_covariance(fit, 1.0);
  }
  return summary;
}

template <ShapeManagedFamily F>
Result<FittedGam> fit_shape_aware(const F& given, design::ModelDesign design, std::uint64_t n, linalg::VectorView y,
                                  std::optional<linalg::VectorView> prior_weights, inner::FitCounters* counters,
                                  StartScale start_scale) {
  KAVRI_TRY_VOID(check_rows_and_weights(n, y, prior_weights));
  KAVRI_TRY_VOID(given.check_start());
  KAVRI_TRY_VOID(given.check_response(y));
  KAVRI_TRY_VOID(require_single_smooth(
      design, "shape-aware families (TDist/scat, NegBin, Tweedie, Ocat)"));
  const linalg::VectorView w = family::weights_or_ones(prior_weights, n);
  KAVRI_TRY_VOID(require_replicate_weight_range(given.display_name(), w));
  KAVRI_TRY_VOID(require_distinct_rows(design, prior_weights, {.shape_coordinates = shape_search_start(given).size() - 1}));
  KAVRI_TRY_VOID(design::require_identifiable(design, prior_weights));
  KAVRI_TRY(const design::StableForm form, design::to_stable_form(design));

  // A family whose model is the same in every unit of y is fitted in the
  // unit of its data (`response_unit`), and the fit mapped back.
  F start = given;
  double unit = 1.0;
  linalg::Vector scaled;
  linalg::VectorView fit_y = y;
  if constexpr (requires { F::response_unit(y, w); }) {
    static_assert(F::link_kind() == LinkKind::Log, "a unit of y moves the intercept of a log link only");
    unit = F::response_unit(y, w);
    if (unit != 1.0) {
      scaled.resize(n);
      for (std::size_t i = 0; i < n; ++i) scaled[i] = y[i] / unit;
      fit_y = linalg::VectorView(scaled);
      start = given.in_unit(unit);
    }
  }
  // One pilot serves the scale's start and ρ's; the identity link's ρ
  // needs none.
  std::optional<inner::InnerFit> pilot;
  const bool from_data = start_scale != StartScale::Given;
  if (F::link_kind() != LinkKind::Identity || from_data)
    pilot = plain_pilot_fit<F>(design, fit_y, prior_weights, w, counters);
  if (from_data)
    start = scale_start_from_data(start, fit_y, w, pilot ? &*pilot : nullptr,
                                  start_scale == StartScale::ScaleAndShapeFromData);
  linalg::Vector search_start = shape_search_start(start, fit_y, w);
  std::optional<double> pilot_rho = plain_rho_start(score::family_at(start, linalg::VectorView(search_start)), design,
                                                    fit_y, prior_weights, w, pilot ? &*pilot : nullptr);
  linalg::Vector pilot_eta = pilot ? std::move(pilot->eta) : linalg::Vector();
  pilot.reset();

  // The fits of a design with an "re" term factor H in blocks.
  score::ShapeProblem<F> problem = make_shape_problem(start, design, fit_y, prior_weights, /*in_blocks=*/true);
  // The fits before the search's first evaluation have no refit to start
  // from: the pilot's η is one step or two from theirs, the family's own
  // start (y itself) four or five.
  if (pilot_eta.size() == n) problem.fit.start_eta = linalg::VectorView(pilot_eta);
  score::ShapeSearch search(problem, counters);
  // From the family's start the search would spend most of its steps
  // moving ρ. A plain fit's ρ is there only where the Gaussian criterion
  // has a minimum (`gaussian_optimum`).
  if (pilot_rho) search_start[0] = *pilot_rho;
  KAVRI_TRY(outer::OuterState state,
            outer::outer_newton_minimize(
                std::move(search_start), [&](const linalg::Vector& v) { return search.evaluate(v); },
                [&](const linalg::Vector& v) { return search.value_at(v); }, static_cast<double>(n)));

  // The final fit is the search's refit at its end point, whose V the
  // search reports; a fit made afresh there would start elsewhere and stop
  // elsewhere within the inner tolerance.
  inner::FitProblem<F> final_problem = problem.fit;
  final_problem.family = score::family_at(start, linalg::VectorView(state.rho));
  const linalg::Vector rho{state.rho[0]};
  inner::InnerFit fit;
  if (std::optional<score::RefitOutcome<F>> last = search.take_base_at(state.rho)) {
    fit = std::move(last->fit);
  } else {
    KAVRI_TRY(fit, inner::fit_at(final_problem, linalg::VectorView(rho), {.counters = counters}));
  }

  const F& fitted = final_problem.family;
  FitSummary summary = shape_fit_summary(final_problem, linalg::VectorView(rho), fit);
  linalg::Vector shape_params(state.rho.begin() + 1, state.rho.end());
  if constexpr (requires { F::response_unit(y, w); }) {
    if (unit != 1.0) {
      // Back in the units of y: the search vector, the scale and the
      // intercept; V by the unit's Jacobian. The covariance φ·H⁻¹ and edf
      // do not change.
      const linalg::Vector v = fitted.search_vector_from_unit(unit, linalg::VectorView(state.rho));
      const double log_unit = std::log(unit);
      state.value += F::unit_log_jacobian(y, w, unit);
      shape_params.assign(v.begin() + 1, v.end());
      summary.scale = score::family_at(given, linalg::VectorView(v)).reported_scale();
      // edf per term from λ and H of the fit in units of s, as it was made.
      FittedGam model = assemble_fitted_gam(std::move(design.predictor), design.penalties, std::move(state), rho,
                                            std::move(fit), std::move(summary), n, F::link_kind(),
                                            std::move(shape_params), penalty_blocks(design));
      model.rho = linalg::Vector{v[0]};
      model.lambda = linalg::Vector{std::exp(v[0])};
      model.beta[0] += log_unit;
      return in_design_coordinates(form, std::move(model));
    }
  }
  return in_design_coordinates(form, assemble_fitted_gam(std::move(design.predictor), design.penalties,
                                                         std::move(state), rho, std::move(fit), std::move(summary), n,
                                                         F::link_kind(), std::move(shape_params),
                                                         penalty_blocks(design)));
}

}  // namespace kavri::fit
