// The scales the quantile driver chooses its σ from and the refusals of the
// quantile and ordered-categorical drivers: worked values of the robust
// scales, a pilot that one wild row does not move, and refusals that name
// their cause before any fit is run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "fit/ocat_driver.h"
#include "fit/quantile.h"
#include "inner_fixture.h"
#include "test_util.h"

namespace kavri::fit {
namespace {

using linalg::Matrix;
using linalg::Vector;

constexpr double kMadScale = 1.482602218505602;

TEST(QuantileScales, MedianAbsoluteDeviationAndSpread) {
  // {1, 2, 3, 4, 100}: median 3, deviations {2, 1, 0, 1, 97}, median 1.
  EXPECT_DOUBLE_EQ(scaled_mad(Vector{1.0, 2.0, 3.0, 4.0, 100.0}), kMadScale);
  // An even count takes the mean of the middle two: median 2.5, deviations
  // {1.5, 0.5, 0.5, 1.5}, median 1.
  EXPECT_DOUBLE_EQ(scaled_mad(Vector{4.0, 1.0, 3.0, 2.0}), kMadScale);
  EXPECT_EQ(scaled_mad(Vector{}), 0.0);

  struct Case {
    Vector y;
    double spread;
  };
  const Case cases[] = {
      {{1.0, 2.0, 3.0, 4.0, 100.0}, kMadScale},
      {{5.0, 5.0, 5.0, 7.0, 5.0}, 2.0},   // most values equal: the largest deviation
      {{-3.0, -3.0}, 3.0},                 // constant: its size
      {{0.0, 0.0, 0.0}, 1.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(response_spread(c.y), c.spread);
}

// One y of 10⁶ among 200: the pilot's residual scale stays that of the
// clean data (to the few rows the wild one still moves), where a least-
// squares pilot alone would give a scale of thousands.
TEST(QuantileScales, OneWildRowDoesNotSetThePilotScale) {
  const std::size_t n = 200;
  const design::ModelDesign d = testing::cr_design(n, 10);
  const Vector x = testing::covariate(n);
  Vector y = testing::draw_response(testing::Response::Normal, x, 5);
  auto clean = elf_warm_start(d.model_matrix, y, d.penalties, 0.5);
  ASSERT_TRUE(clean.has_value());
  y[60] = 1e6;
  auto wild = elf_warm_start(d.model_matrix, y, d.penalties, 0.5);
  ASSERT_TRUE(wild.has_value());
  EXPECT_NEAR(wild->residual_scale, clean->residual_scale, 0.05 * clean->residual_scale);
}

// y with a response of categories 1 … 4 at n rows.
Vector four_categories(std::size_t n) {
  Vector y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(1 + i % 4);
  return y;
}

TEST(OcatDriverChecks, EmptyCategoriesNamedInRuns) {
  struct Case {
    Vector y;
    std::optional<Vector> w;
    std::uint64_t r;
    std::string message;  // empty: accepted
  };
  const std::string head = "Ocat requires observations in every category 1..=";
  const Case cases[] = {
      {{1.0, 2.0, 3.0}, std::nullopt, 3, ""},
      {{2.0, 2.0, 2.0}, std::nullopt, 3, head + "3; none in 1, 3"},
      {{1.0, 2.0, 4.0, 4.0}, std::nullopt, 8, head + "8; none in 3, 5..=8"},
      {{3.0, 4.0}, std::nullopt, 4, head + "4; none in 1..=2"},
      // A row of weight 0 is no observation.
      {{1.0, 2.0, 3.0}, Vector{1.0, 0.0, 2.0}, 3, head + "3; none in 2"},
  };
  for (const Case& c : cases) {
    std::optional<linalg::VectorView> w;
    if (c.w) w = linalg::VectorView(*c.w);
    auto result = check_categories_observed(c.y, w, c.r);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << c.r;
    } else {
      ASSERT_FALSE(result.has_value()) << c.message;
      testing::expect_invalid_parameter(result.error(), c.message);
    }
  }
}

TEST(OcatDriverChecks, MeanPriorWeight) {
  EXPECT_EQ(mean_prior_weight(std::nullopt), 1.0);
  const Vector w{1.0, 2.0, 0.0, 1e8, 0.5};
  EXPECT_DOUBLE_EQ(mean_prior_weight(linalg::VectorView(w)), (1.0 + 2.0 + 1e8 + 0.5) / 5.0);
}

// The thresholds from the cumulative proportions are those of the model
// without smooth terms: at them and at its intercept η₀ = c_1 − logit
// P(y ≤ 1), the weighted deviance is stationary in every threshold (and in
// η₀). Prior weights count as replicates. The sums are of a few terms of
// order 1 each, so they vanish to a few roundings of their size.
TEST(OcatDriverChecks, ProportionThresholdsAreThoseOfTheModelWithoutSmooths) {
  struct Case {
    const char* name;
    Vector y;
    std::optional<Vector> w;
  };
  const Case cases[] = {
      {"four categories", {1.0, 2.0, 2.0, 3.0, 3.0, 3.0, 3.0, 4.0, 1.0, 2.0}, std::nullopt},
      {"five, one category rare", {3.0, 1.0, 5.0, 2.0, 4.0, 3.0, 3.0, 2.0, 3.0}, std::nullopt},
      {"weights", {1.0, 2.0, 3.0, 4.0, 2.0}, Vector{2.0, 0.5, 3.0, 1.0, 1.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t r = static_cast<std::uint64_t>(*std::max_element(c.y.begin(), c.y.end()));
    const Vector w = c.w ? *c.w : Vector(c.y.size(), 1.0);
    const Vector t = proportion_thresholds(c.y, c.w ? std::optional(linalg::VectorView(*c.w)) : std::nullopt, r);
    ASSERT_EQ(t.size(), r - 2);
    double first = 0.0, total = 0.0;
    for (std::size_t i = 0; i < c.y.size(); ++i) {
      total += w[i];
      if (c.y[i] == 1.0) first += w[i];
    }
    const double eta0 = -1.0 - std::log(first / (total - first));
    const family::Ocat f = family::ocat_new(t, r);
    double slope_eta = 0.0;
    for (std::size_t i = 0; i < c.y.size(); ++i) slope_eta += w[i] * family::ocat_eta_derivatives(Vector{c.y[i]}, f, Vector{eta0}).d1[0];
    EXPECT_NEAR(slope_eta, 0.0, 1e-13 * total);
    for (std::size_t j = 0; j + 2 < r; ++j) {
      double slope = 0.0;
      for (std::size_t i = 0; i < c.y.size(); ++i) slope += w[i] * f.deviance_shape_slopes(c.y[i], eta0, j).deviance;
      EXPECT_NEAR(slope, 0.0, 1e-13 * total) << "threshold " << j;
    }
  }
}

// Refusals that need only y and the options come before any fit: the
// counters of the driver stay at zero.
TEST(DriverRefusals, ComeBeforeAnyFit) {
  const std::size_t n = 120;
  const Matrix x = testing::column_of(testing::covariate(n));
  const Vector cats = four_categories(n);
  {
    inner::FitCounters counters;
    auto fit = fit_ocat(family::ocat_identity(20), x, cats, std::nullopt, "cr", 8, &counters);
    ASSERT_FALSE(fit.has_value());
    testing::expect_invalid_parameter(fit.error(), "Ocat requires observations in every category 1..=20; none in 5..=20");
    EXPECT_EQ(counters.inner_fits, 0u);
    EXPECT_EQ(counters.evaluations, 0u);
  }
  {
    Vector y = cats;
    y[7] = 2.3;
    inner::FitCounters counters;
    auto fit = fit_ocat(family::ocat_identity(4), x, y, std::nullopt, "cr", 8, &counters);
    ASSERT_FALSE(fit.has_value());
    testing::expect_invalid_parameter(fit.error(), "Ocat requires y to be an integer in 1..=4; got y=2.3 at row 7");
    EXPECT_EQ(counters.inner_fits, 0u);
  }
  const Vector y = testing::draw_response(testing::Response::Normal, testing::covariate(n), 3);
  const double spread = response_spread(y);
  for (double lambda : {1e-9 * spread, 1e9 * spread}) {
    inner::FitCounters counters;
    auto fit = fit_elf(0.5, 0.0, lambda, testing::cr_design(n, 8), n, y, std::nullopt, &counters);
    ASSERT_FALSE(fit.has_value());
    EXPECT_EQ(fit.error().message().rfind("elf_lambda must be in [", 0), 0u) << fit.error().message();
    EXPECT_EQ(counters.inner_fits, 0u);
  }
  // The bounds themselves are accepted.
  auto at_bound = fit_elf(0.5, 1e8 * spread, 0.0, testing::cr_design(n, 8), n, y, std::nullopt);
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().display();
}

// A row of weight 3 is three rows: the weighted order statistics pick the
// same values from the same multiset by the same arithmetic, so they agree
// exactly; the warm start solves one system summed in two orders, with a
// ridge of 1e-7 of its largest diagonal entry that bounds its condition
// near 1e7, so β agrees to 1e7·ε ≈ 2e-9 of its size (1e-8 allowed).
TEST(QuantileScales, IntegerWeightsAreRepeatedRows) {
  const std::size_t n = 150;
  const design::ModelDesign d = testing::cr_design(n, 10);
  const Vector x = testing::covariate(n);
  Vector y = testing::draw_response(testing::Response::Normal, x, 11);
  y[40] = 50.0;  // a wild row, so that the pilot's clamps take part
  Vector w(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += static_cast<std::size_t>(w[i] = static_cast<double>(i % 4));
  Matrix xr(total, d.model_matrix.cols);
  Vector yr(total);
  for (std::size_t i = 0, r = 0; i < n; ++i)
    for (std::size_t c = 0; c < static_cast<std::size_t>(w[i]); ++c, ++r) {
      for (std::size_t j = 0; j < xr.cols; ++j) xr(r, j) = d.model_matrix(i, j);
      yr[r] = y[i];
    }
  EXPECT_EQ(scaled_mad(y, w), scaled_mad(yr));
  EXPECT_EQ(response_spread(y, w), response_spread(yr));
  for (double tau : {0.5, 0.1, 0.93}) {
    SCOPED_TRACE(tau);
    auto weighted = elf_warm_start(d.model_matrix, y, d.penalties, tau, nullptr, linalg::VectorView(w));
    auto repeated = elf_warm_start(xr, yr, d.penalties, tau);
    ASSERT_TRUE(weighted.has_value() && repeated.has_value());
    double size = 0.0;
    for (double b : repeated->beta) size = std::max(size, std::fabs(b));
    for (std::size_t j = 0; j < d.model_matrix.cols; ++j) EXPECT_NEAR(weighted->beta[j], repeated->beta[j], 1e-8 * size);
    EXPECT_NEAR(weighted->residual_scale, repeated->residual_scale, 1e-8 * repeated->residual_scale);
  }
}

// Quantile levels whose working weights vanish at the fit, and a number of
// categories larger than memory, are refused by name before any work.
TEST(QuantileOcatRefusals, ExtremeLevelsAndCategoryCounts) {
  const std::size_t n = 60;
  const Vector x = testing::covariate(n);
  const Vector y = testing::draw_response(testing::Response::Normal, x, 3);
  const std::string range =
      "elf/quantile tau must be in [0.000000000001, 0.999999999999] (the working weights p(1 − p) vanish below "
      "1e-12 of either end); got tau=";
  struct Case {
    double tau;
    std::string shown;
  };
  const Case cases[] = {{1e-300, "0." + std::string(299, '0') + "1"}, {1e-13, "0.0000000000001"},
                        {1.0 - 1e-13, "0.9999999999999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    inner::FitCounters counters;
    auto fit = fit_elf(c.tau, 0.0, 0.0, testing::cr_design(n, 8), n, y, std::nullopt, &counters);
    ASSERT_FALSE(fit.has_value());
    testing::expect_invalid_parameter(fit.error(), range + c.shown);
    EXPECT_EQ(counters.inner_fits, 0u);
  }
  Vector cats(n);
  for (std::size_t i = 0; i < n; ++i) cats[i] = static_cast<double>(1 + i % 4);
  const Matrix column = testing::column_of(x);
  auto many = fit_ocat_from_count(1'000'000'000, column, cats, std::nullopt, "cr", 8);
  ASSERT_FALSE(many.has_value());
  testing::expect_invalid_parameter(many.error(),
                                    "Ocat requires observations in every category 1..=1000000000; none in 5..=1000000000");
}

}  // namespace
}  // namespace kavri::fit
