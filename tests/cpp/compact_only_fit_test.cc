// A plain fit of a design that keeps no dense model matrix, against the same
// design with it: the compact form's products equal the dense ones up to
// rounding, so at one ρ the two fits agree to the inner fit's tolerance,
// and their searches end within their stopping rule of each other.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "design/additive.h"
#include "design_fixtures.h"
#include "family/binomial.h"
#include "family/gamma.h"
#include "family/gaussian.h"
#include "family/inverse_gaussian.h"
#include "family/negbin.h"
#include "family/poisson.h"
#include "family/tdist.h"
#include "family/tweedie.h"
#include "design/cr.h"
#include "fit/plain_driver.h"
#include "inner/fit_at.h"
#include "fit/ocat_driver.h"
#include "fit/quantile.h"
#include "fit/shape_driver.h"

namespace kavri::fit {
namespace {

using design::ModelDesign;
using linalg::Matrix;
using linalg::Vector;

// Above the row count below which designs keep their dense rows.
constexpr std::size_t kRows = 1500;

Matrix covariates() {
  Matrix x(kRows, 3);
  for (std::size_t i = 0; i < kRows; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(kRows - 1);
    x(i, 0) = std::fmod(0.618034 * static_cast<double>(i), 1.0);
    x(i, 1) = std::sin(5.0 * t) + 0.2 * std::fmod(0.414214 * static_cast<double>(i), 1.0);
    x(i, 2) = t * t;
  }
  return x;
}

Vector response(const Matrix& x, const std::string& family) {
  Vector y(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    const double eta = 0.3 + 0.5 * std::sin(3.0 * x(i, 0)) + 0.4 * x(i, 1) * x(i, 2) - 0.2 * x(i, 2);
    const double noise = std::sin(37.0 * static_cast<double>(i) + 1.0);
    if (family == "gaussian") y[i] = eta + 0.2 * noise;
    if (family == "poisson") y[i] = std::floor(std::exp(eta) * (1.0 + 0.6 * noise) + 0.5);
    if (family == "gamma" || family == "inverse_gaussian") y[i] = std::exp(eta) * (1.0 + 0.4 * noise);
    if (family == "negbin") y[i] = std::floor(std::exp(eta) * (1.0 + 0.8 * noise) + 0.5);
    if (family == "tdist" || family == "quantile") y[i] = eta + 0.3 * noise * noise * noise;
    if (family == "tweedie") y[i] = noise > 0.3 ? 0.0 : std::exp(eta) * (1.3 - noise);
    if (family == "ocat") y[i] = 1.0 + std::floor(2.0 * (1.0 + std::tanh(eta - 0.5 + noise)));
    if (family == "bernoulli") y[i] = noise < 0.6 * eta ? 1.0 : 0.0;
  }
  return y;
}

// The same design built for a fit on the compact form alone, which keeps
// no dense rows at this size.
template <class Build>
ModelDesign compact_only(Build&& build) {
  Result<ModelDesign> d = build(design::FitRows::CompactOnly);
  EXPECT_TRUE(d.has_value());
  EXPECT_TRUE(d->compact.has_value());
  EXPECT_EQ(d->model_matrix.rows, 0u);
  return std::move(*d);
}

void expect_same_model(const FittedGam& dense, const FittedGam& compact, double tol) {
  EXPECT_NEAR(compact.reml_value, dense.reml_value, tol * std::fabs(dense.reml_value));
  EXPECT_NEAR(compact.edf_total, dense.edf_total, tol * dense.edf_total);
  EXPECT_NEAR(compact.scale, dense.scale, tol * dense.scale);
  ASSERT_EQ(compact.beta.size(), dense.beta.size());
  double beta_scale = 0.0;
  for (std::size_t j = 0; j < dense.beta.size(); ++j) beta_scale = std::fmax(beta_scale, std::fabs(dense.beta[j]));
  for (std::size_t j = 0; j < dense.beta.size(); ++j)
    EXPECT_NEAR(compact.beta[j], dense.beta[j], tol * beta_scale) << j;
  const std::size_t p = dense.beta.size();
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < p; ++b) {
      const double s = std::sqrt(dense.vcov(a, a) * dense.vcov(b, b));
      ASSERT_NEAR(compact.vcov(a, b), dense.vcov(a, b), tol * s) << a << "," << b;
    }
}

template <class F>
void check_family(const F& family, const std::string& name, const std::vector<design::TermSpec>& terms) {
  SCOPED_TRACE(name);
  const Matrix x = covariates();
  const Vector y = response(x, name);
  auto built = design::build_additive_design(x, terms);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const ModelDesign rows_free =
      compact_only([&](design::FitRows fit) { return design::build_additive_design(x, terms, fit); });
  const Vector rho(built->penalties.size(), 0.5);

  // At one ρ: the inner fits stop at 1e-9 of the deviance, which moves β
  // and the quantities read from it by about that much relative; V reads
  // β to second order. Both forms' products agree to some 1e-13.
  auto dense_at = fit_family_at(family, *built, kRows, y, std::nullopt, rho);
  auto compact_at = fit_family_at(family, rows_free, kRows, y, std::nullopt, rho);
  ASSERT_TRUE(dense_at.has_value()) << dense_at.error().display();
  ASSERT_TRUE(compact_at.has_value()) << compact_at.error().display();
  expect_same_model(*dense_at, *compact_at, 1e-8);

  // The searches: each stops where its Newton step and gradient fall under
  // the outer tolerance, so their end points differ by what that leaves, a
  // few 1e-6 in ρ where V is flat; V at the end agrees far closer.
  auto dense = fit_family(family, *built, kRows, y, std::nullopt);
  auto compact = fit_family(family, rows_free, kRows, y, std::nullopt);
  ASSERT_TRUE(dense.has_value()) << dense.error().display();
  ASSERT_TRUE(compact.has_value()) << compact.error().display();
  EXPECT_TRUE(compact->converged);
  EXPECT_NEAR(compact->reml_value, dense->reml_value, 1e-9 * std::fabs(dense->reml_value));
  EXPECT_NEAR(compact->edf_total, dense->edf_total, 1e-4 * dense->edf_total);
}

TEST(CompactOnlyFit, EveryPlainFamilyFitsWithoutTheDenseRows) {
  const struct {
    const char* name;
    std::vector<design::TermSpec> terms;
  } designs[] = {
      {"three cr", {testing::cr_term(0, 8), testing::cr_term(1, 6), testing::cr_term(2, 5)}},
      {"cr + te", {testing::cr_term(2, 6), testing::te_term(0, 1, 4, 5)}},
      {"cr_stable", {testing::cr_stable_term(0, 9)}},
  };
  for (const auto& d : designs) {
    SCOPED_TRACE(d.name);
    check_family(family::gaussian_identity(), "gaussian", d.terms);
    check_family(family::poisson_log(), "poisson", d.terms);
    check_family(family::bernoulli_logit(), "bernoulli", d.terms);
    check_family(family::gamma_log(), "gamma", d.terms);
    check_family(family::inverse_gaussian_log(), "inverse_gaussian", d.terms);
  }
}

// An inner fit that accepts no step keeps the factor of X'WX + S_λ at the
// prior weights, formed from whichever rows the design has.
TEST(CompactOnlyFit, AFitWithoutAnAcceptedStepFactorsFromTheCompactForm) {
  const Matrix x = covariates();
  const Vector y = response(x, "poisson");
  const std::vector<design::TermSpec> terms{testing::cr_term(0, 8), testing::cr_term(1, 6)};
  auto built = design::build_additive_design(x, terms);
  ASSERT_TRUE(built.has_value());
  const ModelDesign rows_free =
      compact_only([&](design::FitRows fit) { return design::build_additive_design(x, terms, fit); });
  const Vector rho(built->penalties.size(), 1.0);
  auto dense_problem = make_fit_problem(family::poisson_log(), *built, y, std::nullopt);
  auto compact_problem = make_fit_problem(family::poisson_log(), rows_free, y, std::nullopt);
  dense_problem.settings.max_iter = 0;
  compact_problem.settings.max_iter = 0;
  auto dense = inner::fit_at(dense_problem, linalg::VectorView(rho));
  auto compact = inner::fit_at(compact_problem, linalg::VectorView(rho));
  ASSERT_TRUE(dense.has_value()) << dense.error().display();
  ASSERT_TRUE(compact.has_value()) << compact.error().display();
  // Both factor the same X'X + S_λ, whose products agree to some 1e-13
  // relative (compact_test); the factor's entries then agree to that times
  // the system's modest condition.
  ASSERT_EQ(compact->factor.data.size(), dense->factor.data.size());
  for (std::size_t k = 0; k < dense->factor.data.size(); ++k)
    EXPECT_NEAR(compact->factor.data[k], dense->factor.data[k], 1e-9 * std::fabs(dense->factor(0, 0)));
}

// A Fisher-scoring fit on the compact form keeps no W, z or candidate
// vectors: its record still holds η = X·β and μ = g⁻¹(η) of its final
// state, also where no step length is accepted and the state's η, which
// the trials wrote over, is formed again. A warm start at an intercept of
// −20 (μ ≈ 2e-9) sends the first step far past the optimum, and one
// halving does not bring it back. The system a converged fit formed at its
// final state, which it hands to the fits that start from it, is the one
// formed afresh there, bit for bit; a fit left where it started hands over
// none, since its last pass was a rejected trial's.
TEST(CompactOnlyFit, TheRecordHoldsTheFinalStateWithoutWorkingVectors) {
  const Matrix x = covariates();
  const Vector y = response(x, "poisson");
  const std::vector<design::TermSpec> terms{testing::cr_term(0, 8), testing::cr_term(1, 6)};
  const ModelDesign rows_free =
      compact_only([&](design::FitRows fit) { return design::build_additive_design(x, terms, fit); });
  const Vector rho(rows_free.penalties.size(), 1.0);
  auto problem = make_fit_problem(family::poisson_log(), rows_free, y, std::nullopt);
  Vector far(design::column_count(rows_free), 0.0);
  far[0] = -20.0;
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "no step accepted" : "converged");
    problem.settings.max_halvings = stuck ? 1 : inner::kPirlsInnerSettings.max_halvings;
    inner::FitWorkspace work;
    if (stuck) work.warm = inner::WarmStart{.beta = linalg::VectorView(far)};
    auto fit = inner::fit_at(problem, linalg::VectorView(rho), work);
    ASSERT_TRUE(fit.has_value()) << fit.error().display();
    EXPECT_EQ(fit->converged, !stuck);
    if (stuck) {
      EXPECT_EQ(fit->beta, far);
    }
    EXPECT_TRUE(fit->working_weights.empty() && fit->working_response.empty());
    design::CompactWorkspace ws;
    Vector eta;
    design::compact_linear_predictor(*rows_free.compact, fit->beta, eta, ws);
    EXPECT_EQ(fit->eta, eta);
    for (std::size_t i = 0; i < eta.size(); ++i) ASSERT_EQ(fit->mu[i], std::exp(eta[i])) << i;
    if (stuck) {
      EXPECT_TRUE(fit->end_xtwx.data.empty() && fit->end_xtwz.empty());
      continue;
    }
    Vector w(kRows), z(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      w[i] = family::working_weight(problem.family, 1.0, fit->mu[i]);
      z[i] = family::working_response(problem.family, y[i], fit->mu[i], fit->eta[i]);
    }
    Matrix xtwx;
    Vector xtwz;
    design::compact_cross_products(*rows_free.compact, w, linalg::VectorView(z), xtwx, &xtwz, ws);
    EXPECT_EQ(fit->end_xtwx.data, xtwx.data);
    EXPECT_EQ(fit->end_xtwz, xtwz);
  }
}

// A re-weighted fit whose W is read off y keeps W and z on the compact form
// too, while its candidates' passes form the next system: the record of a
// fit stopped after k iterations holds W and z at the state of the fit
// stopped after k − 1 (the system it solved last), W = (ν + 1)/(νσ² + r²)
// and z = y for the identity link; a converged fit hands over the system
// at its final state, the one formed afresh there, bit for bit.
TEST(CompactOnlyFit, AResponseWeightedFitKeepsTheSystemItSolvedLast) {
  const Matrix x = covariates();
  Vector y = response(x, "tdist");
  for (std::size_t i = 0; i < kRows; i += 101) y[i] += 6.0;  // outliers, whose weights the fit shrinks
  const std::vector<design::TermSpec> terms{testing::cr_term(0, 8), testing::cr_term(1, 6)};
  const ModelDesign rows_free =
      compact_only([&](design::FitRows fit) { return design::build_additive_design(x, terms, fit); });
  const Vector rho(rows_free.penalties.size(), 1.0);
  const family::TDist t = family::tdist_identity(4.0, 0.05);
  auto problem = make_fit_problem(t, rows_free, y, std::nullopt);
  auto converged = inner::fit_at(problem, linalg::VectorView(rho));
  ASSERT_TRUE(converged.has_value()) << converged.error().display();
  ASSERT_TRUE(converged->converged);
  ASSERT_GE(converged->iterations, 3u);
  for (std::uint64_t k = 1; k <= converged->iterations; ++k) {
    SCOPED_TRACE(k);
    problem.settings.max_iter = k - 1;
    auto before = inner::fit_at(problem, linalg::VectorView(rho));
    problem.settings.max_iter = k;
    auto fit = inner::fit_at(problem, linalg::VectorView(rho));
    ASSERT_TRUE(before.has_value() && fit.has_value());
    ASSERT_EQ(fit->working_weights.size(), kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      const double r = y[i] - before->mu[i];
      const double w = (t.nu + 1.0) / (t.nu * t.sigma2 + r * r);
      // A quotient of sums of two terms: a few roundings; z = (y − μ) + η
      // rounds against |y| + |η|.
      ASSERT_NEAR(fit->working_weights[i], w, 4e-16 * w) << i;
      ASSERT_NEAR(fit->working_response[i], y[i], 4e-16 * (std::fabs(y[i]) + std::fabs(before->eta[i]))) << i;
    }
  }
  Vector w(kRows), z(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    const auto [wi, zi] = std::pair{t.response_working_weight(1.0, y[i], converged->mu[i]),
                                    family::working_response(t, y[i], converged->mu[i], converged->eta[i])};
    w[i] = wi;
    z[i] = zi;
  }
  Matrix xtwx;
  Vector xtwz;
  design::CompactWorkspace ws;
  design::compact_cross_products(*rows_free.compact, w, linalg::VectorView(z), xtwx, &xtwz, ws);
  EXPECT_EQ(converged->end_xtwx.data, xtwx.data);
  EXPECT_EQ(converged->end_xtwz, xtwz);
}

// The shape families' criterion reads X through the same products: the
// joint search over ρ and the shape ends within its stopping rule.
template <class Fit>
void check_shape_family(const std::string& name, Fit&& fit) {
  SCOPED_TRACE(name);
  const Matrix x = covariates();
  const Vector y = response(x, name);
  auto built = design::build_single_cr_design(x.view(), 10);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  auto dense = fit(*built, y);
  auto compact =
      fit(compact_only([&](design::FitRows rows) { return design::build_single_cr_design(x.view(), 10, rows); }), y);
  ASSERT_TRUE(dense.has_value()) << dense.error().display();
  ASSERT_TRUE(compact.has_value()) << compact.error().display();
  EXPECT_TRUE(compact->converged);
  EXPECT_NEAR(compact->reml_value, dense->reml_value, 1e-9 * std::fabs(dense->reml_value));
  EXPECT_NEAR(compact->edf_total, dense->edf_total, 1e-4 * dense->edf_total);
}

TEST(CompactOnlyFit, EveryShapeOrderedAndQuantileFitWithoutTheDenseRows) {
  const auto shape_fit = [](const auto& family) {
    return [family](ModelDesign d, const Vector& y) { return fit_shape_aware(family, std::move(d), kRows, y, std::nullopt); };
  };
  check_shape_family("negbin", shape_fit(family::negbin_log(2.0)));
  check_shape_family("tdist", shape_fit(family::tdist_identity(5.0, 1.0)));
  check_shape_family("tweedie", shape_fit(family::tweedie_log(1.5, 1.0)));
  check_shape_family("ocat", [](ModelDesign d, const Vector& y) {
    return fit_ocat(family::ocat_new(Vector(2, 0.0), 4), std::move(d), kRows, y, std::nullopt);
  });
  check_shape_family("quantile", [](ModelDesign d, const Vector& y) {
    return fit_elf(0.3, 0.0, 0.0, std::move(d), kRows, y, std::nullopt);
  });
}

}  // namespace
}  // namespace kavri::fit
