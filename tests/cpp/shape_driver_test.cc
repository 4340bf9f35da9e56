// The drivers of the shape-managed, quantile and ordered categorical
// families: the warm start and automatic scale of the quantile fit, the
// work a fit does per evaluation, the covariance each driver stores against
// a refit at the chosen point, and the Tweedie search at its bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <numbers>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "family/elf.h"
#include "family/gaussian.h"
#include "family/negbin.h"
#include "family/ocat.h"
#include "family/tdist.h"
#include "family/tweedie.h"
#include "design/single_design.h"
#include "design/stable_form.h"
#include "fit/ocat_driver.h"
#include "fit/quantile.h"
#include "fit/shape_driver.h"
#include "inner/fit_at.h"
#include "linalg/cholesky.h"
#include "linalg/vector_pool.h"
#include "outer/newton.h"
#include "score/envelope.h"
#include "score/shape_aware.h"
#include "inner_fixture.h"
#include "search_bounds.h"
#include "shape_draws.h"
#include "test_util.h"

namespace kavri::fit {
namespace {

using linalg::Matrix;
using linalg::Vector;

// ---------------------------------------------------------------------------
// Quantile warm start and scale.

TEST(ElfWarmStart, QuantileIndexRoundsHalfAwayAndStaysInRange) {
  struct Case {
    std::uint64_t n;
    double tau;
    std::uint64_t index;
  };
  const Case cases[] = {
      {5, 0.5, 2},   {4, 0.5, 2},    // 1.5 rounds up: the upper middle value
      {10, 0.95, 9}, {10, 0.05, 0},  // 8.55 and 0.45
      {1, 0.9, 0},   {1, 0.1, 0},
      {7, std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(elf_quantile_index(c.n, c.tau), c.index) << c.n << " " << c.tau;
}

// σ = s·τ(1 − τ)/φ(Φ⁻¹(τ)) and λ = s·φ(Φ⁻¹(τ)): φ(0) = 1/√(2π) and
// φ(Φ⁻¹(0.1)) = φ(1.2815515655446004) = 0.17549833193248685; the normal
// quantile is good to 1.15e-9 relative.
TEST(ElfWarmStart, DefaultSigmaAndWidthValues) {
  constexpr double kPhi0 = 0.3989422804014327, kPhi10 = 0.17549833193248685;
  EXPECT_NEAR(elf_default_sigma(1.0, 5.0, 0.5), 0.25 / kPhi0, 1e-15);
  EXPECT_NEAR(elf_default_sigma(3.0, 5.0, 0.5), 0.75 / kPhi0, 1e-15);
  EXPECT_NEAR(elf_default_sigma(0.0, 5.0, 0.5), 5e-6 * 0.25 / kPhi0, 1e-20);  // the floor, 1e-6 of the spread
  EXPECT_NEAR(elf_default_sigma(std::numeric_limits<double>::quiet_NaN(), 5.0, 0.5), 5e-6 * 0.25 / kPhi0, 1e-20);
  EXPECT_NEAR(elf_default_sigma(1.0, 5.0, 0.1), 0.09 / kPhi10, 1e-9);
  EXPECT_NEAR(elf_default_sigma(1.0, 5.0, 0.1), elf_default_sigma(1.0, 5.0, 0.9), 1e-12);  // symmetric in τ
  EXPECT_NEAR(elf_default_width(1.0, 5.0, 0.5), kPhi0, 1e-15);
  EXPECT_NEAR(elf_default_width(2.0, 5.0, 0.1), 2.0 * kPhi10, 1e-9);
  EXPECT_NEAR(elf_default_width(0.0, 5.0, 0.5), 5e-6 * kPhi0, 1e-20);
}

// The warm start solves (X'X + S_0 + dI)·β = X'(y + q·1), q the τ-quantile
// of the ridge fit's residuals: checked by forming the residuals, their
// quantile and the system here.
TEST(ElfWarmStart, SolvesTheShiftedRidgeSystem) {
  const std::size_t n = 30;
  const design::ModelDesign d = testing::cr_design(n, 5);
  const Vector x = testing::covariate(n);
  Vector y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = testing::true_eta(x[i]) + 0.3 * std::sin(17.0 * x[i]);
  const double tau = 0.25;
  auto warm = elf_warm_start(d.model_matrix, y, d.penalties, tau);
  ASSERT_TRUE(warm.has_value());

  const std::size_t p = d.model_matrix.cols;
  Matrix a = testing::naive_product(testing::transpose(d.model_matrix), d.model_matrix);
  double largest = 1.0;
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) a(i, j) += d.penalties[0](i, j);
    largest = std::max(largest, std::fabs(a(i, i)));
  }
  for (std::size_t i = 0; i < p; ++i) a(i, i) += 1e-7 * largest;
  Vector xty(p, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) xty[j] += d.model_matrix(i, j) * y[i];
  const Vector beta0 = testing::gauss_solve(a, xty);
  Vector r(n);
  for (std::size_t i = 0; i < n; ++i) {
    double fitted = 0.0;
    for (std::size_t j = 0; j < p; ++j) fitted += d.model_matrix(i, j) * beta0[j];
    r[i] = y[i] - fitted;
  }
  Vector sorted = r;
  std::sort(sorted.begin(), sorted.end());
  // The scaled median absolute deviation: 30 values, so medians of the
  // middle two.
  const double centre = 0.5 * (sorted[14] + sorted[15]);
  Vector deviations(n);
  for (std::size_t i = 0; i < n; ++i) deviations[i] = std::fabs(r[i] - centre);
  std::sort(deviations.begin(), deviations.end());
  EXPECT_NEAR(warm->residual_scale, 1.482602218505602 * 0.5 * (deviations[14] + deviations[15]),
              1e-12 * deviations[15]);
  const double q = sorted[7];  // (30 − 1)·0.25 = 7.25
  Vector shifted = xty;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) shifted[j] += d.model_matrix(i, j) * q;
  testing::expect_vector_near(warm->beta, testing::gauss_solve(a, shifted), 1e-9);
}

TEST(ElfWarmStart, Errors) {
  const design::ModelDesign d = testing::cr_design(12, 4);
  const Matrix empty(0, d.model_matrix.cols);
  auto none = elf_warm_start(empty, linalg::VectorView(nullptr, 0), d.penalties, 0.5);
  ASSERT_FALSE(none.has_value());
  testing::expect_invalid_parameter(none.error(), "ELF warm start needs at least one row");

  // A penalty that makes the system indefinite: the factorisation rejects it.
  std::vector<Matrix> negative = d.penalties;
  for (std::size_t i = 0; i < negative[0].rows; ++i) negative[0](i, i) -= 1e6;
  const Vector y(12, 1.0);
  auto singular = elf_warm_start(d.model_matrix, y, negative, 0.5);
  ASSERT_FALSE(singular.has_value());
  ASSERT_TRUE(singular.error().is<SingularSystem>());
  EXPECT_EQ(singular.error().message().rfind("ELF warm-start Cholesky: Computational failure in LAPACK subroutine", 0),
            0u)
      << singular.error().message();
}

// ---------------------------------------------------------------------------
// Fits through the drivers.

// Every fit: one refit per trial judged by its value alone; an evaluation
// makes `per_evaluation` refits, but an evaluation at a trial that passed
// takes that trial's refit as its base, one refit fewer; the first, at the
// start, refits. The shape driver's final fit is the search's refit at its
// end point. Before the search, a log link's ρ start takes one pilot fit of
// the Poisson family (the identity link's reads y alone). So inner fits =
// E·(per_evaluation − 1) + values + pilots + 1.
template <class Fit>
void expect_inner_fits(const char* name, std::uint64_t per_evaluation, std::uint64_t pilots, Fit&& fit) {
  SCOPED_TRACE(name);
  inner::FitCounters counters;
  auto model = fit(&counters);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_GT(counters.evaluations, 0u);
  EXPECT_EQ(counters.inner_fits, counters.evaluations * (per_evaluation - 1) + counters.values + pilots + 1);
  // Every evaluation after the first follows a trial that passed.
  EXPECT_GE(counters.values + 1, counters.evaluations);
}

TEST(ShapeDrivers, InnerFitsPerEvaluation) {
  const std::size_t n = 120;
  const Vector x = testing::covariate(n);
  const Matrix column = testing::column_of(x);
  auto design = [&] { return testing::cr_design(n, 6); };
  const Vector nb = testing::negbin_draws(x, 3), td = testing::tdist_draws(x, 4),
               tw = testing::tweedie_draws(x, 1.5, 1.0, 5), oc = testing::ocat_draws(x, 3, 6);
  // The exact Hessian from the base refit alone: one refit.
  expect_inner_fits("negbin", 1, 1, [&](inner::FitCounters* c) {
    return fit_shape_aware(family::negbin_log(2.0), design(), n, nb, std::nullopt, c);
  });
  expect_inner_fits("tdist", 1, 0, [&](inner::FitCounters* c) {
    return fit_shape_aware(family::tdist_identity(5.0, 1.0), design(), n, td, std::nullopt, c);
  });
  expect_inner_fits("tweedie", 1, 1, [&](inner::FitCounters* c) {
    return fit_shape_aware(family::tweedie_log(1.5, 1.0), design(), n, tw, std::nullopt, c);
  });
  // The ordered categories likewise, except that the search ends on an
  // evaluated point whose refit is the final fit: the first evaluation's
  // refit and one per trial.
  inner::FitCounters ocat;
  auto ordered = fit_ocat(family::ocat_new(Vector{0.0}, 3), column, oc, std::nullopt, "cr", 6, &ocat);
  ASSERT_TRUE(ordered.has_value()) << ordered.error().message();
  EXPECT_GT(ocat.evaluations, 1u);
  EXPECT_GE(ocat.values, ocat.evaluations - 1);
  EXPECT_EQ(ocat.inner_fits, ocat.values + 1);
  // The quantile evaluation differentiates its one fit exactly, and every
  // fit after the first is a trial's: the evaluation at a trial that passed
  // and the final fit take the fit made there.
  inner::FitCounters elf;
  auto model = fit_elf(0.5, 0.0, 0.0, design(), n, td, std::nullopt, &elf);
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_GT(elf.evaluations, 1u);
  EXPECT_GE(elf.values, elf.evaluations - 1);
  EXPECT_EQ(elf.inner_fits, elf.values + 1);
}

// Judging a trial by its value alone gives the search path of full
// evaluations, bit for bit: the value is the same refit's. A search whose
// refits start from its last evaluation's refit hands each trial's refit to
// the evaluation there, so every evaluation carries, bit for bit, the value
// its trial was judged by; before any evaluation a refit starts where
// `shape_outer_eval` starts it.
TEST(ShapeDrivers, TrialsJudgedByTheirValueTakeTheSamePath) {
  const std::size_t n = 200;
  const Vector x = testing::covariate(n);
  const design::ModelDesign d = testing::cr_design(n, 6);
  const Vector y = testing::tweedie_draws(x, 1.4, 1.3, 17);
  const score::ShapeProblem<family::Tweedie> problem =
      make_shape_problem(family::tweedie_log(1.5, 1.0), d, y, std::nullopt);
  auto evaluate = [&](const Vector& v) { return score::shape_outer_eval(problem, v); };
  const Vector start{0.0, 0.0, 0.0};
  auto full = outer::outer_newton_minimize(start, evaluate, static_cast<double>(n));
  auto cheap = outer::outer_newton_minimize(
      start, evaluate, [&](const Vector& v) { return score::shape_value(problem, linalg::VectorView(v)); },
      static_cast<double>(n));
  ASSERT_TRUE(full.has_value() && cheap.has_value());
  EXPECT_EQ(full->rho, cheap->rho);
  EXPECT_EQ(full->value, cheap->value);
  EXPECT_EQ(full->iterations, cheap->iterations);
  EXPECT_EQ(full->converged, cheap->converged);

  score::ShapeSearch search(problem);
  std::vector<std::pair<Vector, double>> trials;
  std::size_t evaluated_trials = 0;
  auto warm = outer::outer_newton_minimize(
      start,
      [&](const Vector& v) {
        auto eval = search.evaluate(v);
        if (eval && !trials.empty() && trials.back().first == v) {
          EXPECT_EQ(eval->value, trials.back().second);
          ++evaluated_trials;
        }
        return eval;
      },
      [&](const Vector& v) {
        auto value = search.value_at(v);
        if (value) {
          // The warm refit against one from the family's start: both stop
          // once an iteration changes D by less than 1e-9 relative, and V
          // is stationary in β, so they differ by far less than that.
          auto cold = score::shape_value(problem, linalg::VectorView(v));
          EXPECT_TRUE(cold.has_value());
          if (cold) {
            EXPECT_NEAR(*value, *cold, 1e-9 * std::fabs(*cold));
          }
          trials.emplace_back(v, *value);
        }
        return value;
      },
      static_cast<double>(n));
  ASSERT_TRUE(warm.has_value());
  EXPECT_GT(evaluated_trials, 0u);
  EXPECT_TRUE(warm->converged);
  // The same optimum within the search's stopping rule: it may stop once a
  // step changes V by less than 1e-11·(1 + n), a few steps from the
  // optimum, so V agrees to a few times that and the point to about
  // √(2·ΔV/h) along the flattest direction, h ≥ 0.1 here: 1e-4.
  EXPECT_NEAR(warm->value, full->value, 1e-10 * (1.0 + static_cast<double>(n)));
  testing::expect_vector_near(warm->rho, full->rho, 1e-4);

  const Vector at{0.3, 0.1, -0.2};
  score::ShapeSearch fresh(problem);
  auto value = fresh.value_at(at);
  auto from_trial = fresh.evaluate(at);
  auto afresh = score::shape_outer_eval(problem, at);
  ASSERT_TRUE(value.has_value() && from_trial.has_value() && afresh.has_value());
  EXPECT_EQ(*value, afresh->value);
  EXPECT_EQ(from_trial->value, afresh->value);
  EXPECT_EQ(from_trial->gradient, afresh->gradient);
  EXPECT_EQ(from_trial->hessian.data, afresh->hessian.data);
  // The evaluation's refit is handed out at its point only.
  EXPECT_FALSE(fresh.take_base_at(start).has_value());
  auto base = fresh.take_base_at(at);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(shape_laml_value(problem, base->fit, base->family, at[0]), afresh->value);
}

// A search's pool hands out vectors holding whatever they last held. A
// refit and an evaluation that take theirs from a pool of NaN vectors of
// every size they ask for give, bit for bit, what they give without one:
// on the compact form, whose products write into the pool's storage, and
// with a row of prior weight 0, whose pieces the row pass skips.
template <class F>
void expect_pool_leaves_no_trace(const F& family, const Vector& y) {
  const std::size_t n = y.size();
  auto d = design::build_single_design(design::SingleDesign::Cr, testing::column_of(testing::covariate(n)), 6,
                                       design::FitRows::CompactOnly);
  ASSERT_TRUE(d.has_value());
  Vector w(n, 1.0);
  w[7] = 0.0;
  const score::ShapeProblem<F> problem = make_shape_problem(family, *d, y, linalg::VectorView(w));
  Vector theta{1.0};
  for (double v : family.theta_from_family()) theta.push_back(v);
  linalg::VectorPool pool;
  auto poison = [&] {
    for (std::size_t width = 1; width <= 4; ++width)
      for (int copy = 0; copy < 8; ++copy) pool.give(Vector(width * n, std::numeric_limits<double>::quiet_NaN()));
  };
  poison();
  auto plain = score::shape_refit_with(problem, linalg::VectorView(theta), score::detail::own_inner_fit<F>(nullptr));
  auto pooled =
      score::shape_refit_with(problem, linalg::VectorView(theta), score::detail::own_inner_fit<F>(nullptr, &pool));
  ASSERT_TRUE(plain.has_value() && pooled.has_value());
  EXPECT_EQ(plain->fit.beta, pooled->fit.beta);
  EXPECT_EQ(plain->fit.mu, pooled->fit.mu);
  EXPECT_EQ(plain->fit.deviance, pooled->fit.deviance);
  poison();
  auto alone = score::detail::own_fit_outer_eval_from(problem, theta, *plain, nullptr);
  auto shared = score::detail::own_fit_outer_eval_from(problem, theta, *plain, nullptr, &pool);
  ASSERT_TRUE(alone.has_value() && shared.has_value());
  EXPECT_EQ(alone->value, shared->value);
  EXPECT_EQ(alone->gradient, shared->gradient);
  EXPECT_EQ(alone->hessian.data, shared->hessian.data);
  EXPECT_EQ(score::shape_laml_value(problem, plain->fit, plain->family, theta[0]),
            score::shape_laml_value(problem, plain->fit, plain->family, theta[0], &pool));
}

TEST(ShapeDrivers, PooledVectorsLeaveNoTrace) {
  const std::size_t n = 150;
  const Vector x = testing::covariate(n);
  {
    SCOPED_TRACE("negbin");
    expect_pool_leaves_no_trace(family::negbin_log(2.0), testing::negbin_draws(x, 3));
  }
  {
    SCOPED_TRACE("tdist");
    expect_pool_leaves_no_trace(family::tdist_identity(5.0, 1.0), testing::tdist_draws(x, 4));
  }
  {
    SCOPED_TRACE("tweedie");
    expect_pool_leaves_no_trace(family::tweedie_log(1.5, 1.0), testing::tweedie_draws(x, 1.5, 1.0, 5));
  }
  {
    SCOPED_TRACE("ocat");
    expect_pool_leaves_no_trace(family::ocat_new(Vector{0.3, -0.2}, 4), testing::ocat_draws(x, 4, 6));
  }
}

// The stored covariance against H of a refit at the chosen point: H⁻¹ for
// the families whose weights carry their scale or that have none, φ·H⁻¹
// for the Tweedie dispersion. The scale is the family's own.
TEST(ShapeDrivers, CovarianceAndScaleAgainstARefitAtTheChosenPoint) {
  const std::size_t n = 150;
  const Vector x = testing::covariate(n);
  const Matrix column = testing::column_of(x);
  const design::ModelDesign d = testing::cr_design(n, 6);

  // The covariance is the inverse of X'·diag(W_F)·X + λS with the expected
  // information W_F at the refit's means, written out per family (`fisher`
  // of the family value and μ; none: the Newton fit's own factor). The
  // inverse by an independent elimination of a well-conditioned 6 × 6
  // system: 1e-9 relative to its largest entry.
  auto check = [&](const auto& start, const Vector& y, double expected_scale_of_shape0, bool dispersion,
                   const FittedGam& model, auto&& fisher) {
    using F = std::decay_t<decltype(start)>;
    const score::ShapeProblem<F> problem = make_shape_problem(start, d, y, std::nullopt);
    Vector theta{model.rho[0]};
    theta.insert(theta.end(), model.shape_params.begin(), model.shape_params.end());
    auto refit = score::shape_refit(problem, theta);
    ASSERT_TRUE(refit.has_value());
    Matrix expected = linalg::inverse_from_cholesky(refit->fit.factor);
    if constexpr (!std::is_same_v<std::decay_t<decltype(fisher)>, std::nullptr_t>) {
      Vector wf(n);
      for (std::size_t i = 0; i < n; ++i) wf[i] = fisher(refit->family, refit->fit.mu[i]);
      Matrix s = d.penalties[0];
      for (double& v : s.data) v *= std::exp(model.rho[0]);
      expected = testing::gauss_inverse(testing::naive_penalized_hessian(d.model_matrix, wf, s));
    }
    const double factor = dispersion ? model.scale : 1.0;
    for (double& v : expected.data) v *= factor;
    testing::expect_matrix_near(model.vcov, expected, 1e-9 * testing::max_abs(expected));
    EXPECT_EQ(model.scale, expected_scale_of_shape0);
    // The model's β is the search's refit, started from a neighbouring
    // refit; this one starts from the family's start. Each stops once a
    // step changes D by less than 1e-9 relative, which these fits reach
    // with steps below 1e-7 in β (their refits differ by a few 1e-9).
    testing::expect_vector_near(model.beta, refit->fit.beta, 1e-7);
  };

  const Vector nb = testing::negbin_draws(x, 7);
  auto negbin = fit_shape_aware(family::negbin_log(2.0), testing::cr_design(n, 6), n, nb, std::nullopt);
  ASSERT_TRUE(negbin.has_value());
  check(family::negbin_log(2.0), nb, std::exp(negbin->shape_params[0]), false, *negbin,
        [](const family::NegBin& f, double mu) { return mu * f.theta / (f.theta + mu); });

  const Vector td = testing::tdist_draws(x, 8);
  auto tdist = fit_shape_aware(family::tdist_identity(5.0, 1.0), testing::cr_design(n, 6), n, td, std::nullopt);
  ASSERT_TRUE(tdist.has_value());
  check(family::tdist_identity(5.0, 1.0), td, std::exp(tdist->shape_params[0]), false, *tdist,
        [](const family::TDist& f, double) { return (f.nu + 1.0) / ((f.nu + 3.0) * f.sigma2); });

  const Vector tw = testing::tweedie_draws(x, 1.5, 1.0, 9);
  auto tweedie = fit_shape_aware(family::tweedie_log(1.5, 1.0), testing::cr_design(n, 6), n, tw, std::nullopt);
  ASSERT_TRUE(tweedie.has_value());
  check(family::tweedie_log(1.5, 1.0), tw, std::max(std::exp(tweedie->shape_params[0]), 1e-6), true, *tweedie,
        [](const family::Tweedie& f, double mu) { return std::pow(mu, 2.0 - f.p); });

  const Vector oc = testing::ocat_draws(x, 4, 10);
  auto ocat = fit_ocat(family::ocat_new(Vector{0.0, 0.0}, 4), column, oc, std::nullopt, "cr", 6);
  ASSERT_TRUE(ocat.has_value());
  EXPECT_EQ(ocat->shape_params.size(), 2u);
  check(family::ocat_identity(4), oc, 1.0, false, *ocat, nullptr);
}

// The quantile fit's covariance is H⁻¹ of its final fit, its scale σ.
TEST(ShapeDrivers, QuantileCovarianceIsTheInverseOfTheFinalSystem) {
  const std::size_t n = 150;
  const Vector x = testing::covariate(n);
  const Vector y = testing::tdist_draws(x, 11);
  // The fit runs in the design's stable coordinates, and maps its
  // covariance back from them.
  design::ModelDesign d = testing::cr_design(n, 6);
  auto form = design::to_stable_form(d);
  ASSERT_TRUE(form.has_value());
  auto model = fit_elf(0.3, 0.2, 0.0, testing::cr_design(n, 6), n, y, std::nullopt);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->scale, 0.2);
  EXPECT_TRUE(model->shape_params.empty());

  auto warm = elf_warm_start(d.model_matrix, y, d.penalties, 0.3);
  ASSERT_TRUE(warm.has_value());
  inner::ElfProblem<family::Elf> problem{.fit = make_fit_problem(family::elf_identity(0.3, 0.2, 0.2), d, y, std::nullopt),
                                  .beta_warm = linalg::VectorView(warm->beta)};
  problem.fit.settings = inner::kElfInnerSettings;
  auto refit = inner::fit_at(problem, linalg::VectorView(model->rho));
  ASSERT_TRUE(refit.has_value());
  linalg::Matrix expected = scaled_covariance(refit->factor, 1.0);
  design::to_design_covariance(*form, expected);
  testing::expect_matrix_near(model->vcov, expected, 0.0);
}

// Where the Tweedie power is clamped the criterion is flat in it; the
// search still leaves the bound when the data ask for an interior power,
// and stops on it, converged, when they ask for one beyond it. The search
// starts at p = 1.018 (clamped to 1.05), deeper than a driver would.
TEST(ShapeDrivers, TweedieSearchFromAClampedPower) {
  const std::size_t n = 2000;
  const Vector x = testing::covariate(n);
  const design::ModelDesign d = testing::cr_design(n, 8);
  for (double power : {1.5, 1.02}) {
    SCOPED_TRACE(power);
    const Vector y = testing::tweedie_draws(x, power, 1.0, 21);
    const score::ShapeProblem<family::Tweedie> problem =
        make_shape_problem(family::tweedie_log(1.5, 1.0), d, y, std::nullopt);
    auto state = outer::outer_newton_minimize(
        Vector{0.0, 0.0, -4.0}, [&](const Vector& v) { return score::shape_outer_eval(problem, v); },
        static_cast<double>(n));
    ASSERT_TRUE(state.has_value());
    const double fitted = score::family_at(problem.fit.family, linalg::VectorView(state->rho)).p;
    if (power == 1.5) {
      EXPECT_LE(std::fabs(fitted - 1.5), 0.06);
    } else {
      EXPECT_EQ(fitted, family::kTweedieMinPower);
      EXPECT_TRUE(state->converged);
    }
  }
}

// A start deep in the clamped range begins the search on its edge.
TEST(ShapeDrivers, TweedieStartMovesInsideTheClamps) {
  const Vector v = shape_search_start(family::tweedie_log(1.0000001, 1e-9));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(v[1], std::log(1e-6));
  EXPECT_NEAR(v[2], -std::log(19.0), 1e-12);
  const Vector inside = shape_search_start(family::tdist_identity(5.0, 1.0));
  EXPECT_EQ(inside, (Vector{0.0, 0.0, std::log(3.0)}));
}

// A scale read off the data about given means: the moment θ of negative
// binomial draws (θ = 3), the robust σ² of t draws, 1.4826·MAD of 0.3·t_4
// squared (the upper quartile of t_4 is 2s/√(1 − s²) with s = 2cos(4π/9),
// the root in (0, 1) of s³ − 3s + 1, from its closed-form distribution
// function), and the Pearson φ of Tweedie draws (φ = 1), each at the true
// means, within five standard deviations of its spread at 40000 rows (by
// simulation: 0.06, 0.0013 and 0.0094). Integer weights count as repeated
// rows in the moments (the same sums in another order, 1e-12 relative);
// the robust scale reads a weight only as whether its row counts, as the
// data's own does.
TEST(ShapeDrivers, ScaleStartsAboutGivenMeans) {
  const std::size_t n = 40000;
  const Vector x = testing::covariate(n);
  const Vector ones(n, 1.0);
  Vector log_mu(n), identity_mu(n), tweedie_mu(n);
  for (std::size_t i = 0; i < n; ++i) {
    identity_mu[i] = testing::true_eta(x[i]);
    log_mu[i] = std::exp(identity_mu[i]);
    tweedie_mu[i] = std::exp(0.3 + 0.6 * std::sin(3.0 * x[i]));
  }
  const Vector nb = testing::negbin_draws(x, 21), td = testing::tdist_draws(x, 22),
               tw = testing::tweedie_draws(x, 1.5, 1.0, 23);
  const family::NegBin negbin = family::negbin_log(2.0);
  const family::TDist tdist = family::tdist_identity(5.0, 1.0);
  const family::Tweedie tweedie = family::tweedie_log(1.5, 7.0);
  EXPECT_NEAR(negbin.with_scale_from_means(nb, ones, log_mu).theta, 3.0, 0.3);
  const double s = 2.0 * std::cos(4.0 * std::numbers::pi / 9.0);
  const double sigma = 0.3 * family::kMadToStandardDeviation * (2.0 * s / std::sqrt(1.0 - s * s));
  EXPECT_NEAR(tdist.with_scale_from_means(td, ones, identity_mu).sigma2, sigma * sigma, 0.0067);
  EXPECT_NEAR(tweedie.with_scale_from_means(tw, ones, tweedie_mu).phi, 1.0, 0.05);

  const std::size_t m = 300;
  Vector w(m);
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < m; ++i) {
    w[i] = static_cast<double>(i % 3);
    for (std::size_t r = 0; r < i % 3; ++r) rows.push_back(i);
  }
  auto first = [&](const Vector& v) { return Vector(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m)); };
  auto repeated = [&](const Vector& v) {
    Vector out;
    for (std::size_t i : rows) out.push_back(v[i]);
    return out;
  };
  const Vector unit(rows.size(), 1.0);
  auto expect_same = [](double weighted, double replicated, const char* what) {
    EXPECT_NEAR(weighted, replicated, 1e-12 * std::fabs(replicated)) << what;
  };
  expect_same(negbin.with_scale_from_means(first(nb), w, first(log_mu)).theta,
              negbin.with_scale_from_means(repeated(nb), unit, repeated(log_mu)).theta, "negbin");
  expect_same(tweedie.with_scale_from_means(first(tw), w, first(tweedie_mu)).phi,
              tweedie.with_scale_from_means(repeated(tw), unit, repeated(tweedie_mu)).phi, "tweedie");
}

// ρ followed by the shape coordinates of a fitted model.
Vector theta_of(const FittedGam& f) {
  Vector theta{f.rho[0]};
  theta.insert(theta.end(), f.shape_params.begin(), f.shape_params.end());
  return theta;
}

// The fit ends where the search from `own_start` over the shape criterion
// itself ends, within what the stopping rules leave.
template <class Problem>
void expect_end_of_search_from(const Problem& problem, const Vector& own_start, const FittedGam& fitted,
                               std::size_t n) {
  auto own = outer::outer_newton_minimize(
      own_start, [&](const Vector& v) { return score::shape_outer_eval(problem, v); },
      [&](const Vector& v) { return score::shape_value(problem, linalg::VectorView(v)); }, static_cast<double>(n));
  ASSERT_TRUE(own.has_value());
  auto at = score::shape_outer_eval(problem, own->rho);
  ASSERT_TRUE(at.has_value());
  testing::expect_end_points_within_stopping_rules(*at, static_cast<double>(n), theta_of(fitted), fitted.reml_value,
                                                   own->rho, own->value, 1e-12 * std::fabs(own->value));
}

// A scale read off the data, about a pilot fit's means, is only where the
// search starts: the fit reaches the optimum of the search from the given
// scale, within what the stopping rules leave of both.
TEST(ShapeDrivers, ScaleFromTheDataReachesTheSameOptimum) {
  const std::size_t n = 400;
  const Vector x = testing::covariate(n);
  auto check = [&](const auto& start, const Vector& y, StartScale read = StartScale::FromData) {
    using F = std::decay_t<decltype(start)>;
    inner::FitCounters pilot_counters, given_counters;
    auto from_data = fit_shape_aware(start, testing::cr_design(n, 6), n, y, std::nullopt, &pilot_counters, read);
    auto given = fit_shape_aware(start, testing::cr_design(n, 6), n, y, std::nullopt, &given_counters);
    ASSERT_TRUE(from_data.has_value() && given.has_value());
    EXPECT_TRUE(from_data->converged && given->converged);
    const design::ModelDesign d = testing::cr_design(n, 6);
    const score::ShapeProblem<F> problem = make_shape_problem(start, d, y, std::nullopt);
    auto at = score::shape_outer_eval(problem, theta_of(*given));
    ASSERT_TRUE(at.has_value());
    testing::expect_end_points_within_stopping_rules(*at, static_cast<double>(n), theta_of(*from_data),
                                                     from_data->reml_value, theta_of(*given), given->reml_value,
                                                     1e-12 * std::fabs(given->reml_value));
  };
  {
    SCOPED_TRACE("negbin");
    check(family::negbin_log(2.0), testing::negbin_draws(x, 31));
  }
  {
    SCOPED_TRACE("tdist");
    check(family::tdist_identity(5.0, 1.0), testing::tdist_draws(x, 32), StartScale::FromData);
    check(family::tdist_identity(5.0, 1.0), testing::tdist_draws(x, 32), StartScale::ScaleAndShapeFromData);
  }
  {
    SCOPED_TRACE("tweedie");
    check(family::tweedie_log(1.5, 1.0), testing::tweedie_draws(x, 1.5, 1.0, 33));
  }
}

// The Tweedie is fitted in the unit of its data's mean and mapped back: its
// V is the criterion of y itself at the fitted θ, evaluated directly in
// the units of y, whatever the unit (y × c for c = 1, 10, 1000; these
// draws hold zeros, whose point mass no unit moves). The two refits stop
// within the inner tolerance, 1e-9 of the deviance, apart.
TEST(ShapeDrivers, TweedieValueIsTheCriterionInTheUnitsOfY) {
  const std::size_t n = 800;
  const Vector x = testing::covariate(n);
  const Vector draws = testing::tweedie_draws(x, 1.5, 1.0, 5);
  ASSERT_GT(std::count(draws.begin(), draws.end(), 0.0), 0);
  for (double c : {1.0, 10.0, 1000.0}) {
    SCOPED_TRACE(c);
    Vector y = draws;
    for (double& v : y) v *= c;
    auto fitted = fit_shape_aware(family::tweedie_log(1.5, 1.0), testing::cr_design(n, 6), n, y, std::nullopt);
    ASSERT_TRUE(fitted.has_value()) << fitted.error().message();
    const design::ModelDesign d = testing::cr_design(n, 6);
    const auto problem = make_shape_problem(family::tweedie_log(1.5, 1.0), d, y, std::nullopt);
    const Result<double> direct = score::shape_value(problem, linalg::VectorView(theta_of(*fitted)));
    ASSERT_TRUE(direct.has_value());
    EXPECT_NEAR(fitted->reml_value, *direct, 1e-8 * std::fabs(*direct));
  }
}

// The t log likelihood of residuals r written out, and its gradient and
// Hessian in (ln σ², ln(ν − 2)) by central differences (h = 1e-3; the
// truncation, h²/6 of a third derivative of a few thousand over 20,000
// rows, moves a Newton step from them by about 1e-6, the rounding of the
// sum by 1e-8).
double t_loglik(const Vector& r, double nu, double sigma2) {
  double sum = 0.0;
  for (double e : r)
    sum += std::lgamma(0.5 * (nu + 1.0)) - std::lgamma(0.5 * nu) - 0.5 * std::log(nu * sigma2) -
           0.5 * (nu + 1.0) * std::log1p(e * e / (nu * sigma2));
  return sum;
}
struct LoglikDifferences {
  double gs, gg, hss, hsg, hgg;
};
LoglikDifferences t_loglik_differences(const Vector& r, const family::TDist& at_start) {
  const double h = 1e-3, s = std::log(at_start.sigma2), g = std::log(at_start.nu - 2.0);
  auto at = [&](double ds, double dg) { return t_loglik(r, 2.0 + std::exp(g + dg), std::exp(s + ds)); };
  const double mid = at(0.0, 0.0);
  return {.gs = (at(h, 0.0) - at(-h, 0.0)) / (2.0 * h),
          .gg = (at(0.0, h) - at(0.0, -h)) / (2.0 * h),
          .hss = (at(h, 0.0) - 2.0 * mid + at(-h, 0.0)) / (h * h),
          .hsg = (at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4.0 * h * h),
          .hgg = (at(0.0, h) - 2.0 * mid + at(0.0, -h)) / (h * h)};
}

// ν and σ² read off residuals are where their t likelihood over all the
// rows is largest, though the profile reads a sample of them: a Newton
// step of that likelihood, written out, from the start is shorter than
// the start's own stopping rule, where the sample's best point is 0.1 off
// in ln(ν − 2). The neighbours (ln(ν − 2) ± 0.05 … 0.5, σ² × 0.97 … 1.03)
// all lie below it, held to 0.1 of the likelihood. Draws of ν = 4, σ = 0.3
// about known means: the start within sampling error of them.
TEST(ShapeDrivers, TDistShapeStartMaximisesTheResidualsLikelihood) {
  const std::size_t n = 20000;
  static_assert(20000 > family::kShapeStartRows, "the profile reads a sample of the rows");
  const Vector x = testing::covariate(n);
  const Vector y = testing::tdist_draws(x, 24);
  Vector mu(n), r(n);
  for (std::size_t i = 0; i < n; ++i) mu[i] = testing::true_eta(x[i]), r[i] = y[i] - mu[i];
  const Vector ones(n, 1.0);
  const family::TDist start = family::tdist_identity(5.0, 1.0).with_shape_from_means(y, ones, mu);
  const double at_start = t_loglik(r, start.nu, start.sigma2);
  const double gap = std::log(start.nu - 2.0);
  for (double dg : {-0.5, -0.2, -0.05, 0.0, 0.05, 0.2, 0.5})
    for (double f : {0.97, 1.0, 1.03}) {
      if (dg == 0.0 && f == 1.0) continue;
      EXPECT_GE(at_start, t_loglik(r, 2.0 + std::exp(gap + dg), start.sigma2 * f) - 0.1) << dg << " " << f;
    }
  const LoglikDifferences d = t_loglik_differences(r, start);
  const double det = d.hss * d.hgg - d.hsg * d.hsg;
  ASSERT_LT(d.hss, 0.0);
  ASSERT_GT(det, 0.0);
  EXPECT_LE(std::fabs((d.hgg * d.gs - d.hsg * d.gg) / det), family::kShapeStartStepTolerance);
  EXPECT_LE(std::fabs((d.hss * d.gg - d.hsg * d.gs) / det), family::kShapeStartStepTolerance);
  EXPECT_NEAR(start.nu, 4.0, 0.5);
  EXPECT_NEAR(start.sigma2, 0.09, 0.005);
}

// Normal residuals: the likelihood rises towards ν = ∞, so the start stops
// at the top of its range, ν − 2 = 1000, with σ² where the likelihood is
// largest along that bound: its Newton step in ln σ² alone is shorter
// than the stopping rule (ν − 2 is e^(ln 1000), 1000 to a few units in
// its last place). Steps that paired ln σ² with the moves in ν the bound
// cut off left it 3.5e-4 away here.
TEST(ShapeDrivers, TDistShapeStartAtTheTopOfItsRangeMaximisesTheScale) {
  const std::size_t n = 20000;
  const Vector x = testing::covariate(n);
  std::mt19937 gen(31);
  std::normal_distribution<double> noise(0.0, 0.3);
  Vector y(n), mu(n), r(n);
  for (std::size_t i = 0; i < n; ++i) {
    mu[i] = testing::true_eta(x[i]);
    r[i] = noise(gen);
    y[i] = mu[i] + r[i];
  }
  const family::TDist start = family::tdist_identity(5.0, 1.0).with_shape_from_means(y, Vector(n, 1.0), mu);
  EXPECT_NEAR(start.nu - 2.0, 1000.0, 1e-9);
  const LoglikDifferences d = t_loglik_differences(r, start);
  ASSERT_LT(d.hss, 0.0);
  EXPECT_LE(std::fabs(d.gs / d.hss), family::kShapeStartStepTolerance);
}

// ρ starts at the optimum of a Gaussian criterion of the working data,
// mapped by the scales: a mapping off by a factor in λ would still reach
// the optimum, so the start is held to within 1 of the end point (the
// working weights of the plain families differ from the shape family's by
// the variance's form, by up to ln((ν + 3)/(ν + 1)) = 0.34 for the t at
// ν = 4; measured here 0.016, 0.012 and 0.21), and the fit to the optimum
// of the search from the family's own start within what the stopping rules
// leave.
TEST(ShapeDrivers, RhoStartsFromTheWorkingDataOfAPlainFit) {
  const std::size_t n = 2000;
  const Vector x = testing::covariate(n);
  const Vector ones(n, 1.0);
  auto check = [&](const auto& start, const Vector& y) {
    using F = std::decay_t<decltype(start)>;
    const design::ModelDesign d = testing::cr_design(n, 6);
    auto fitted = fit_shape_aware(start, testing::cr_design(n, 6), n, y, std::nullopt);
    ASSERT_TRUE(fitted.has_value()) << fitted.error().message();
    const std::optional<inner::InnerFit> pilot = plain_pilot_fit<F>(d, y, std::nullopt, ones);
    const Vector own_start = shape_search_start(start, y, ones);
    const std::optional<double> rho = plain_rho_start(score::family_at(start, linalg::VectorView(own_start)), d, y,
                                                      std::nullopt, ones, pilot ? &*pilot : nullptr);
    ASSERT_TRUE(rho.has_value());
    EXPECT_NEAR(*rho, fitted->rho[0], 1.0);
    expect_end_of_search_from(make_shape_problem(start, d, y, std::nullopt), own_start, *fitted, n);
  };
  {
    SCOPED_TRACE("negbin");
    check(family::negbin_log(3.0), testing::negbin_draws(x, 41));
  }
  {
    SCOPED_TRACE("tdist");
    check(family::tdist_identity(5.0, 0.09), testing::tdist_draws(x, 42));
  }
  {
    SCOPED_TRACE("tweedie");
    // In the unit of its mean, which the driver fits in, so that the two
    // searches read the same y.
    Vector y = testing::tweedie_draws(x, 1.5, 1.0, 43);
    const double mean = std::accumulate(y.begin(), y.end(), 0.0) / static_cast<double>(n);
    for (double& v : y) v /= mean;
    check(family::tweedie_log(1.5, 1.0), y);
  }
}

// The Gaussian optimum against a grid of the criterion's values, each from
// an inner fit and the general criterion, not the closed-form search: where
// the grid turns, ln λ lies within one step of its lowest point; where V
// falls to the grid's end, the search ends on an asymptote and gives none.
// A wiggle and a straight line under the same noise are one of each.
TEST(ShapeDrivers, GaussianOptimumIsAMinimumOrNone) {
  const std::size_t n = 400;
  const Vector x = testing::covariate(n);
  const design::ModelDesign d = testing::cr_design(n, 8);
  std::mt19937 gen(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  Vector wiggle(n), line(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double e = noise(gen);
    wiggle[i] = std::sin(6.0 * x[i]) + e;
    line[i] = 1.0 + 2.0 * x[i] + e;
  }
  constexpr double kLow = -6.0, kHigh = 24.0, kStep = 0.25;
  const family::Gaussian gaussian = family::gaussian_identity();
  struct Grid {
    double lowest_rho, lowest;
  };
  auto grid_of = [&](const Vector& y) {
    const auto problem = make_fit_problem(gaussian, d, y, std::nullopt);
    const score::CriterionView criterion = make_criterion_view(gaussian, d, y, std::nullopt);
    Grid grid{kLow, std::numeric_limits<double>::infinity()};
    for (double rho = kLow; rho <= kHigh; rho += kStep) {
      auto at = score::envelope_score(problem, criterion, Vector{rho});
      EXPECT_TRUE(at.has_value());
      if (!at) continue;
      if (at->value < grid.lowest) grid.lowest = at->value, grid.lowest_rho = rho;
    }
    return grid;
  };
  const Grid turning = grid_of(wiggle);
  ASSERT_GT(turning.lowest_rho, kLow);
  ASSERT_LT(turning.lowest_rho, kHigh - 4.0);
  const std::optional<GaussianOptimum> optimum = gaussian_optimum(d, wiggle, std::nullopt);
  ASSERT_TRUE(optimum.has_value());
  EXPECT_NEAR(optimum->log_lambda, turning.lowest_rho, kStep);

  // V falls by e^−ρ towards its asymptote until, beyond ρ ≈ 22, the
  // penalised system's rounding moves it more than that.
  ASSERT_GE(grid_of(line).lowest_rho, kHigh - 4.0);
  EXPECT_FALSE(gaussian_optimum(d, line, std::nullopt).has_value());
}

// The ordered categorical's start: ρ near the end point, and thresholds
// read off the data nearer to it than the intercept-only model's (here
// 0.0025 and 0.0018 from it against 0.076 and 0.096: they differ from the
// fit by what the bins and the Gaussian's f̂ leave, held to 0.1);
// the end point is where the search from ρ = ln(mean weight) and those
// thresholds ends, within the stopping rules. On six rows whose best fit
// lies at ρ → −∞ while their Gaussian criterion falls towards ρ → ∞, the
// start is the family's own (from the Gaussian's ρ the search ended at V
// 3.70 and ρ = 21, against V −20.5 from its own).
TEST(ShapeDrivers, OcatSearchStartsNearTheEndPoint) {
  const std::size_t n = 2000;
  const Vector x = testing::covariate(n);
  const Vector y = testing::ocat_draws(x, 4, 19);
  const design::ModelDesign d = testing::cr_design(n, 8);
  const family::Ocat proportions = family::ocat_new(proportion_thresholds(y, std::nullopt, 4), 4);
  auto fitted = fit_ocat(proportions, testing::cr_design(n, 8), n, y, std::nullopt, nullptr, OcatThresholds::FromData);
  ASSERT_TRUE(fitted.has_value()) << fitted.error().message();
  const OcatSearchStart start = ocat_search_start(proportions, d, y, std::nullopt, OcatThresholds::FromData);
  // ρ from the working data at the binned model's η: their Gaussian
  // criterion differs from this family's by how ½ln|H| follows the
  // weights, 0.03 here. ln λ of y itself plus ln W̄ (the start where the
  // binned model does not settle) is 0.17 off, and working data with half
  // the Newton step in z 0.10.
  EXPECT_NEAR(start.rho, fitted->rho[0], 0.1);
  ASSERT_EQ(start.thresholds.size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) {
    const double from_data = std::fabs(start.thresholds[c] - fitted->shape_params[c]);
    EXPECT_LT(from_data, 0.1) << "threshold " << c;
    EXPECT_LT(from_data, std::fabs(proportions.thresholds[c] - fitted->shape_params[c])) << "threshold " << c;
  }
  // Given thresholds are kept.
  EXPECT_EQ(ocat_search_start(proportions, d, y, std::nullopt, OcatThresholds::Given).thresholds,
            proportions.thresholds);

  Vector own_start{0.0};
  own_start.insert(own_start.end(), proportions.thresholds.begin(), proportions.thresholds.end());
  expect_end_of_search_from(make_shape_problem(proportions, d, y, std::nullopt), own_start, *fitted, n);

  const Vector six_x{0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
  const Vector six_y{1.0, 2.0, 3.0, 1.0, 2.0, 3.0};
  auto six = design::build_single_cr_design(testing::column_of(six_x), 4);
  ASSERT_TRUE(six.has_value());
  const OcatSearchStart own_of_six =
      ocat_search_start(family::ocat_identity(3), *six, six_y, std::nullopt, OcatThresholds::FromData);
  EXPECT_EQ(own_of_six.rho, 0.0);
  EXPECT_EQ(own_of_six.thresholds, Vector{0.0});
}

}  // namespace
}  // namespace kavri::fit
