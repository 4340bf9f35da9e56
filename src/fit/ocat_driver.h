// The fit driver of the ordered categorical family: it builds the single
// smooth itself, checks the categories, searches the log smoothing
// parameter and the thresholds jointly from ρ = ln(mean prior weight) and
// the given thresholds, makes the final full-Newton fit and assembles the
// model.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "design/records.h"
#include "family/ocat.h"
#include "fit/fitted_gam.h"
#include "inner/problem.h"
#include "linalg/error.h"
#include "linalg/matrix.h"

namespace kavri::fit {

// The smallest mean prior weight of an ordered fit: its working weights are
// floored at 1e-12 (`inner::kOcatWeightFloor`), which must stay negligible
// against ½·w·d2 of a typical row (d2 about 0.1 or more): 2e-5 of it at
// this mean. Below it the floor, not the data, would decide the fit.
inline constexpr double kMinMeanOcatWeight = 1e-6;

// The mean prior weight, 1 when the weights are absent (or their mean is
// not positive and finite): the number of replicates a row stands for, by
// which the data outweigh a penalty of fixed size.
double mean_prior_weight(const std::optional<linalg::VectorView>& prior_weights);

// InvalidParameter "Ocat requires observations in every category 1..={};
// none in {}" naming the categories (runs written a..=b) without a row of
// positive prior weight; y must have passed `Ocat::check_response`.
[[nodiscard]] Result<void> check_categories_observed(linalg::VectorView y,
                                                     std::optional<linalg::VectorView> prior_weights,
                                                     std::uint64_t n_cats);

// The thresholds of the model without smooth terms: with η constant the
// cumulative proportions P(y ≤ k) = F(c_k − η), weighted by the prior
// weights, fix each gap c_{k+1} − c_k = logit P(y ≤ k + 1) − logit P(y ≤ k).
// Every category must hold a row of positive weight
// (`check_categories_observed`).
linalg::Vector proportion_thresholds(linalg::VectorView y, std::optional<linalg::VectorView> prior_weights,
                                     std::uint64_t n_cats);

// Where the search starts. The thresholds: with `OcatThresholds::FromData`
// those of the ordered model of y on the values f̂ of the Gaussian
// criterion's optimum for y itself (`gaussian_optimum`), η = a + s·f̂,
// fitted to the rows gathered into kStartBins bins of f̂, where that fit
// converges; else those of `family`. The intercept-only model's thresholds
// (`proportion_thresholds`) read a spread of η as a spread of the noise
// and set the gaps too narrow (by 32% for four categories of 2·sin(2πx)
// plus logistic noise), which the search then spends a step on. ρ: where
// the binned model settled, ln(λ/φ) at the Gaussian optimum of the ordered
// model's working data at its η (z = η − d1/d2 with weights ½w·d2, d1 and
// d2 the η-slopes of the row deviance), the family's own penalised fit
// seen as a weighted one; on the bench's 10^6 rows 0.001 from the fitted
// ρ, where the rule below was 0.31 off. Otherwise ln λ at the Gaussian
// optimum of y itself plus ln W̄, W̄ the mean of ½∂²d/∂η² over the rows at
// the start's cut points and the intercept that gives the lowest category
// its weighted share of the rows. Without a Gaussian optimum of y (where
// its search fails or ends on an asymptote: nothing then says where this
// family's criterion turns, and on few rows the two can head to opposite
// ends) ρ starts at ln(mean prior weight) and the thresholds are those of
// `family`.
enum class OcatThresholds { Given, FromData };
inline constexpr std::size_t kStartBins = 64;
struct OcatSearchStart {
  double rho;
  linalg::Vector thresholds;
  // a + s·f̂ of the binned model where it settled, else empty: the first
  // refit's start, a step or two from its end where the middles of the
  // categories are four or five.
  linalg::Vector eta;
};
OcatSearchStart ocat_search_start(const family::Ocat& family, const design::ModelDesign& design, linalg::VectorView y,
                                  std::optional<linalg::VectorView> prior_weights, OcatThresholds thresholds);

// The fit, with n_cats ≥ 3 (the caller's check). In this order: the design
// (`design::build_named_single_design`, after `check_data_before_design`),
// rows and prior weights (`check_rows_and_weights`), the categories of y
// (`Ocat::check_response`),
// n_cats − 2 thresholds ("Ocat init_theta length must equal n_cats - 2 = {}
// (log-gap thresholds between adjacent categories above the first); got
// {}"), one penalty ("ocat is restricted to single-smooth fits in 94b; got
// {} terms"), every category observed (`check_categories_observed`), room
// for the search's Hessian, the mean of the weights ("ocat prior weights
// must have a mean of at least 0.000001; got {}"), more distinct rows than
// M_p and the thresholds (`require_distinct_rows`). Every failure is a core
// error. The search starts at `ocat_search_start`. The model reports scale 1, H⁻¹
// as its covariance and the fitted thresholds as `shape_params`.
[[nodiscard]] Result<FittedGam> fit_ocat(family::Ocat family, linalg::MatrixView x, linalg::VectorView y,
                                         std::optional<linalg::VectorView> prior_weights, std::string_view design,
                                         std::uint64_t k, inner::FitCounters* counters = nullptr);
// The fit of n_cats ≥ 3 categories from thresholds read off the data
// (`OcatThresholds::FromData`, about `proportion_thresholds`), which are made
// only once every category is seen, so that an n_cats beyond the data is
// refused by name before anything of its size is allocated: the size of
// the search's Hessian ("ocat: a {} × {} matrix is too large"), then the
// design and the checks above up to the categories, then `fit_ocat`.
[[nodiscard]] Result<FittedGam> fit_ocat_from_count(std::uint64_t n_cats, linalg::MatrixView x,
                                                    linalg::VectorView y,
                                                    std::optional<linalg::VectorView> prior_weights,
                                                    std::string_view design, std::uint64_t k);
// The same over a design already built from n rows, from the check of rows
// and prior weights on.
[[nodiscard]] Result<FittedGam> fit_ocat(family::Ocat family, design::ModelDesign design, std::uint64_t n,
                                         linalg::VectorView y, std::optional<linalg::VectorView> prior_weights,
                                         inner::FitCounters* counters = nullptr,
                                         OcatThresholds start_thresholds = OcatThresholds::Given);

}  // namespace kavri::fit
