#include "fit/ocat_driver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "design/re_blocks.h"
#include "design/single_design.h"
#include "design/unpenalised_rank.h"
#include "design/sizes.h"
#include "family/gaussian.h"
#include "fit/distinct_rows.h"
#include "fit/plain_driver.h"
#include "fit/shape_driver.h"
#include "fit/summaries.h"
#include "inner/design_rows.h"
#include "inner/fit_at.h"
#include "inner/inner_fit.h"
#include "linalg/block_factor.h"
#include "linalg/cholesky.h"
#include "linalg/vector_pool.h"
#include "outer/newton.h"
#include "score/shape_aware.h"

namespace kavri::fit {
namespace {

// The search's trials and evaluations by the family's own inner fit,
// counted as `score::ShapeSearch` counts them. Every refit after the first
// starts from the refit of the last evaluation, where the line search
// stands: a Newton fit from a fit at a neighbouring θ settles in two or
// three steps, one from the middles of the categories takes five. The
// evaluation at the point valued last takes that trial's refit, so that
// the two agree to the bit, and the last evaluation's refit is kept: the
// search ends on an evaluated point, whose refit is the final fit. Its
// refits and evaluations share one pool of n-vectors, as a shape search's.
class OcatSearch {
 public:
  using Refit = score::RefitOutcome<family::Ocat>;

  OcatSearch(const score::ShapeProblem<family::Ocat>& problem, inner::FitCounters* counters)
      : problem_(problem), counters_(counters) {}
  OcatSearch(const OcatSearch&) = delete;
  OcatSearch& operator=(const OcatSearch&) = delete;

  [[nodiscard]] Result<double> value_at(const linalg::Vector& theta) {
    if (counters_) ++counters_->values;
    drop(valued_);
    KAVRI_TRY(Refit refit, refit_at(theta));
    const double value = score::shape_laml_value(problem_, refit.fit, refit.family, theta[0], &pool_);
    valued_theta_ = theta;
    valued_.emplace(std::move(refit));
    return value;
  }

  [[nodiscard]] Result<outer::OuterEval> evaluate(const linalg::Vector& theta) {
    if (counters_) ++counters_->evaluations;
    std::optional<Refit> base;
    if (valued_ && valued_theta_ == theta) base = std::move(valued_);
    drop(valued_);
    if (!base) {
      KAVRI_TRY(Refit fresh, refit_at(theta));
      base.emplace(std::move(fresh));
    }
    Result<outer::OuterEval> eval =
        score::detail::own_fit_outer_eval_from(problem_, theta, *base, counters_, &pool_);
    drop(evaluated_);
    evaluated_theta_ = theta;
    evaluated_ = std::move(base);
    return eval;
  }

  // The refit of the last evaluation, when it was at θ; taken out.
  std::optional<Refit> take_evaluated_at(const linalg::Vector& theta) {
    if (!evaluated_ || evaluated_theta_ != theta) return std::nullopt;
    return std::exchange(evaluated_, std::nullopt);
  }

 private:
  Result<Refit> refit_at(const linalg::Vector& theta) {
    return score::shape_refit_with(problem_, linalg::VectorView(theta),
                                   score::detail::own_inner_fit<family::Ocat>(counters_, &pool_),
                                   evaluated_ ? &evaluated_->fit : nullptr);
  }

  void drop(std::optional<Refit>& held) {
    if (held) inner::give_fit_vectors(pool_, held->fit);
    held.reset();
  }

  const score::ShapeProblem<family::Ocat>& problem_;
  inner::FitCounters* counters_;
  linalg::VectorPool pool_;
  linalg::Vector valued_theta_, evaluated_theta_;
  std::optional<Refit> valued_, evaluated_;
};

// The weights of the categories 1 … R (prior weights, or counts) and
// their total, each summed in row order.
struct CategoryWeights {
  linalg::Vector weight;
  double total = 0.0;
};
CategoryWeights category_weights(linalg::VectorView y, std::optional<linalg::VectorView> prior_weights,
                                 std::uint64_t n_cats) {
  CategoryWeights out{linalg::Vector(n_cats, 0.0), 0.0};
  for (std::size_t i = 0; i < y.size; ++i) {
    const double w = prior_weights ? (*prior_weights)[i] : 1.0;
    out.weight[family::ocat_category(y[i], n_cats) - 1] += w;
    out.total += w;
  }
  return out;
}

}  // namespace

double mean_prior_weight(const std::optional<linalg::VectorView>& prior_weights) {
  if (!prior_weights || prior_weights->size == 0) return 1.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < prior_weights->size; ++i) sum += (*prior_weights)[i];
  const double mean = sum / static_cast<double>(prior_weights->size);
  return mean > 0.0 && std::isfinite(mean) ? mean : 1.0;
}

namespace {

// Newton on the binned model stops once no coordinate moves by more than
// kStartStepTolerance, and gives up after kStartIterations: a start needs
// no more digits than the search's first step mends.
constexpr int kStartIterations = 50;
constexpr int kStartHalvings = 30;
constexpr double kStartStepTolerance = 1e-8;

// The ordered model η = a + s·f of y on given values f, by Newton steps on
// its deviance, its rows gathered into kStartBins bins of equal width over
// the range of f (each bin at its weighted mean of f): O(bins·R·(R − 2)²)
// a step after one pass over the rows. Starts from a and s that put the
// weighted mean of f at the intercept-only model's η and one category's
// step of f at the mean gap of `family`. The model where the steps
// settle; none where f has no range, a system does not factor, a step
// length does not lower the deviance or the steps do not settle.
struct BinnedModel {
  double intercept, slope;
  linalg::Vector thresholds;
};
std::optional<BinnedModel> binned_model(const family::Ocat& family, linalg::VectorView f, linalg::VectorView y,
                                        std::optional<linalg::VectorView> prior_weights) {
  const std::uint64_t r = family.n_cats;
  double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
  for (std::size_t i = 0; i < f.size; ++i) {
    if (prior_weights && !((*prior_weights)[i] > 0.0)) continue;
    lowest = std::min(lowest, f[i]);
    highest = std::max(highest, f[i]);
  }
  if (!(highest > lowest) || !std::isfinite(highest - lowest)) return std::nullopt;
  const double width = (highest - lowest) / static_cast<double>(kStartBins);
  linalg::Matrix table(kStartBins, r, 0.0);
  linalg::Vector f_sum(kStartBins, 0.0), bin_weight(kStartBins, 0.0);
  for (std::size_t i = 0; i < f.size; ++i) {
    const double w = prior_weights ? (*prior_weights)[i] : 1.0;
    if (!(w > 0.0)) continue;
    const std::size_t b = std::min(kStartBins - 1, static_cast<std::size_t>((f[i] - lowest) / width));
    table(b, family::ocat_category(y[i], r) - 1) += w;
    f_sum[b] += w * f[i];
    bin_weight[b] += w;
  }
  double total = 0.0, f_total = 0.0, first = 0.0;
  for (std::size_t b = 0; b < kStartBins; ++b) {
    total += bin_weight[b];
    f_total += f_sum[b];
    first += table(b, 0);
    if (bin_weight[b] > 0.0) f_sum[b] /= bin_weight[b];
  }
  const std::size_t m = r - 2, q = m + 2;
  linalg::Vector theta(q);
  const double slope = (family.cuts[r - 1] - family.cuts[1]) / static_cast<double>(r - 2);
  theta[0] = family.cuts[1] - std::log(first / (total - first)) - slope * f_total / total;
  theta[1] = slope;
  for (std::size_t c = 0; c < m; ++c) theta[2 + c] = family.thresholds[c];

  auto deviance_at = [&](const linalg::Vector& at) {
    const family::Ocat model = family::ocat_new(linalg::Vector(at.begin() + 2, at.end()), r);
    double d = 0.0;
    for (std::size_t b = 0; b < kStartBins; ++b)
      for (std::uint64_t k = 1; k <= r; ++k)
        if (table(b, k - 1) > 0.0)
          d += table(b, k - 1) * model.unit_deviance(static_cast<double>(k), at[0] + at[1] * f_sum[b]);
    return d;
  };
  double deviance = deviance_at(theta);
  linalg::Vector gradient(q), trial(q);
  linalg::Matrix hessian(q, q);
  for (int iteration = 0; iteration < kStartIterations; ++iteration) {
    const family::Ocat model = family::ocat_new(linalg::Vector(theta.begin() + 2, theta.end()), r);
    std::fill(gradient.begin(), gradient.end(), 0.0);
    std::fill(hessian.data.begin(), hessian.data.end(), 0.0);
    for (std::size_t b = 0; b < kStartBins; ++b) {
      const double fb = f_sum[b];
      for (std::uint64_t k = 1; k <= r; ++k) {
        const double t = table(b, k - 1);
        if (!(t > 0.0)) continue;
        const double eta = theta[0] + theta[1] * fb;
        const family::OcatRowDerivatives d =
            family::ocat_bounded_derivatives({model.cuts[k - 1], model.cuts[k]}, eta);
        const family::OcatRow row = model.row_state(static_cast<double>(k), eta);
        gradient[0] += t * d.d1;
        gradient[1] += t * d.d1 * fb;
        hessian(0, 0) += t * d.d2;
        hessian(0, 1) += t * d.d2 * fb;
        hessian(1, 1) += t * d.d2 * fb * fb;
        for (std::size_t c = 0; c < m; ++c) {
          const family::ShapeSlopes slopes = model.deviance_shape_slopes(row, c);
          gradient[2 + c] += t * slopes.deviance;
          hessian(0, 2 + c) += t * slopes.eta;
          hessian(1, 2 + c) += t * slopes.eta * fb;
          for (std::size_t e = c; e < m; ++e) hessian(2 + c, 2 + e) += t * model.deviance_shape_curvature(row, c, e);
        }
      }
    }
    for (std::size_t i = 0; i < q; ++i)
      for (std::size_t j = 0; j < i; ++j) hessian(i, j) = hessian(j, i);
    auto solved = linalg::cholesky_solve_ridged(hessian, gradient);
    if (!solved) return std::nullopt;
    double length = 1.0, largest = 0.0;
    bool lowered = false;
    for (int halving = 0; halving < kStartHalvings && !lowered; ++halving, length *= 0.5) {
      largest = 0.0;
      for (std::size_t i = 0; i < q; ++i) {
        trial[i] = theta[i] - length * solved->solution[i];
        largest = std::max(largest, std::fabs(length * solved->solution[i]));
      }
      const double at_trial = deviance_at(trial);
      lowered = at_trial <= deviance;
      if (lowered) deviance = at_trial;
    }
    if (!lowered) return std::nullopt;
    theta = trial;
    if (largest <= kStartStepTolerance) {
      for (double t : theta)
        if (!std::isfinite(t)) return std::nullopt;
      return BinnedModel{theta[0], theta[1], linalg::Vector(theta.begin() + 2, theta.end())};
    }
  }
  return std::nullopt;
}

// ln(λ/φ) at the Gaussian optimum of the working data of `family` at η (z
// = η − d1/d2, weights ½w·d2), or none where η is empty, a row of positive
// weight has no positive finite curvature or the optimum is none.
std::optional<double> working_rho(const family::Ocat& family, const design::ModelDesign& design,
                                  linalg::VectorView y, std::optional<linalg::VectorView> prior_weights,
                                  const linalg::Vector& eta) {
  if (eta.size() != y.size || y.size == 0) return std::nullopt;
  // z and the weights in place of d1 and d2.
  auto [z, weight] = family::ocat_eta_derivatives(y, family, linalg::VectorView(eta));
  for (std::size_t i = 0; i < y.size; ++i) {
    const double w = prior_weights ? (*prior_weights)[i] : 1.0;
    const double d1 = z[i], d2 = weight[i];
    if (w == 0.0) {
      z[i] = eta[i];
      weight[i] = 0.0;
      continue;
    }
    if (!(d2 > 0.0) || !std::isfinite(d2) || !std::isfinite(d1)) return std::nullopt;
    z[i] = eta[i] - d1 / d2;
    weight[i] = 0.5 * w * d2;
  }
  const std::optional<GaussianOptimum> optimum = gaussian_optimum(design, z, linalg::VectorView(weight));
  if (!optimum) return std::nullopt;
  return optimum->log_precision;
}

}  // namespace

OcatSearchStart ocat_search_start(const family::Ocat& family, const design::ModelDesign& design, linalg::VectorView y,
                                  std::optional<linalg::VectorView> prior_weights, OcatThresholds thresholds) {
  OcatSearchStart start{.rho = std::log(mean_prior_weight(prior_weights)), .thresholds = family.thresholds, .eta = {}};
  const std::optional<GaussianOptimum> optimum = gaussian_optimum(design, y, prior_weights);
  if (!optimum) return start;
  family::Ocat model = family;
  if (thresholds == OcatThresholds::FromData && family.n_cats > 2) {
    const linalg::Vector fitted =
        inner::times(inner::problem_rows(make_fit_problem(family::gaussian_identity(), design, y, prior_weights,
                                                          /*in_blocks=*/true)),
                     linalg::VectorView(optimum->beta));
    if (std::optional<BinnedModel> conditional = binned_model(family, fitted, y, prior_weights)) {
      start.thresholds = std::move(conditional->thresholds);
      model = family::ocat_new(start.thresholds, family.n_cats);
      start.eta.resize(fitted.size());
      for (std::size_t i = 0; i < fitted.size(); ++i) start.eta[i] = conditional->intercept + conditional->slope * fitted[i];
    }
  }
  if (std::optional<double> working = working_rho(model, design, y, prior_weights, start.eta)) {
    start.rho = *working;
    return start;
  }
  const auto [weight, total] = category_weights(y, prior_weights, family.n_cats);
  const double eta = model.cuts[1] - std::log(weight[0] / (total - weight[0]));
  double information = 0.0;
  for (std::uint64_t k = 1; k <= model.n_cats; ++k)
    information += weight[k - 1] * 0.5 * family::ocat_bounded_derivatives({model.cuts[k - 1], model.cuts[k]}, eta).d2;
  // A latent signal c·f under logistic noise is seen through the
  // categories with information W̄ per row, against 1 per row for y = f +
  // noise: the penalised fits X'WX + λS agree when λ = λ_G·W̄, whatever c.
  const double log_information = std::log(information / total);
  if (std::isfinite(log_information)) start.rho = optimum->log_lambda + log_information;
  return start;
}

Result<void> check_categories_observed(linalg::VectorView y, std::optional<linalg::VectorView> prior_weights,
                                      std::uint64_t n_cats) {
  // Without a row in a category nothing fixes the cut points around it: an
  // empty end category sends its cut point to infinity, an empty inner one
  // its gap to zero, and the search crawls after them (r = 20 for y in 1..4
  // took 2.7 s, r = 100 over a minute) towards a fit that is no better.
  // The categories seen are gathered from the rows, not marked in an array
  // of n_cats, which a caller may ask to be larger than memory.
  std::vector<std::uint64_t> seen;
  seen.reserve(y.size);
  for (std::size_t i = 0; i < y.size; ++i)
    if (!prior_weights || (*prior_weights)[i] > 0.0) seen.push_back(family::ocat_category(y[i], n_cats));
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  std::string empty;
  const auto add_run = [&](std::uint64_t first, std::uint64_t last) {
    if (!empty.empty()) empty += ", ";
    empty += common::format_count(first);
    if (last > first) empty += "..=" + common::format_count(last);
  };
  std::uint64_t lowest = 1;  // the first category not yet accounted for
  for (std::uint64_t k : seen) {
    if (k > lowest) add_run(lowest, k - 1);
    if (k == n_cats) break;
    lowest = k + 1;
  }
  if (seen.empty() || seen.back() < n_cats) add_run(lowest, n_cats);
  if (empty.empty()) return {};
  return invalid_parameter("Ocat requires observations in every category 1..=" + common::format_count(n_cats) +
                           "; none in " + empty);
}

linalg::Vector proportion_thresholds(linalg::VectorView y, std::optional<linalg::VectorView> prior_weights,
                                     std::uint64_t n_cats) {
  const auto [weight, total] = category_weights(y, prior_weights, n_cats);
  // logit P(y ≤ k) for k = 1 … R − 1.
  linalg::Vector logit(n_cats - 1);
  double below = 0.0;
  for (std::uint64_t k = 0; k + 1 < n_cats; ++k) {
    below += weight[k];
    logit[k] = std::log(below / (total - below));
  }
  linalg::Vector thresholds(n_cats - 2);
  for (std::uint64_t j = 0; j + 2 < n_cats; ++j) thresholds[j] = std::log(logit[j + 1] - logit[j]);
  return thresholds;
}

Result<FittedGam> fit_ocat_from_count(std::uint64_t n_cats, linalg::MatrixView x, linalg::VectorView y,
                                      std::optional<linalg::VectorView> prior_weights, std::string_view design_name,
                                      std::uint64_t k) {
  // The search's Hessian is (n_cats − 1)²: a size no machine addresses is
  // refused before anything is built.
  KAVRI_TRY_VOID(design::require_matrix_fits("ocat", n_cats - 1, n_cats - 1));
  KAVRI_TRY(design::ModelDesign design,
            design::build_named_single_design(x, design_name, k,
                                              [&] { return check_data_before_design(x.rows, y, prior_weights); },
                                              design::FitRows::CompactOnly));
  // The checks the thresholds' length does not enter, so that the n_cats − 2
  // of them are made only once every category is seen.
  const std::uint64_t n = x.rows;
  KAVRI_TRY_VOID(check_rows_and_weights(n, y, prior_weights));
  KAVRI_TRY_VOID((family::Ocat{{}, {}, n_cats, {}, {}}.check_response(y)));
  KAVRI_TRY_VOID(require_single_smooth(design, "ocat"));
  KAVRI_TRY_VOID(check_categories_observed(y, prior_weights, n_cats));
  return fit_ocat(family::ocat_new(proportion_thresholds(y, prior_weights, n_cats), n_cats), std::move(design), n, y,
                  prior_weights, nullptr, OcatThresholds::FromData);
}

Result<FittedGam> fit_ocat(family::Ocat family, linalg::MatrixView x, linalg::VectorView y,
                           std::optional<linalg::VectorView> prior_weights, std::string_view design_name,
                           std::uint64_t k, inner::FitCounters* counters) {
  KAVRI_TRY(design::ModelDesign design,
            design::build_named_single_design(x, design_name, k,
                                              [&] { return check_data_before_design(x.rows, y, prior_weights); },
                                              design::FitRows::CompactOnly));
  return fit_ocat(std::move(family), std::move(design), x.rows, y, prior_weights, counters);
}

Result<FittedGam> fit_ocat(family::Ocat family, design::ModelDesign design, std::uint64_t n, linalg::VectorView y,
                           std::optional<linalg::VectorView> prior_weights, inner::FitCounters* counters,
                           OcatThresholds start_thresholds) {
  KAVRI_TRY_VOID(check_rows_and_weights(n, y, prior_weights));
  KAVRI_TRY_VOID(family.check_response(y));
  if (family.thresholds.size() != family.n_cats - 2)
    return invalid_parameter("Ocat init_theta length must equal n_cats - 2 = " +
                             common::format_count(family.n_cats - 2) +
                             " (log-gap thresholds between adjacent categories above the first); got " +
                             common::format_count(family.thresholds.size()));
  KAVRI_TRY_VOID(require_single_smooth(design, "ocat"));

  KAVRI_TRY_VOID(check_categories_observed(y, prior_weights, family.n_cats));
  const std::size_t coordinates = family.thresholds.size() + 1;
  // The search's Hessian is the largest thing a fit with many categories
  // allocates; a size the machine cannot hold fails here, before the first
  // of the many refits. Every category holds a row by now, so n_cats is
  // bounded by the data.
  design::naming_allocation_failure("ocat", {coordinates, coordinates},
                                    [&] { return linalg::Matrix(coordinates, coordinates); });
  if (prior_weights) {
    double sum = 0.0;
    for (std::size_t i = 0; i < prior_weights->size; ++i) sum += (*prior_weights)[i];
    const double mean = sum / static_cast<double>(prior_weights->size);
    if (!(mean >= kMinMeanOcatWeight))
      return invalid_parameter("ocat prior weights must have a mean of at least " +
                               common::format_double(kMinMeanOcatWeight) + "; got " + common::format_double(mean));
  }
  KAVRI_TRY_VOID(require_distinct_rows(design, prior_weights, {.shape_coordinates = family.thresholds.size()}));
  KAVRI_TRY_VOID(design::require_identifiable(design, prior_weights));
  KAVRI_TRY(const design::StableForm form, design::to_stable_form(design));
  // From ρ = ln(mean weight), where the penalty weighs as the data do, the
  // search would spend most of its steps moving ρ.
  OcatSearchStart placed = ocat_search_start(family, design, y, prior_weights, start_thresholds);
  linalg::Vector start(coordinates);
  start[0] = placed.rho;
  for (std::size_t c = 1; c < coordinates; ++c) start[c] = placed.thresholds[c - 1];
  family = family::ocat_new(std::move(placed.thresholds), family.n_cats);

  // A design with an "re" term is fitted and scored with H in blocks.
  score::ShapeProblem<family::Ocat> problem = make_shape_problem(family, design, y, prior_weights, /*in_blocks=*/true);
  if (placed.eta.size() == n) problem.fit.start_eta = linalg::VectorView(placed.eta);
  OcatSearch search(problem, counters);
  KAVRI_TRY(outer::OuterState state,
            outer::outer_newton_minimize(
                std::move(start), [&](const linalg::Vector& v) { return search.evaluate(v); },
                [&](const linalg::Vector& v) { return search.value_at(v); }, static_cast<double>(n)));

  const linalg::Vector rho{state.rho[0]};
  std::optional<OcatSearch::Refit> last = search.take_evaluated_at(state.rho);
  if (!last) {
    KAVRI_TRY(OcatSearch::Refit refit, score::shape_refit(problem, linalg::VectorView(state.rho), counters));
    last.emplace(std::move(refit));
  }
  inner::InnerFit fit = std::move(last->fit);

  FitSummary summary{.scale = 1.0,
                     .edf_total = fit.block_factor
                                      ? linalg::block_trace_times(
                                            *fit.block_factor,
                                            design::re_weighted_gram(*problem.fit.re_blocks,
                                                                     linalg::VectorView(fit.working_weights)))
                                      : compute_edf_total(inner::problem_rows(problem.fit),
                                                          fit.working_weights, fit.factor),
                     .vcov = scaled_covariance(fit, 1.0)};
  linalg::Vector thresholds(state.rho.begin() + 1, state.rho.end());
  return in_design_coordinates(form, assemble_fitted_gam(std::move(design.predictor), design.penalties,
                                                         std::move(state), rho, std::move(fit), std::move(summary), n,
                                                         family::Ocat::link_kind(), std::move(thresholds),
                                                         penalty_blocks(design)));
}

}  // namespace kavri::fit
