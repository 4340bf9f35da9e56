// The exact gradient of the joint criterion over (ρ, shape) from one refit
// against central differences of V between complete refits, and the exact
// Hessian from the same refit against central differences of exact
// gradients, per shape family, design, weighting and point.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "design/re.h"
#include "family/negbin.h"
#include "family/ocat.h"
#include "family/tdist.h"
#include "family/tweedie.h"
#include "fit/plain_driver.h"
#include "fit/shape_driver.h"
#include "inner_fixture.h"
#include "score/shape_aware.h"
#include "shape_draws.h"
#include "test_util.h"

namespace kavri::score {
namespace {

using linalg::Matrix;
using linalg::Vector;

constexpr double kEps = 2.220446049250313e-16;
constexpr std::size_t kRows = 90;

// A random effect of nine groups of ten consecutive rows.
design::ModelDesign re_design() {
  Matrix g(kRows, 1);
  for (std::size_t i = 0; i < kRows; ++i) g(i, 0) = static_cast<double>(i / 10);
  auto d = design::build_single_re_design(g);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// Integer prior weights 1, 2, 3, … cycling: a weight is a replication count.
Vector integer_weights() {
  Vector w(kRows);
  for (std::size_t i = 0; i < kRows; ++i) w[i] = static_cast<double>(1 + i % 3);
  return w;
}

// Inner fits far tighter than the default: V reads ½ln|H| at β̂, which is
// not stationary in β, so a fit stopped at 1e-9 moves V by that much and
// its difference quotient by 1e-9/h.
template <class F>
struct Fixture {
  design::ModelDesign design;
  Vector y;
  std::optional<Vector> weights;
  score::ShapeProblem<F> problem;

  Fixture(const F& family, design::ModelDesign d, Vector response, std::optional<Vector> w)
      : design(std::move(d)),
        y(std::move(response)),
        weights(std::move(w)),
        problem{fit::make_shape_problem(family, design, y,
                                        weights ? std::optional<linalg::VectorView>(*weights) : std::nullopt)} {
    problem.fit.settings.tol = 1e-14;
    problem.fit.settings.max_iter = 400;
  }
  Fixture(const Fixture&) = delete;
};

template <class F>
double refit_value(const score::ShapeProblem<F>& problem, const Vector& theta) {
  auto outcome = shape_refit(problem, theta);
  EXPECT_TRUE(outcome.has_value());
  return shape_laml_value(problem, outcome->fit, outcome->family, theta[0]);
}

// Each refit stops at |ΔD|/|D| < 1e-14 ≈ 45ε; where the re-weighting
// converges linearly that leaves β about √(1e-14) of its scale from its
// limit, and V, which reads β to first order through ln|H|, off by up to a
// few hundred ε·|V|: δV = 1e3·ε·|V| per value. The four-point stencil at
// h = 1e-3 turns that into 1.5·δV/h and carries a truncation of
// h⁴/30·|V⁽⁵⁾| (below 1e-10 here); 1e-6 of the slope on top.
constexpr double kRefitValueRounding = 1e3 * kEps;
constexpr double kStencilStep = 1e-3;

// [f(−2h) − 8f(−h) + 8f(h) − f(2h)]/(12h) of f along coordinate c.
template <class Fn>
double four_point_slope(Fn&& f, const Vector& theta, std::size_t c, double h) {
  auto at = [&](double t) {
    Vector v = theta;
    v[c] += t;
    return f(v);
  };
  return (at(-2.0 * h) - 8.0 * at(-h) + 8.0 * at(h) - at(2.0 * h)) / (12.0 * h);
}

template <class F>
void expect_exact_gradient(const F& family, design::ModelDesign d, const Vector& y, std::optional<Vector> w,
                           const std::vector<Vector>& points) {
  Fixture<F> f(family, std::move(d), y, std::move(w));
  for (const Vector& theta : points) {
    auto vg = shape_value_grad(f.problem, theta);
    ASSERT_TRUE(vg.has_value()) << vg.error().message();
    ASSERT_EQ(vg->gradient.size(), theta.size());
    const double h = kStencilStep;
    for (std::size_t c = 0; c < theta.size(); ++c) {
      const double fd = four_point_slope([&](const Vector& v) { return refit_value(f.problem, v); }, theta, c, h);
      EXPECT_NEAR(vg->gradient[c], fd, 1e-6 * std::fabs(fd) + 1.5 * kRefitValueRounding * std::fabs(vg->value) / h)
          << "coordinate " << c << " at (" << theta[0] << ", " << theta[1] << ")";
    }
  }
}

// The Hessian of `shape_outer_eval` from one refit, exactly symmetric,
// against the four-point stencil of exact gradients at h = 1e-3. Each
// gradient sums n rows of terms as large as |V| and reads a refit stopped
// as above, so it is off by up to kRefitValueRounding·|V|, which the
// stencil turns into 1.5·that/h; its truncation h⁴/30·|g⁽⁵⁾| is below
// 1e-10 of the entry here; 1e-5 of the entry on top.
// Entries (i, u), i, u < `count`, of `eval`'s Hessian at θ against the
// four-point stencil of exact gradients along u.
template <class F>
void expect_hessian_matches_gradient_slopes(const score::ShapeProblem<F>& problem, const Vector& theta,
                                            const outer::OuterEval& eval, std::size_t count) {
  const std::size_t k = theta.size();
  const double h = kStencilStep;
  for (std::size_t u = 0; u < count; ++u) {
    auto gradient_at = [&](double t) {
      Vector v = theta;
      v[u] += t;
      auto g = shape_value_grad(problem, v);
      EXPECT_TRUE(g.has_value());
      return g.has_value() ? g->gradient : Vector(k, 0.0);
    };
    const Vector m2 = gradient_at(-2.0 * h), m1 = gradient_at(-h), p1 = gradient_at(h), p2 = gradient_at(2.0 * h);
    for (std::size_t i = 0; i < count; ++i) {
      const double fd = (m2[i] - 8.0 * m1[i] + 8.0 * p1[i] - p2[i]) / (12.0 * h);
      EXPECT_NEAR(eval.hessian(i, u), fd, 1e-5 * std::fabs(fd) + 1.5 * kRefitValueRounding * std::fabs(eval.value) / h)
          << "entry (" << i << ", " << u << ") at (" << theta[0] << ", " << theta[1] << ")";
    }
  }
}

template <class F>
void expect_exact_hessian(const F& family, design::ModelDesign d, const Vector& y, std::optional<Vector> w,
                          const std::vector<Vector>& points) {
  Fixture<F> f(family, std::move(d), y, std::move(w));
  for (const Vector& theta : points) {
    inner::FitCounters counters;
    auto eval = shape_outer_eval(f.problem, theta, &counters);
    ASSERT_TRUE(eval.has_value()) << eval.error().message();
    EXPECT_EQ(counters.inner_fits, 1u);
    const std::size_t k = theta.size();
    ASSERT_EQ(eval->hessian.rows, k);
    for (std::size_t u = 0; u < k; ++u)
      for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(eval->hessian(i, u), eval->hessian(u, i));
    expect_hessian_matches_gradient_slopes(f.problem, theta, *eval, k);
  }
}

struct DesignCase {
  std::string name;
  bool re;
  bool weighted;
};
const DesignCase kDesignCases[] = {
    {"cr, unit weights", false, false},
    {"cr, integer weights", false, true},
    {"re, unit weights", true, false},
    {"re, integer weights", true, true},
};

design::ModelDesign design_of(const DesignCase& s) { return s.re ? re_design() : testing::cr_design(kRows, 6); }
std::optional<Vector> weights_of(const DesignCase& s) {
  return s.weighted ? std::optional<Vector>(integer_weights()) : std::nullopt;
}

// One family's data and the points its derivatives are checked at, in
// the family's search coordinates (ρ first).
template <class F>
struct Scenario {
  const char* name;
  F family;
  Vector y;
  std::vector<Vector> points;
};

auto scenarios() {
  const Vector x = testing::covariate(kRows);
  return std::tuple{
      Scenario<family::NegBin>{"negative binomial", family::negbin_log(2.0), testing::negbin_draws(x, 21),
                               {{0.0, std::log(2.0)}, {2.0, std::log(0.5)}, {-1.0, std::log(40.0)}}},
      Scenario<family::TDist>{"scaled t",
                              family::tdist_identity(5.0, 1.0),
                              testing::tdist_draws(x, 22),
                              {{0.0, std::log(0.09), std::log(2.0)},
                               {1.0, std::log(0.3), std::log(10.0)},
                               {-1.0, std::log(0.04), -1.0}}},
      Scenario<family::Tweedie>{"Tweedie", family::tweedie_log(1.5, 1.0), testing::tweedie_draws(x, 1.4, 1.2, 23),
                                {{0.2, 0.1, -0.3}, {1.0, -0.5, 1.0}, {-0.5, 0.5, -1.5}}},
      Scenario<family::Ocat>{"ordered categories", family::ocat_identity(4), testing::ocat_draws(x, 4, 24),
                             {{0.0, 0.0, 0.0}, {1.0, 0.3, -0.2}, {-1.0, -0.5, 0.5}}},
  };
}

// `check`(family, design, y, weights, points) for every scenario and design.
template <class Check>
void for_each_scenario(Check&& check) {
  std::apply(
      [&](const auto&... scenario) {
        auto run = [&](const auto& sc) {
          SCOPED_TRACE(sc.name);
          for (const DesignCase& s : kDesignCases) {
            SCOPED_TRACE(s.name);
            check(sc.family, design_of(s), sc.y, weights_of(s), sc.points);
          }
        };
        (run(scenario), ...);
      },
      scenarios());
}

TEST(ExactShapeGradient, IsTheSlopeOfTheRefittedValue) {
  for_each_scenario([](const auto& family, design::ModelDesign d, const Vector& y, std::optional<Vector> w,
                       const std::vector<Vector>& points) {
    expect_exact_gradient(family, std::move(d), y, std::move(w), points);
  });
}

TEST(ExactShapeHessian, IsTheSlopeOfTheExactGradient) {
  for_each_scenario([](const auto& family, design::ModelDesign d, const Vector& y, std::optional<Vector> w,
                       const std::vector<Vector>& points) {
    expect_exact_hessian(family, std::move(d), y, std::move(w), points);
  });
}

// Where the shape map holds p at its bound V is flat in the power
// coordinate: its row and column are zero, and the others still match
// differences of exact gradients (tolerance as in `expect_exact_hessian`).
TEST(ExactShapeHessian, TweedieClampedPowerHasAZeroRowAndColumn) {
  const Vector y = testing::tweedie_draws(testing::covariate(kRows), 1.4, 1.2, 23);
  Fixture<family::Tweedie> f(family::tweedie_log(1.5, 1.0), testing::cr_design(kRows, 6), y, std::nullopt);
  const Vector theta{0.2, 0.1, -30.0};
  auto eval = shape_outer_eval(f.problem, theta);
  ASSERT_TRUE(eval.has_value());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(eval->hessian(i, 2), 0.0);
    EXPECT_EQ(eval->hessian(2, i), 0.0);
  }
  expect_hessian_matches_gradient_slopes(f.problem, theta, *eval, 2);
}

}  // namespace
}  // namespace kavri::score
