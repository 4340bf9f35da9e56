#include "fit/quantile.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/numeric.h"
#include "design/penalty.h"
#include "design/re_blocks.h"
#include "design/unpenalised_rank.h"
#include "family/elf.h"
#include "fit/distinct_rows.h"
#include "fit/plain_driver.h"
#include "fit/shape_driver.h"
#include "fit/summaries.h"
#include "inner/fit_at.h"
#include "linalg/block_factor.h"
#include "linalg/cholesky.h"
#include "linalg/lapack.h"
#include "linalg/products.h"
#include "outer/newton.h"
#include "score/envelope.h"
#include "score/exact_hessian.h"

namespace kavri::fit {

namespace {

// One row of a weighted order statistic.
struct WeightedValue {
  double value;
  double weight;
};

// The rows of positive weight (and, with `finite_only`, finite value),
// ascending, NaN last so that the order stays a strict weak one.
std::vector<WeightedValue> sorted_by_value(linalg::VectorView v, linalg::VectorView w, bool finite_only) {
  std::vector<WeightedValue> rows;
  rows.reserve(v.size);
  for (std::size_t i = 0; i < v.size; ++i)
    if (w[i] > 0.0 && (!finite_only || std::isfinite(v[i]))) rows.push_back({v[i], w[i]});
  std::stable_sort(rows.begin(), rows.end(), [](const WeightedValue& a, const WeightedValue& b) {
    return std::isnan(b.value) ? !std::isnan(a.value) : a.value < b.value;
  });
  return rows;
}

double total_weight(const std::vector<WeightedValue>& rows) {
  double total = 0.0;
  for (const WeightedValue& r : rows) total += r.weight;
  return total;
}

// The value at index k of the rows each repeated by its weight: the first
// whose running sum of weights exceeds k, the last when rounding leaves
// none. `rows` must not be empty.
double at_repeated_index(const std::vector<WeightedValue>& rows, double k) {
  double running = 0.0;
  for (const WeightedValue& r : rows) {
    running += r.weight;
    if (running > k) return r.value;
  }
  return rows.back().value;
}

// The median of the rows each repeated by its weight, that of an even
// total the mean of the middle two as `median_in_place` takes it.
double weighted_median(const std::vector<WeightedValue>& rows) {
  const double middle = 0.5 * (total_weight(rows) - 1.0);
  const double lower = at_repeated_index(rows, std::floor(middle));
  if (std::floor(middle) == std::ceil(middle)) return lower;
  const double upper = at_repeated_index(rows, std::ceil(middle));
  return lower + (upper - lower) * 0.5;
}

double weighted_median(linalg::VectorView v, linalg::VectorView w) {
  const std::vector<WeightedValue> rows = sorted_by_value(v, w, /*finite_only=*/true);
  return rows.empty() ? 0.0 : weighted_median(rows);
}

// X'(w∘v), the product the unweighted warm start takes unchanged.
template <class XtTimes>
linalg::Vector weighted_xt_times(XtTimes& xt_times, const std::optional<linalg::VectorView>& w,
                                 const linalg::Vector& v) {
  if (!w) return xt_times(v);
  linalg::Vector wv(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) wv[i] = (*w)[i] * v[i];
  return xt_times(wv);
}

}  // namespace

std::uint64_t elf_quantile_index(std::uint64_t n, double tau) {
  const double t = (static_cast<double>(n) - 1.0) * tau;
  const std::uint64_t rounded = common::saturating_to_u64(common::round_half_away(t));
  return std::min(rounded, std::max<std::uint64_t>(n, 1) - 1);
}

namespace {

// The warm start once A is factored: `solve` applies A⁻¹, `xt_times` X'
// and `x_times` X, in whichever form A and X are held; every order
// statistic and every product with X' weighted by the prior weights.
template <class Solve, class XtTimes, class XTimes>
ElfWarmStart warm_start_from(linalg::VectorView y, const std::optional<linalg::VectorView>& prior_weights,
                             double tau, Solve&& solve, XtTimes&& xt_times, XTimes&& x_times) {
  const std::size_t n = y.size;
  const linalg::VectorView w = family::weights_or_ones(prior_weights, n);
  // Least squares lets one wild row bend the curve over its neighbours:
  // the first pilot is fitted to y pulled in to within kPilotClipSpreads
  // spreads of its median, the following ones to y pulled in to within a
  // few residual scales of the last curve, each round from a less bent
  // curve and a smaller scale. Rows of clean data lie well inside both.
  const double centre = weighted_median(y, w);
  const double reach = kPilotClipSpreads * response_spread(y, w);
  linalg::Vector pulled(n);
  for (std::size_t i = 0; i < n; ++i) pulled[i] = std::clamp(y[i], centre - reach, centre + reach);
  linalg::Vector beta = solve(weighted_xt_times(xt_times, prior_weights, pulled));
  linalg::Vector fitted = x_times(beta);
  linalg::Vector residuals(n);
  for (std::size_t i = 0; i < n; ++i) residuals[i] = y[i] - fitted[i];

  for (int round = 0; round < kPilotClipRounds; ++round) {
    const double bound = kPilotClipScales * scaled_mad(linalg::VectorView(residuals), w);
    if (!(bound > 0.0)) break;
    // A row of weight 0 is no row: pulling it in asks for no refit.
    bool moved = false;
    for (std::size_t i = 0; i < n; ++i) {
      pulled[i] = std::clamp(y[i], fitted[i] - bound, fitted[i] + bound);
      moved |= pulled[i] != y[i] && w[i] > 0.0;
    }
    if (!moved) break;
    beta = solve(weighted_xt_times(xt_times, prior_weights, pulled));
    fitted = x_times(beta);
    for (std::size_t i = 0; i < n; ++i) residuals[i] = y[i] - fitted[i];
  }
  const double residual_scale = scaled_mad(linalg::VectorView(residuals), w);

  // NaN residuals (non-finite data) sort last; the index is
  // `elf_quantile_index` of the rows repeated by their weights.
  const std::vector<WeightedValue> sorted = sorted_by_value(linalg::VectorView(residuals), w, /*finite_only=*/false);
  const double index = common::round_half_away((total_weight(sorted) - 1.0) * tau);
  const double q = at_repeated_index(sorted, index);

  const linalg::Vector shift = solve(weighted_xt_times(xt_times, prior_weights, linalg::Vector(n, q)));
  for (std::size_t j = 0; j < beta.size(); ++j) beta[j] += shift[j];
  return ElfWarmStart{.beta = std::move(beta), .residual_scale = residual_scale};
}

// A = X'X + S_0 + d·I and the warm start, in block form.
Result<ElfWarmStart> warm_start_in_blocks(const design::ReBlocks& blocks, linalg::VectorView y,
                                         const std::optional<linalg::VectorView>& prior_weights, double tau) {
  const std::size_t n = y.size;
  const linalg::Vector ones(n, 1.0), at_zero(blocks.penalties.size(), 0.0);
  linalg::BlockSystem a =
      design::re_weighted_gram(blocks, prior_weights ? *prior_weights : linalg::VectorView(ones));
  linalg::add_scaled(a, design::block_total_penalty(blocks, linalg::VectorView(at_zero)), 1.0);
  double largest = 1.0;  // NaN diagonal entries never win the comparison
  for (std::size_t i = 0; i < a.a.rows; ++i)
    if (std::fabs(a.a(i, i)) > largest) largest = std::fabs(a.a(i, i));
  for (double d : a.d)
    if (std::fabs(d) > largest) largest = std::fabs(d);
  const double ridge = kWarmStartRidgeScale * largest;
  for (std::size_t i = 0; i < a.a.rows; ++i) a.a(i, i) += ridge;
  for (double& d : a.d) d += ridge;

  auto factor = linalg::block_cholesky(a, blocks.partition);
  if (!factor) return singular_system("ELF warm-start Cholesky: " + factor.error().text());
  const linalg::BlockFactor& f = *factor;
  return warm_start_from(
      y, prior_weights, tau, [&](const linalg::Vector& b) { return linalg::block_solve(f, linalg::VectorView(b)); },
      [&](const linalg::Vector& v) { return design::re_transpose_times(blocks, linalg::VectorView(v)); },
      [&](const linalg::Vector& beta) { return design::re_times(blocks, linalg::VectorView(beta)); });
}

}  // namespace

Result<ElfWarmStart> elf_warm_start(const inner::DesignRows& x, linalg::VectorView y,
                                    std::span<const linalg::Matrix> penalties, double tau,
                                    const design::ReBlocks* blocks,
                                    std::optional<linalg::VectorView> prior_weights) {
  const std::size_t n = x.rows(), p = x.cols();
  if (n == 0) return invalid_parameter("ELF warm start needs at least one row");
  if (blocks != nullptr) return warm_start_in_blocks(*blocks, y, prior_weights, tau);
  linalg::Matrix a = prior_weights || x.compact != nullptr
                         ? inner::weighted_gram(x, family::weights_or_ones(prior_weights, n))
                         : linalg::multiply(x.dense.transposed(), x.dense);
  const linalg::Vector at_zero(penalties.size(), 0.0);
  const linalg::Matrix s = design::total_penalty(penalties, linalg::VectorView(at_zero));
  for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] += s.data[i];
  double largest = 1.0;  // NaN diagonal entries never win the comparison
  for (std::size_t i = 0; i < p; ++i)
    if (std::fabs(a(i, i)) > largest) largest = std::fabs(a(i, i));
  const double ridge = kWarmStartRidgeScale * largest;
  for (std::size_t i = 0; i < p; ++i) a(i, i) += ridge;

  auto factor = linalg::cholesky_lower(a);
  if (!factor) return singular_system("ELF warm-start Cholesky: " + factor.error().text());
  const linalg::Matrix& l = *factor;
  return warm_start_from(
      y, prior_weights, tau, [&](const linalg::Vector& b) { return linalg::back_substitute_transposed(l, linalg::forward_substitute(l, b)); },
      [&](const linalg::Vector& v) { return inner::transpose_times(x, v); },
      [&](const linalg::Vector& beta) { return inner::times(x, beta); });
}

namespace {

// The residual scale floored at 1e-6 of the spread of y (NaN takes the
// floor), and the normal density at the τ-quantile.
double floored_scale(double residual_scale, double spread) {
  return common::floor_at(residual_scale, kElfSigmaFloorFraction * spread);
}
double density_at_quantile(double tau) {
  const double z = normal_quantile(tau);
  return std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi);
}

}  // namespace

double elf_default_sigma(double residual_scale, double spread, double tau) {
  // The criterion holds the scale of the density at 1, so σ alone tells it
  // how much the data say: the curvature it reads, E W = f(q_τ)/σ for
  // residuals of density f, must equal the variance of the score,
  // E g² = τ(1 − τ)/σ², as the Gaussian criterion needs the true φ. For
  // normal residuals of standard deviation s that is σ = s·τ(1 − τ)/φ(z_τ).
  // A σ well below it makes the density claim less noise than there is,
  // and the criterion buys edf to explain the rest: pure noise was fitted
  // with edf 14 of 19 at the former σ ≈ 0.09·s. s is a median absolute
  // deviation, not a mean square, so one wild row does not set it.
  return floored_scale(residual_scale, spread) * tau * (1.0 - tau) / density_at_quantile(tau);
}

double elf_default_width(double residual_scale, double spread, double tau) {
  // The width rounds the check loss's corner and moves the fitted curve off
  // the τ-quantile by a share of itself; s·φ(z_τ), the mean check loss of
  // normal residuals, narrows with the quantile as the data there thin out.
  return floored_scale(residual_scale, spread) * density_at_quantile(tau);
}

double scaled_mad(linalg::VectorView v) { return family::scaled_mad(v, family::unit_weights(v.size)); }

double scaled_mad(linalg::VectorView v, linalg::VectorView w) {
  std::vector<WeightedValue> rows = sorted_by_value(v, w, /*finite_only=*/true);
  if (rows.empty()) return 0.0;
  const double centre = weighted_median(rows);
  for (WeightedValue& r : rows) r.value = std::fabs(r.value - centre);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const WeightedValue& a, const WeightedValue& b) { return a.value < b.value; });
  return family::kMadToStandardDeviation * weighted_median(rows);
}

double response_spread(linalg::VectorView y) { return response_spread(y, family::unit_weights(y.size)); }

double response_spread(linalg::VectorView y, linalg::VectorView w) {
  if (y.size == 0) return 1.0;
  const double mad = scaled_mad(y, w);
  if (mad > 0.0) return mad;
  const double centre = weighted_median(y, w);
  double largest = 0.0, first = 0.0;
  bool seen = false;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (!(w[i] > 0.0)) continue;
    largest = std::max(largest, std::fabs(y[i] - centre));
    if (!seen) first = y[i];
    seen = true;
  }
  if (largest > 0.0) return largest;
  return std::fabs(first) > 0.0 ? std::fabs(first) : 1.0;
}

namespace {

// A σ or λ given by the caller, within kElfScaleMinFraction to
// kElfScaleMaxFraction times the spread of y. Not above 0 asks for the
// automatic value and passes; an infinite one is refused by the family's
// own check.
Result<void> check_given_scale(std::string_view name, double value, double spread) {
  if (!(value > 0.0) || std::isinf(value)) return {};
  const double low = kElfScaleMinFraction * spread, high = kElfScaleMaxFraction * spread;
  if (value >= low && value <= high) return {};
  return invalid_parameter(std::string(name) + " must be in [" + common::format_double(low) + ", " +
                           common::format_double(high) + "] (1e-8 to 1e8 times the spread of y); got " +
                           std::string(name) + "=" + common::format_double(value));
}

// M_p ≤ edf ≤ p and a finite covariance, with a little room for rounding.
bool summaries_in_range(const FitSummary& summary, double null_space_dim, double p) {
  // Relative. The ridge shrinks the unpenalized directions a little at the
  // largest λ a search reaches (5e-5 of M_p on pure noise); the check is for
  // fits that are not fits (edf 681 with p = 10, or 1e-291).
  constexpr double kEdfRoom = 1e-3;
  if (!(summary.edf_total >= null_space_dim * (1.0 - kEdfRoom) && summary.edf_total <= p * (1.0 + kEdfRoom)))
    return false;
  for (double v : summary.vcov.data)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

namespace {

// λ: the given one, else σ when σ is given, else automatic.
double elf_width(double lambda, double sigma, double residual_scale, double spread, double tau) {
  if (lambda > 0.0) return lambda;
  return sigma > 0.0 ? sigma : elf_default_width(residual_scale, spread, tau);
}

// The automatic σ and the residual scale behind it. The pilot's curve is a
// least-squares one, however steadied: its residuals are spread about a
// mean, not about the τ-quantile, and a wild row still bends it a little.
// A quantile fit at the pilot's σ gives that row no more pull than its
// share of the check loss, so the scale of its residuals is the one the
// clean rows have about the quantile.
struct ElfScale {
  double sigma;
  double residual_scale;
};
ElfScale refined_scale(double tau, double lambda, const design::ModelDesign& design, linalg::VectorView y,
                       std::optional<linalg::VectorView> prior_weights, const ElfWarmStart& warm, double spread) {
  ElfScale scale{.sigma = elf_default_sigma(warm.residual_scale, spread, tau), .residual_scale = warm.residual_scale};
  const std::size_t n = y.size;
  for (int round = 0; round < kElfScaleRefinements; ++round) {
    const double l = elf_width(lambda, 0.0, scale.residual_scale, spread, tau);
    inner::ElfProblem<family::Elf> pilot{
        .fit = make_fit_problem(family::elf_identity(tau, scale.sigma, l), design, y, prior_weights,
                                /*in_blocks=*/true),
        .beta_warm = linalg::VectorView(warm.beta)};
    pilot.fit.settings = inner::kElfInnerSettings;
    const linalg::Vector rho{-std::log(l * scale.sigma)};
    auto fit = inner::fit_at(pilot, linalg::VectorView(rho));
    if (!fit) break;  // the search will meet the same system and report it
    linalg::Vector residuals(n);
    for (std::size_t i = 0; i < n; ++i) residuals[i] = y[i] - fit->eta[i];
    scale.residual_scale = scaled_mad(linalg::VectorView(residuals), family::weights_or_ones(prior_weights, n));
    scale.sigma = elf_default_sigma(scale.residual_scale, spread, tau);
  }
  return scale;
}

struct ElfSearch {
  outer::OuterState state;
  inner::InnerFit fit;
};

// The search over ρ from `start` and the final fit. Every fit starts from
// the same warm start, so a fit depends on ρ alone: the full evaluation at
// the point a trial valued, and the final fit at the last point evaluated,
// take the fit already made there.
Result<ElfSearch> search_elf(const inner::ElfProblem<family::Elf>& problem, const score::CriterionView& view,
                             double start, inner::FitCounters* counters) {
  const family::Elf& elf = problem.fit.family;
  struct Fitted {
    linalg::Vector rho;
    inner::InnerFit fit;
  };
  std::optional<Fitted> valued, evaluated;
  auto fit_at = [&](const linalg::Vector& rho) -> Result<inner::InnerFit> {
    for (std::optional<Fitted>* kept : {&valued, &evaluated})
      if (*kept && (*kept)->rho == rho) {
        inner::InnerFit out = std::move((*kept)->fit);
        kept->reset();
        return out;
      }
    return inner::fit_at(problem, linalg::VectorView(rho), {.counters = counters});
  };
  auto evaluate = [&](const linalg::Vector& rho) -> Result<outer::OuterEval> {
    if (counters) ++counters->evaluations;
    KAVRI_TRY(inner::InnerFit fit, fit_at(rho));
    valued.reset();
    Result<outer::OuterEval> eval = score::exact_outer_eval_from_fit(elf, view, problem.fit.model_matrix,
                                                                     linalg::VectorView(rho), fit, problem.fit.compact);
    evaluated.emplace(Fitted{rho, std::move(fit)});
    return eval;
  };
  // The value alone: the same fit and value, without the gradient's pass
  // over X.
  auto value = [&](const linalg::Vector& rho) -> Result<double> {
    if (counters) ++counters->values;
    valued.reset();
    KAVRI_TRY(inner::InnerFit fit, fit_at(rho));
    KAVRI_TRY(const score::ValueGrad at, score::envelope_value_from_fit(elf, view, problem.fit.model_matrix,
                                                                         linalg::VectorView(rho), fit,
                                                                         problem.fit.compact));
    valued.emplace(Fitted{rho, std::move(fit)});
    return at.value;
  };
  const double n = static_cast<double>(problem.fit.y.size);
  KAVRI_TRY(outer::OuterState state, outer::outer_newton_minimize(linalg::Vector{start}, evaluate, value, n));
  KAVRI_TRY(inner::InnerFit fit, fit_at(state.rho));
  return ElfSearch{.state = std::move(state), .fit = std::move(fit)};
}

}  // namespace

Result<FittedGam> fit_elf(double tau, double sigma, double lambda, design::ModelDesign design, std::uint64_t n,
                          linalg::VectorView y, std::optional<linalg::VectorView> prior_weights,
                          inner::FitCounters* counters) {
  if (!(tau >= kElfMinTailLevel && 1.0 - tau >= kElfMinTailLevel))
    return invalid_parameter("elf/quantile tau must be in [" + common::format_double(kElfMinTailLevel) + ", " +
                             common::format_double(1.0 - kElfMinTailLevel) +
                             "] (the working weights p(1 − p) vanish below 1e-12 of either end); got tau=" +
                             common::format_double(tau));
  KAVRI_TRY_VOID(check_rows_and_weights(n, y, prior_weights));
  KAVRI_TRY_VOID(family::check_finite_response(y));
  KAVRI_TRY_VOID(require_single_smooth(design, "ELF/quantile"));
  KAVRI_TRY_VOID(require_distinct_rows(design, prior_weights, {.residual_scale = true}));
  // X'WX scales as r/(λσ), r the mean number of replicates of each
  // observation (weights count replicates): the penalty weighs as the data
  // do from the start, the same for repeated rows as for weights. The
  // pilots read the weights over r, a count per observation: their order
  // statistics and ridge then mean what they mean for unit weights, and a
  // common factor of the weights leaves them alone.
  const double replicates = mean_replicate_count(design, y, prior_weights);
  const double log_weight = std::log(replicates);
  linalg::Vector per_observation;
  std::optional<linalg::VectorView> pilot_weights;
  if (prior_weights || replicates != 1.0) {
    // Repeated rows without weights count 1/r each too, or their pilot
    // would weigh the data r times against the penalty.
    const linalg::VectorView w = family::weights_or_ones(prior_weights, n);
    per_observation.resize(n);
    for (std::size_t i = 0; i < n; ++i) per_observation[i] = w[i] / replicates;
    pilot_weights = linalg::VectorView(per_observation);
  }
  const double spread = response_spread(y, family::weights_or_ones(pilot_weights, n));
  KAVRI_TRY_VOID(check_given_scale("elf_sigma", sigma, spread));
  KAVRI_TRY_VOID(check_given_scale("elf_lambda", lambda, spread));
  KAVRI_TRY_VOID(design::require_identifiable(design, prior_weights));
  KAVRI_TRY(const design::StableForm form, design::to_stable_form(design));
  // A design with an "re" term is fitted in its random-effect block form
  // throughout: the warm start, every inner fit, the criterion and the
  // summaries.
  const design::ReBlocks* const blocks = design.re_blocks ? &*design.re_blocks : nullptr;
  KAVRI_TRY(ElfWarmStart warm,
            elf_warm_start(design_rows(design), y, design.penalties, tau, blocks, pilot_weights));
  const ElfScale scale = sigma > 0.0 ? ElfScale{.sigma = sigma, .residual_scale = warm.residual_scale}
                                     : refined_scale(tau, lambda, design, y, pilot_weights, warm, spread);
  const double s = scale.sigma;
  const double l = elf_width(lambda, sigma, scale.residual_scale, spread, tau);
  const family::Elf elf = family::elf_identity(tau, s, l);
  KAVRI_TRY_VOID(elf.check_parameters());

  inner::ElfProblem<family::Elf> problem{.fit = make_fit_problem(elf, design, y, prior_weights, /*in_blocks=*/true),
                                         .beta_warm = linalg::VectorView(warm.beta)};
  problem.fit.settings = inner::kElfInnerSettings;
  score::CriterionView view = make_criterion_view(elf, design, y, prior_weights);
  view.re_blocks = problem.fit.re_blocks;
  KAVRI_TRY(ElfSearch search, search_elf(problem, view, log_weight - std::log(l * s), counters));
  inner::InnerFit& fit = search.fit;

  FitSummary summary{.scale = s,
                     .edf_total = fit.block_factor
                                      ? linalg::block_trace_times(
                                            *fit.block_factor,
                                            design::re_weighted_gram(*blocks, linalg::VectorView(fit.working_weights)))
                                      : compute_edf_total(inner::problem_rows(problem.fit),
                                                          fit.working_weights, fit.factor),
                     .vcov = scaled_covariance(fit, 1.0)};
  if (!summaries_in_range(summary, static_cast<double>(design.null_space_dim),
                          static_cast<double>(problem.fit.model_matrix.cols)) ||
      !std::isfinite(search.state.value))
    fit.converged = false;
  linalg::Vector rho = search.state.rho;
  return in_design_coordinates(form, assemble_fitted_gam(std::move(design.predictor), design.penalties,
                                                         std::move(search.state), std::move(rho), std::move(fit),
                                                         std::move(summary), n, family::Elf::link_kind(), {},
                                                         penalty_blocks(design)));
}

}  // namespace kavri::fit
