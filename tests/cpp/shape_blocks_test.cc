// The shape-managed families and the ordered categorical one over a
// random-effect design, fitted in block form against the same fits
// factored densely (the design without its block form): one evaluation of
// the joint criterion at a fixed point, whole fits, and the ordered
// categorical inner fit through each way out of its loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "design/dense_rule.h"
#include "design/re.h"
#include "family/negbin.h"
#include "family/ocat.h"
#include "family/tdist.h"
#include "family/tweedie.h"
#include "fit/ocat_driver.h"
#include "fit/shape_driver.h"
#include "inner/fit_factor.h"
#include "score/shape_aware.h"
#include "search_bounds.h"
#include "test_util.h"

namespace kavri::fit {
namespace {

using linalg::Matrix;
using linalg::Vector;
using linalg::VectorView;
using testing::expect_relative;

using ShapeFamily = std::variant<family::NegBin, family::Tweedie, family::TDist, family::Ocat>;

struct Data {
  Matrix levels;  // n × 1: each row's level
  Vector y;
};

// Every level present, rows shuffled; the response around level effects of
// spread 0.5 drawn by the family's own law.
Data draw(const ShapeFamily& fam, std::size_t n, std::size_t levels, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> effect(0.0, 0.5);
  Vector a(levels);
  for (double& e : a) e = effect(gen);
  std::vector<std::size_t> lv(n);
  for (std::size_t i = 0; i < n; ++i) lv[i] = i % levels;
  std::shuffle(lv.begin(), lv.end(), gen);
  Data d{Matrix(n, 1), Vector(n)};
  for (std::size_t i = 0; i < n; ++i) {
    d.levels(i, 0) = static_cast<double>(lv[i]);
    const double eta = 0.5 + a[lv[i]];
    if (std::holds_alternative<family::NegBin>(fam)) {
      const double rate = std::gamma_distribution<double>(3.0, std::exp(eta) / 3.0)(gen);
      d.y[i] = static_cast<double>(std::poisson_distribution<int>(rate)(gen));
    } else if (std::holds_alternative<family::Tweedie>(fam)) {
      // Compound Poisson–gamma with p = 1.5, φ = 1.
      const double mu = std::exp(eta), p = 1.5;
      const int count = std::poisson_distribution<int>(std::pow(mu, 2.0 - p) / (2.0 - p))(gen);
      double s = 0.0;
      for (int j = 0; j < count; ++j)
        s += std::gamma_distribution<double>((2.0 - p) / (p - 1.0), (p - 1.0) * std::pow(mu, p - 1.0))(gen);
      d.y[i] = s;
    } else if (const auto* ocat = std::get_if<family::Ocat>(&fam)) {
      // A logistic latent variable cut at the family's cut points.
      const Vector cuts = family::ocat_cut_points(*ocat);
      const double v = std::uniform_real_distribution<double>(1e-9, 1.0 - 1e-9)(gen);
      const double latent = eta + std::log(v / (1.0 - v));
      std::uint64_t k = 1;
      while (k < ocat->n_cats && latent > cuts[k]) ++k;
      d.y[i] = static_cast<double>(k);
    } else {
      d.y[i] = eta + 0.3 * std::student_t_distribution<double>(4.0)(gen);
    }
  }
  return d;
}

struct Case {
  const char* name;
  ShapeFamily family;
  std::size_t n;
  std::size_t levels;
  // Integer prior weights 0, 1, 2, 3 in turn: a row of weight 0 keeps its
  // floored working weight in H.
  bool weighted = false;
};

const Case kCases[] = {
    {"negbin, 6 levels", family::negbin_log(2.0), 600, 6},
    {"negbin, 300 levels", family::negbin_log(2.0), 900, 300},
    {"tweedie, 6 levels", family::tweedie_log(1.5, 1.0), 600, 6},
    {"tweedie, 300 levels", family::tweedie_log(1.5, 1.0), 900, 300},
    {"scaled t, 6 levels", family::tdist_identity(5.0, 0.2), 600, 6},
    {"scaled t, 300 levels", family::tdist_identity(5.0, 0.2), 900, 300},
    {"ocat, 4 categories, 6 levels", family::ocat_identity(4), 600, 6},
    {"ocat, 4 categories, 6 levels, prior weights", family::ocat_identity(4), 600, 6, true},
    {"ocat, 4 categories, 300 levels", family::ocat_identity(4), 900, 300},
    {"ocat, 4 categories, 300 levels, prior weights", family::ocat_identity(4), 900, 300, true},
    {"ocat, 2 categories, 6 levels", family::ocat_new({}, 2), 600, 6},
    {"ocat, 2 categories, 300 levels, prior weights", family::ocat_new({}, 2), 900, 300, true},
};

Vector integer_weights(std::size_t n) {
  Vector w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<double>(i % 4);
  return w;
}

std::optional<VectorView> weights_of(const Case& c, const Vector& w) {
  if (!c.weighted) return std::nullopt;
  return VectorView(w);
}

// θ with ρ and the family's start shape coordinates.
template <class F>
Vector theta_at(const F& fam, double rho) {
  Vector theta = shape_search_start(fam);
  theta[0] = rho;
  return theta;
}
Vector theta_at(const family::Ocat& fam, double rho) {
  Vector theta{rho};
  theta.insert(theta.end(), fam.thresholds.begin(), fam.thresholds.end());
  return theta;
}

template <class F>
Result<FittedGam> fit_of(const F& fam, design::ModelDesign design, const Vector& y, std::optional<VectorView> w) {
  return fit_shape_aware(fam, std::move(design), y.size(), VectorView(y), w);
}
Result<FittedGam> fit_of(const family::Ocat& fam, design::ModelDesign design, const Vector& y,
                         std::optional<VectorView> w) {
  return fit_ocat(fam, std::move(design), y.size(), VectorView(y), w);
}

// The designs of a case: one with its block form, one without, and one
// with the block form alone, as a design of many levels built for these
// fits keeps it (no X, no compact form beyond some 2000 levels, and its
// penalty in the block form only).
struct Designs {
  design::ModelDesign blocked, dense, rows_free;
};

Designs designs_of(const Data& d) {
  auto blocked = design::build_single_re_design(d.levels);
  auto dense = design::build_single_re_design(d.levels);
  EXPECT_TRUE(blocked.has_value() && dense.has_value());
  EXPECT_TRUE(blocked->re_blocks.has_value());
  dense->re_blocks.reset();
  design::ModelDesign rows_free = *blocked;
  rows_free.model_matrix = {};
  rows_free.compact.reset();
  rows_free.penalties.assign(rows_free.penalties.size(), Matrix());
  EXPECT_TRUE(design::penalties_in_blocks(rows_free));
  return {std::move(*blocked), std::move(*dense), std::move(rows_free)};
}

// At a fixed θ both evaluations refit to the same β̂ (the inner fits take
// the same steps, their roundings apart by a few ε·cond(H)) and read the
// same V, gradient and exact Hessian; the Schur form and the dense inverse
// differ by ε·cond(H) ≈ 1e-13 here, so 1e-10 relative leaves a margin of
// the inner fits' convergence tolerance on top.
constexpr double kEvalTolerance = 1e-10;
// The exact Hessian's entries are sums of terms (λq/2, g'b, the traces of
// products of H⁻¹Ḣ) that cancel to the entry, so the two forms' roundings
// of those terms reach about 1e-10 of the entry itself: measured up to
// 5e-11 at θ = 1.3 and 1.1e-10 at the end point of the ordered categories
// with six levels (Prescott kernels), with both inner fits taking the same
// steps.
constexpr double kHessianTolerance = 1e-9;

// V, its gradient and exact Hessian at θ by both forms of a design.
template <class F>
void expect_same_evaluation(const F& fam, const Designs& ds, const Vector& y, std::optional<VectorView> w,
                            const Vector& theta) {
  for (const design::ModelDesign* in_blocks : {&ds.blocked, &ds.rows_free}) {
    SCOPED_TRACE(in_blocks == &ds.blocked ? "blocks beside X" : "blocks alone");
    const auto blocked = make_shape_problem(fam, *in_blocks, VectorView(y), w, true);
    const auto dense = make_shape_problem(fam, ds.dense, VectorView(y), w, true);
    ASSERT_NE(blocked.fit.re_blocks, nullptr);
    ASSERT_EQ(dense.fit.re_blocks, nullptr);
    auto eb = score::shape_outer_eval(blocked, theta);
    auto ed = score::shape_outer_eval(dense, theta);
    ASSERT_TRUE(eb.has_value()) << eb.error().display();
    ASSERT_TRUE(ed.has_value()) << ed.error().display();
    EXPECT_LE(std::fabs(eb->value - ed->value), kEvalTolerance * std::fabs(ed->value));
    // The gradient's entries cancel to 0 at an optimum from terms of order
    // 1 and above (λq/2, ½λ·tr(H⁻¹S_0), the rank): its roundings are
    // relative to those, not to itself.
    double scale = 1.0, worst = 0.0;
    for (std::size_t c = 0; c < ed->gradient.size(); ++c) {
      scale = std::max(scale, std::fabs(ed->gradient[c]));
      worst = std::max(worst, std::fabs(eb->gradient[c] - ed->gradient[c]));
    }
    EXPECT_LE(worst, kEvalTolerance * scale) << "gradient";
    if (theta.size() > 1) {
      expect_relative(eb->hessian.data, ed->hessian.data, kHessianTolerance, "Hessian");
    } else {
      // A search vector of ρ alone takes its Hessian from central
      // differences of refitted gradients over 2·kRefitColumnStep: the two
      // forms' gradients, held above to kEvalTolerance·scale on each side,
      // divided by that step.
      const double bound = kEvalTolerance * scale / score::kRefitColumnStep;
      EXPECT_LE(std::fabs(eb->hessian(0, 0) - ed->hessian(0, 0)), bound) << "Hessian";
    }
  }
}

TEST(ShapeBlocks, OneEvaluationEqualsTheDenseOne) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Data d = draw(c.family, c.n, c.levels, 11);
    const Designs ds = designs_of(d);
    const Vector w = integer_weights(c.n);
    std::visit([&](const auto& fam) { expect_same_evaluation(fam, ds, d.y, weights_of(c, w), theta_at(fam, 1.3)); },
        c.family);
  }
}

// Whole fits. Each search stops by its own rules, so the two end points
// are compared by what those rules leave (V, and θ along the directions
// where V is curved: ν of the scaled t and the level variance of six
// levels are shallow); the algebra itself is held to kEvalTolerance by one
// evaluation at the dense fit's optimum; and the block fit's β is the
// dense refit's at the block fit's own end point, the two inner fits apart
// by their stopping rule (a re-weighted fit converging linearly, |ΔD|/|D|
// < 1e-9, leaves β about √1e-9·√(|D|/λ_min(H)) from its limit: up to 5e-9
// relative measured; 1e-6 holds with that tolerance loosened tenfold).
constexpr double kFinalFitTolerance = 1e-6;

TEST(ShapeBlocks, FitsReachTheDenseFit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Data d = draw(c.family, c.n, c.levels, 12);
    Designs ds = designs_of(d);
    const Vector w = integer_weights(c.n);
    std::visit(
        [&](const auto& fam) {
          auto fd = fit_of(fam, std::move(ds.dense), d.y, weights_of(c, w));
          ASSERT_TRUE(fd.has_value()) << fd.error().display();
          EXPECT_TRUE(fd->converged);
          auto theta_of = [](const FittedGam& f) {
            Vector theta{f.rho[0]};
            theta.insert(theta.end(), f.shape_params.begin(), f.shape_params.end());
            return theta;
          };
          const Vector theta_d = theta_of(*fd);
          const Designs at = designs_of(d);
          expect_same_evaluation(fam, at, d.y, weights_of(c, w), theta_d);
          const auto dense = make_shape_problem(fam, at.dense, VectorView(d.y), weights_of(c, w), true);
          auto ed = score::shape_outer_eval(dense, theta_d);
          ASSERT_TRUE(ed.has_value()) << ed.error().display();
          for (design::ModelDesign* in_blocks : {&ds.blocked, &ds.rows_free}) {
            SCOPED_TRACE(in_blocks == &ds.blocked ? "blocks beside X" : "blocks alone");
            auto fb = fit_of(fam, std::move(*in_blocks), d.y, weights_of(c, w));
            ASSERT_TRUE(fb.has_value()) << fb.error().display();
            EXPECT_TRUE(fb->converged);
            const Vector theta_b = theta_of(*fb);
            testing::expect_end_points_within_stopping_rules(*ed, static_cast<double>(c.n), theta_b, fb->reml_value,
                                                             theta_d, fd->reml_value,
                                                             kEvalTolerance * std::fabs(fd->reml_value));
            auto refit = score::shape_refit(dense, VectorView(theta_b));
            ASSERT_TRUE(refit.has_value()) << refit.error().display();
            expect_relative(fb->beta, refit->fit.beta, kFinalFitTolerance, "beta at the block fit's end point");
          }
        },
        c.family);
  }
}

// The ordered categorical inner fit at fixed ρ in block form against the
// dense one, through each way out of its loop: the same steps up to
// rounding, so β, W, the deviance and the factor's ln|H| and inverse agree
// to a few ε·cond(H) (cond ≈ 1e3 here), far inside 1e-10 relative. Every
// exit but convergence factors the system at the final η afresh.
TEST(ShapeBlocks, OcatInnerFitEqualsTheDenseOneThroughEveryExit) {
  constexpr double kTolerance = 1e-10;
  // One step more moves no coefficient by 1e-9 (β of order 1 here), and
  // the weights, smooth in η, by as much: 1e-7.
  constexpr double kStepTolerance = 1e-7;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct InnerCase {
    const char* name;
    family::Ocat family;
    inner::InnerSettings settings;
    bool weighted;
    bool nan_weight;  // every candidate NaN: iteration 0 fails after its last halving
  };
  const inner::InnerSettings full = inner::kPirlsInnerSettings;
  const InnerCase cases[] = {
      {"converged", family::ocat_new({0.3, -0.2}, 4), full, false, false},
      {"converged, prior weights with zeros", family::ocat_new({0.3, -0.2}, 4), full, true, false},
      {"converged, 2 categories", family::ocat_new({}, 2), full, true, false},
      {"no iteration", family::ocat_new({0.3, -0.2}, 4), {.max_iter = 0, .tol = 1e-9, .max_halvings = 101}, false,
       false},
      {"no step length", family::ocat_new({0.3, -0.2}, 4), {.max_iter = 50, .tol = 1e-9, .max_halvings = 0}, false,
       false},
      {"out of iterations", family::ocat_new({0.3, -0.2}, 4), {.max_iter = 1, .tol = 1e-9, .max_halvings = 101},
       true, false},
      {"halving failure in iteration 0", family::ocat_new({0.3, -0.2}, 4), full, true, true},
  };
  for (const InnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = 600;
    const Data d = draw(c.family, n, 40, 13);
    const Designs ds = designs_of(d);
    Vector w = integer_weights(n);
    if (c.nan_weight) w[7] = kNaN;
    const std::optional<VectorView> pw = c.weighted ? std::optional(VectorView(w)) : std::nullopt;
    inner::FitProblem<family::Ocat> blocked = make_fit_problem(c.family, ds.blocked, VectorView(d.y), pw, true);
    inner::FitProblem<family::Ocat> dense = make_fit_problem(c.family, ds.dense, VectorView(d.y), pw, true);
    ASSERT_NE(blocked.re_blocks, nullptr);
    ASSERT_EQ(dense.re_blocks, nullptr);
    blocked.settings = dense.settings = c.settings;
    const Vector rho{0.7};
    auto fb = inner::fit_at(blocked, VectorView(rho));
    auto fd = inner::fit_at(dense, VectorView(rho));
    ASSERT_TRUE(fb.has_value()) << fb.error().display();
    ASSERT_TRUE(fd.has_value()) << fd.error().display();
    ASSERT_TRUE(fb->block_factor.has_value());
    EXPECT_TRUE(fb->factor.data.empty());
    EXPECT_EQ(fb->converged, fd->converged);
    // Every exit but convergence is taken at a count fixed by the settings.
    // Convergence is a comparison of the last step with tol, which rounding
    // can tip where the step lands next to it: one way then takes one
    // step more, a step shorter than tol, and the two fits are as close as
    // that rule, not as rounding.
    double tol = kTolerance;
    if (fb->converged && fb->iterations != fd->iterations) {
      EXPECT_LE(std::max(fb->iterations, fd->iterations) - std::min(fb->iterations, fd->iterations), 1u);
      tol = kStepTolerance;
    } else {
      EXPECT_EQ(fb->iterations, fd->iterations);
    }
    expect_relative(fb->beta, fd->beta, tol, "beta");
    expect_relative(fb->working_weights, fd->working_weights, tol, "W");
    if (c.nan_weight) {
      EXPECT_TRUE(std::isnan(fb->deviance) && std::isnan(fd->deviance));
    } else {
      EXPECT_LE(std::fabs(fb->deviance - fd->deviance), tol * std::fabs(fd->deviance));
    }
    // ln|H| sums p logarithms, each off by a relative error: absolute, at a
    // ln|H| that may lie near zero.
    const double log_det = inner::fit_log_det(*fd);
    EXPECT_LE(std::fabs(inner::fit_log_det(*fb) - log_det), tol * std::max(1.0, std::fabs(log_det)));
    expect_relative(inner::fit_inverse(*fb).data, inner::fit_inverse(*fd).data, tol, "inverse");
  }
}

// A penalty of −10⁶ on every level leaves no system positive definite: the
// error of the first iteration's solve, or of the fresh factor when none
// runs, with the block factor's failure (its first level, code 1).
TEST(ShapeBlocks, OcatBlockSystemThatDoesNotFactorIsASingularSystem) {
  const family::Ocat f = family::ocat_identity(3);
  const Data d = draw(f, 120, 6, 14);
  const Designs ds = designs_of(d);
  design::ReBlocks negative = *ds.blocked.re_blocks;
  for (double& v : negative.penalties[0].d) v *= -1e6;
  for (const std::uint64_t max_iter : {50u, 0u}) {
    SCOPED_TRACE(max_iter);
    inner::FitProblem<family::Ocat> problem = make_fit_problem(f, ds.blocked, VectorView(d.y), std::nullopt, true);
    problem.re_blocks = &negative;
    problem.settings.max_iter = max_iter;
    auto fit = inner::fit_at(problem, VectorView(Vector{0.0}));
    ASSERT_FALSE(fit.has_value());
    ASSERT_TRUE(fit.error().is<SingularSystem>());
    EXPECT_EQ(fit.error().message(), "Cholesky failed: Computational failure in LAPACK subroutine: return_code = 1");
  }
}

}  // namespace
}  // namespace kavri::fit
