#include "design/re_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "design/additive.h"
#include "design/cr.h"
#include "design/penalty.h"
#include "design/re.h"
#include "family/binomial.h"
#include "family/elf.h"
#include "family/gamma.h"
#include "family/gaussian.h"
#include "family/inverse_gaussian.h"
#include "family/poisson.h"
#include "fit/plain_driver.h"
#include "fit/quantile.h"
#include "score/finite_difference.h"
#include "score/penalty_determinant.h"
#include "inner/fit_at.h"
#include "inner/fit_factor.h"
#include "linalg/lapack.h"
#include "linalg/products.h"
#include "search_bounds.h"
#include "test_util.h"

namespace kavri::design {
namespace {

using linalg::Matrix;
using linalg::Vector;
using linalg::VectorView;

// Covariates: column 0 uniform on [0, 1], columns 1 and 2 the levels of two
// grouping factors (every level present, rows shuffled).
Matrix covariates(std::size_t n, std::size_t levels_a, std::size_t levels_b, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::size_t> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = i % levels_a;
    b[i] = (7 * i + 3) % levels_b;
  }
  std::shuffle(a.begin(), a.end(), gen);
  std::shuffle(b.begin(), b.end(), gen);
  Matrix x(n, 3);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = u(gen);
    x(i, 1) = static_cast<double>(a[i]);
    x(i, 2) = static_cast<double>(b[i]);
  }
  return x;
}

struct DesignCase {
  const char* name;
  std::vector<TermSpec> terms;  // empty: the single-smooth "re" design of column 1
  std::size_t diagonal;         // expected size of the diagonal part: the widest "re" term
};

std::vector<DesignCase> design_cases(std::size_t levels_a) {
  return {
      {"single re", {}, levels_a},
      {"cr and re", {{TermSpec::Cr{0, 8}}, {TermSpec::Re{1}}}, levels_a},
      {"the narrower re first", {{TermSpec::Re{2}}, {TermSpec::Cr{0, 8}}, {TermSpec::Re{1}}}, levels_a},
      {"cr, re, re", {{TermSpec::Cr{0, 8}}, {TermSpec::Re{1}}, {TermSpec::Re{2}}}, levels_a},
  };
}

Result<ModelDesign> build(const DesignCase& c, const Matrix& x) {
  if (c.terms.empty()) return build_single_re_design(linalg::MatrixView(x.data.data() + 1, x.rows, 1, 3, 1));
  return build_additive_design(x, c.terms);
}

using testing::expect_relative;

TEST(ReBlocks, ProductsEqualTheDenseOnes) {
  const std::size_t n = 400;
  const Matrix x = covariates(n, 50, 9, 1);
  Vector w(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 0.5 + std::fabs(std::sin(static_cast<double>(i)));
    v[i] = std::cos(0.3 * static_cast<double>(i));
  }
  for (const DesignCase& c : design_cases(50)) {
    SCOPED_TRACE(c.name);
    auto design = build(c, x);
    ASSERT_TRUE(design.has_value()) << design.error().display();
    ASSERT_TRUE(design->re_blocks.has_value());
    const ReBlocks& blocks = *design->re_blocks;
    EXPECT_EQ(blocks.partition.diagonal.size(), c.diagonal);
    const Matrix& xm = design->model_matrix;

    // Each row's level as the design's build placed it, against the one
    // read off X's indicator columns.
    const std::vector<std::uint64_t>& diagonal = blocks.partition.diagonal;
    ASSERT_EQ(blocks.level.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t found = linalg::kNoLevel;
      for (std::size_t l = 0; l < diagonal.size(); ++l)
        if (xm(i, diagonal[l]) != 0.0) found = static_cast<std::uint32_t>(l);
      ASSERT_EQ(blocks.level[i], found) << "row " << i;
    }

    // X'WX: sums of up to n terms of size max w·x², so 1e-12 relative.
    const linalg::BlockSystem gram = re_weighted_gram(blocks, w);
    const linalg::BlockSystem dense = linalg::block_system_of(linalg::weighted_gram(xm, w), blocks.partition);
    expect_relative(gram.a.data, dense.a.data, 1e-12, "dense block");
    expect_relative(gram.b.data, dense.b.data, 1e-12, "coupling block");
    expect_relative(gram.d, dense.d, 1e-12, "diagonal block");

    Vector beta(xm.cols);
    for (std::size_t j = 0; j < beta.size(); ++j) beta[j] = std::sin(1.0 + static_cast<double>(j));
    expect_relative(re_times(blocks, beta), linalg::multiply(xm, VectorView(beta)), 1e-12, "X·β");
    expect_relative(re_transpose_times(blocks, v), linalg::multiply(xm.view().transposed(), VectorView(v)), 1e-12,
                    "X'v");
  }
}

TEST(ReBlocks, DesignsWithoutAnReTermHaveNone) {
  const Matrix x = covariates(200, 10, 5, 2);
  auto cr = build_single_cr_design(x, 8);
  ASSERT_TRUE(cr.has_value());
  EXPECT_FALSE(cr->re_blocks.has_value());
  const std::vector<TermSpec> terms{{TermSpec::Cr{0, 8}}, {TermSpec::Te{1, 2, 4, 4}}};
  auto additive = build_additive_design(x, terms);
  ASSERT_TRUE(additive.has_value());
  EXPECT_FALSE(additive->re_blocks.has_value());
}

// One fit in block form against the same fit factored densely. At one ρ
// both solve the same equations, their roundings a few ε·cond(H) ≈ 1e-12
// apart (cond(H) ≈ 1e4 here), and their inner fits take the same steps, so
// every number of the model agrees inside 1e-10 relative (measured: 5e-13).
constexpr double kAtOnePointTolerance = 1e-10;
// One model at one ρ from two inner fits that started apart (the search's
// warm-started centre fit, a fresh one), each stopped by |ΔD|/|D| < 1e-9.
// A re-weighted fit of a non-canonical link converges linearly, so β is
// left about √(1e-9·|D|/λ_min(H)) from its limit, not that squared: up to
// 2e-8 relative here. 1e-6 holds with the inner tolerance loosened tenfold
// (the error grows as its root, by 3.2), with a margin of 10 on top.
constexpr double kFinalFitTolerance = 1e-6;

// `a` against `b` at one ρ.
void expect_same_model(const fit::FittedGam& a, const fit::FittedGam& b, double tol) {
  expect_relative(a.rho, b.rho, tol, "rho");
  expect_relative(a.beta, b.beta, tol, "beta");
  expect_relative(a.edf_per_term, b.edf_per_term, tol, "edf per term");
  EXPECT_LE(std::fabs(a.edf_total - b.edf_total), tol * b.edf_total);
  EXPECT_LE(std::fabs(a.reml_value - b.reml_value), tol * std::fabs(b.reml_value));
  EXPECT_LE(std::fabs(a.scale - b.scale), tol * b.scale);
  expect_relative(a.vcov.data, b.vcov.data, tol, "covariance");
}

enum class Fam { Poisson, Bernoulli, QuasiPoisson, Gamma, Gaussian, InverseGaussian };

struct FitCase {
  const char* name;
  Fam family;
  bool weighted;
};

// With `at`, the model at that ρ (`fit_family_at`); without, the fit.
template <class F>
Result<fit::FittedGam> fit_with(const F& family, ModelDesign design, const Vector& y, const Vector& w, bool weighted,
                                const std::optional<Vector>& at) {
  const std::uint64_t n = y.size();
  std::optional<VectorView> pw;
  if (weighted) pw = VectorView(w);
  if (at) return fit::fit_family_at(family, std::move(design), n, VectorView(y), pw, *at);
  return fit::fit_family(family, std::move(design), n, VectorView(y), pw);
}

// The criterion's evaluation at ρ, its Hessian that of the search.
template <class F>
Result<outer::OuterEval> evaluation_with(const F& family, const ModelDesign& design, const Vector& y, const Vector& w,
                                         bool weighted, const Vector& rho) {
  std::optional<VectorView> pw;
  if (weighted) pw = VectorView(w);
  const auto problem = fit::make_fit_problem(family, design, VectorView(y), pw, /*in_blocks=*/true);
  auto criterion = fit::make_criterion_view(family, design, VectorView(y), pw);
  criterion.re_blocks = problem.re_blocks;
  const score::PenaltyGroups groups = score::penalty_groups(design.penalties);
  criterion.penalty_groups = &groups;
  score::WarmSearch<F> search(problem, criterion, nullptr);
  return search.evaluate(rho);
}

// Calls `run` with the family value of `f`.
template <class Run>
auto with_family(Fam f, Run&& run) {
  switch (f) {
    case Fam::Poisson: return run(family::poisson_log());
    case Fam::Bernoulli: return run(family::bernoulli_logit());
    case Fam::QuasiPoisson: return run(family::quasipoisson_log());
    case Fam::Gamma: return run(family::gamma_log());
    case Fam::Gaussian: return run(family::gaussian_identity());
    case Fam::InverseGaussian: return run(family::inverse_gaussian_log());
  }
  return run(family::poisson_log());
}

Result<fit::FittedGam> fit_case(Fam f, ModelDesign design, const Vector& y, const Vector& w, bool weighted,
                                const std::optional<Vector>& at = std::nullopt) {
  return with_family(f, [&](const auto& fam) { return fit_with(fam, std::move(design), y, w, weighted, at); });
}

// A fit of `blocks`, its search `fb`, against the same design fitted
// densely, its search `fd`, the model `ad` and evaluation `at` at fd's ρ:
// at that ρ every number of the model to kAtOnePointTolerance, the searches
// within their stopping rules, and what the block search reports is the
// dense model at its own end point, the final fits apart by the inner
// fits' own stopping rule.
void expect_blocks_reach_dense(const FitCase& fc, const ModelDesign& blocks, const ModelDesign& dense,
                               const Vector& y, const Vector& w, const fit::FittedGam& fb, const fit::FittedGam& fd,
                               const fit::FittedGam& ad, const outer::OuterEval& at) {
  auto ab = fit_case(fc.family, blocks, y, w, fc.weighted, fd.rho);
  ASSERT_TRUE(ab.has_value()) << ab.error().display();
  {
    SCOPED_TRACE("at one point");
    expect_same_model(*ab, ad, kAtOnePointTolerance);
  }
  testing::expect_end_points_within_stopping_rules(at, static_cast<double>(y.size()), fb.rho, fb.reml_value, fd.rho,
                                                   fd.reml_value, kAtOnePointTolerance * std::fabs(fd.reml_value));
  auto db = fit_case(fc.family, dense, y, w, fc.weighted, fb.rho);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  {
    SCOPED_TRACE("the block fit's end point, densely");
    expect_same_model(fb, *db, kFinalFitTolerance);
  }
}

// An inverse Gaussian draw of mean μ and shape s (Michael, Schucany and
// Haas, 1976): a root of the χ²₁ transform, chosen with probability
// μ/(μ + x).
double inverse_gaussian_draw(double mu, double shape, std::mt19937& gen) {
  const double nu = std::normal_distribution<double>(0.0, 1.0)(gen);
  const double v = nu * nu;
  const double x = mu + mu * mu * v / (2.0 * shape) -
                   mu / (2.0 * shape) * std::sqrt(4.0 * mu * shape * v + mu * mu * v * v);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen) <= mu / (mu + x) ? x : mu * mu / x;
}

// Effects of the levels of two random-effect columns, drawn N(0, 0.5²).
struct LevelEffects {
  Vector a, b;
};
LevelEffects level_effects(std::size_t levels_a, std::size_t levels_b, std::mt19937& gen) {
  std::normal_distribution<double> effect(0.0, 0.5);
  LevelEffects out{Vector(levels_a), Vector(levels_b)};
  for (double& e : out.a) e = effect(gen);
  for (double& e : out.b) e = effect(gen);
  return out;
}

TEST(ReBlockFits, ReachTheDenseFit) {
  const std::size_t n = 1200, la = 60, lb = 8;
  const Matrix x = covariates(n, la, lb, 3);
  std::mt19937 gen(4);
  const auto [a, b] = level_effects(la, lb, gen);
  Vector eta(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    eta[i] = 0.3 + std::sin(2.0 * std::numbers::pi * x(i, 0)) + a[static_cast<std::size_t>(x(i, 1))] +
             b[static_cast<std::size_t>(x(i, 2))];
    w[i] = 1.0 + static_cast<double>(i % 3);
  }
  auto response = [&](Fam f) {
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = std::exp(eta[i]);
      switch (f) {
        case Fam::Poisson:
        case Fam::QuasiPoisson: y[i] = static_cast<double>(std::poisson_distribution<int>(mu)(gen)); break;
        case Fam::Bernoulli:
          y[i] = std::uniform_real_distribution<double>(0.0, 1.0)(gen) < 1.0 / (1.0 + std::exp(-eta[i])) ? 1.0 : 0.0;
          break;
        case Fam::Gamma: y[i] = std::gamma_distribution<double>(5.0, mu / 5.0)(gen); break;
        case Fam::Gaussian: y[i] = eta[i] + std::normal_distribution<double>(0.0, 0.3)(gen); break;
        case Fam::InverseGaussian: y[i] = inverse_gaussian_draw(mu, 4.0, gen); break;
      }
    }
    return y;
  };
  const FitCase fits[] = {{"Poisson", Fam::Poisson, false},
                          {"Poisson, prior weights", Fam::Poisson, true},
                          {"Bernoulli", Fam::Bernoulli, false},
                          {"QuasiPoisson", Fam::QuasiPoisson, false},
                          {"Gamma", Fam::Gamma, false},
                          {"Gamma, prior weights", Fam::Gamma, true},
                          {"Gaussian", Fam::Gaussian, false},
                          {"Gaussian, prior weights", Fam::Gaussian, true},
                          // Rows below half their mean have negative observed
                          // weights: the observed H is formed in blocks of
                          // either sign.
                          {"InverseGaussian", Fam::InverseGaussian, false}};
  for (const FitCase& fc : fits) {
    const Vector y = response(fc.family);
    for (const DesignCase& dc : design_cases(la)) {
      SCOPED_TRACE(std::string(fc.name) + ", " + dc.name);
      auto blocked = build(dc, x);
      auto dense = build(dc, x);
      ASSERT_TRUE(blocked.has_value() && dense.has_value());
      ASSERT_TRUE(blocked->re_blocks.has_value());
      dense->re_blocks.reset();
      auto fb = fit_case(fc.family, *blocked, y, w, fc.weighted);
      auto fd = fit_case(fc.family, *dense, y, w, fc.weighted);
      ASSERT_TRUE(fb.has_value()) << fb.error().display();
      ASSERT_TRUE(fd.has_value()) << fd.error().display();
      EXPECT_TRUE(fb->converged);
      EXPECT_TRUE(fd->converged);

      // The algebra both ways at the dense fit's ρ, and the searches.
      auto ad = fit_case(fc.family, *dense, y, w, fc.weighted, fd->rho);
      auto at = with_family(fc.family, [&](const auto& fam) {
        return evaluation_with(fam, *dense, y, w, fc.weighted, fd->rho);
      });
      ASSERT_TRUE(ad.has_value() && at.has_value());
      expect_blocks_reach_dense(fc, *blocked, *dense, y, w, *fb, *fd, *ad, *at);
    }
  }
}

// A design built for a fit on its compact or block form alone keeps no
// model matrix from kCompactMinRows rows on; with an "re" term its rows are
// then the block form alone, written by the builder. Against the same
// design with X kept and H factored densely (the block form dropped): at
// one ρ every number of the model to kAtOnePointTolerance, for the reasons
// given there (the block-only rows are the kept X's bit for bit, so the
// gap is the dense factor's rounding), and the searches within their
// stopping rules. Column 3 is a second smooth covariate for the tensor.
TEST(ReBlockFits, BlockOnlyDesignsReachTheDenseFit) {
  const std::size_t n = 1500, la = 120, lb = 9;
  ASSERT_GE(n, kCompactMinRows);
  const Matrix x3 = covariates(n, la, lb, 11);
  Matrix x(n, 4);
  std::mt19937 gen(12);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) x(i, c) = x3(i, c);
    x(i, 3) = u(gen);
  }
  struct BlockCase {
    const char* name;
    std::vector<TermSpec> terms;  // empty: the single-smooth "re" design of column 1
  };
  const BlockCase designs[] = {
      {"single re", {}},
      {"cr and re", {{TermSpec::Cr{0, 8}}, {TermSpec::Re{1}}}},
      {"two re", {{TermSpec::Re{2}}, {TermSpec::Cr{0, 8}}, {TermSpec::Re{1}}}},
      {"re and te", {{TermSpec::Re{1}}, {TermSpec::Te{0, 3, 4, 4}}}},
  };
  const auto build_for = [&](const BlockCase& c, FitRows rows) {
    if (c.terms.empty()) return build_single_re_design(linalg::MatrixView(x.data.data() + 1, n, 1, 4, 1), rows);
    return build_additive_design(x, c.terms, rows);
  };
  const auto [a, b] = level_effects(la, lb, gen);
  Vector eta(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    eta[i] = 0.2 + std::sin(2.0 * std::numbers::pi * x(i, 0)) * x(i, 3) + a[static_cast<std::size_t>(x(i, 1))] +
             b[static_cast<std::size_t>(x(i, 2))];
    w[i] = 1.0 + static_cast<double>(i % 3);
  }
  const FitCase fits[] = {{"Poisson", Fam::Poisson, false},
                          {"Bernoulli", Fam::Bernoulli, false},
                          {"Gamma, prior weights", Fam::Gamma, true},
                          {"Gaussian", Fam::Gaussian, false}};
  for (const FitCase& fc : fits) {
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double mu = std::exp(eta[i]);
      switch (fc.family) {
        case Fam::Bernoulli: y[i] = u(gen) < 1.0 / (1.0 + std::exp(-eta[i])) ? 1.0 : 0.0; break;
        case Fam::Gamma: y[i] = std::gamma_distribution<double>(5.0, mu / 5.0)(gen); break;
        case Fam::Gaussian: y[i] = eta[i] + std::normal_distribution<double>(0.0, 0.3)(gen); break;
        default: y[i] = static_cast<double>(std::poisson_distribution<int>(mu)(gen)); break;
      }
    }
    for (const BlockCase& dc : designs) {
      SCOPED_TRACE(std::string(fc.name) + ", " + dc.name);
      auto only = build_for(dc, FitRows::CompactOnly);
      auto kept = build_for(dc, FitRows::Dense);
      ASSERT_TRUE(only.has_value()) << only.error().display();
      ASSERT_TRUE(kept.has_value()) << kept.error().display();
      ASSERT_EQ(only->model_matrix.rows, 0u);
      ASSERT_TRUE(only->re_blocks.has_value() && kept->re_blocks.has_value());
      EXPECT_EQ(row_count(*only), n);
      EXPECT_EQ(column_count(*only), kept->model_matrix.cols);
      // The builder writes the dense part as the kept X holds it, to the bit.
      EXPECT_EQ(only->re_blocks->dense_x, kept->re_blocks->dense_x);
      EXPECT_EQ(only->re_blocks->level, kept->re_blocks->level);
      EXPECT_EQ(only->re_blocks->partition.diagonal, kept->re_blocks->partition.diagonal);
      kept->re_blocks.reset();
      // Beyond some 2000 levels no compact form is made, and every reader
      // of the rows takes the block form; dropped here to stand for that.
      auto fd = fit_case(fc.family, *kept, y, w, fc.weighted);
      ASSERT_TRUE(fd.has_value()) << fd.error().display();
      auto ad = fit_case(fc.family, *kept, y, w, fc.weighted, fd->rho);
      auto at = with_family(fc.family, [&](const auto& fam) {
        return evaluation_with(fam, *kept, y, w, fc.weighted, fd->rho);
      });
      ASSERT_TRUE(ad.has_value() && at.has_value());
      for (const bool with_compact : {true, false}) {
        SCOPED_TRACE(with_compact ? "with the compact form" : "block form alone");
        if (!with_compact) only->compact.reset();
        auto fo = fit_case(fc.family, *only, y, w, fc.weighted);
        ASSERT_TRUE(fo.has_value()) << fo.error().display();
        EXPECT_TRUE(fo->converged);
        expect_blocks_reach_dense(fc, *only, *kept, y, w, *fo, *fd, *ad, *at);
      }
    }
  }
}

// A design that keeps no X holds its penalties in the block form alone.
// What the criterion reads of them is what it reads of the p × p ones: the
// rows each reaches, the groups of those that overlap (a tensor's two) and
// each group's entries, so the penalty determinant is the same to the bit,
// whether the groups are formed once by the driver or by the criterion.
TEST(ReBlocks, PenaltiesInBlocksAloneReadAsTheDenseOnes) {
  const std::size_t n = 1500;
  Matrix x = covariates(n, 40, 9, 13);
  for (std::size_t i = 0; i < n; ++i) x(i, 2) = std::fmod(0.618034 * static_cast<double>(i), 1.0);
  const std::vector<TermSpec> terms{{TermSpec::Re{1}}, {TermSpec::Te{0, 2, 4, 3}}};
  auto only = build_additive_design(x, terms, FitRows::CompactOnly);
  auto kept = build_additive_design(x, terms, FitRows::Dense);
  ASSERT_TRUE(only.has_value() && kept.has_value());
  ASSERT_TRUE(penalties_in_blocks(*only));
  ASSERT_FALSE(penalties_in_blocks(*kept));
  const std::size_t p = kept->model_matrix.cols;
  for (std::size_t j = 0; j < kept->penalties.size(); ++j) {
    EXPECT_EQ(penalty_support(*only, j), penalty_support(kept->penalties[j])) << j;
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b)
        ASSERT_EQ(penalty_entry(*only, j, a, b), kept->penalties[j](a, b)) << j << ": " << a << ", " << b;
  }
  const score::PenaltyGroups from_blocks = score::penalty_groups(*only);
  const score::PenaltyGroups dense = score::penalty_groups(kept->penalties);
  ASSERT_EQ(from_blocks.groups.size(), dense.groups.size());
  for (std::size_t g = 0; g < dense.groups.size(); ++g) {
    EXPECT_EQ(from_blocks.groups[g].members, dense.groups[g].members);
    EXPECT_EQ(from_blocks.groups[g].rows, dense.groups[g].rows);
  }
  const Vector rho{0.3, -1.0, 2.0};
  auto by_blocks = score::penalty_determinant(from_blocks, only->penalties, only->penalty_ranks,
                                              only->penalty_log_pdets, VectorView(rho));
  auto by_dense = score::penalty_determinant(kept->penalties, kept->penalty_ranks, kept->penalty_log_pdets,
                                             VectorView(rho));
  ASSERT_TRUE(by_blocks.has_value() && by_dense.has_value());
  EXPECT_EQ(by_blocks->value, by_dense->value);
  EXPECT_EQ(by_blocks->gradient, by_dense->gradient);
  EXPECT_EQ(by_blocks->hessian, by_dense->hessian);
}

// The quantile warm start in block form against the dense one: one
// ridged factor of X'X + S (cond ≈ 1e3 here) and a few solves with it,
// then the same sorted residuals, so β and the residual scale agree to a
// few ε·cond.
TEST(ReBlockFits, QuantileWarmStartEqualsTheDenseOne) {
  constexpr double kTolerance = 1e-10;
  for (const std::size_t levels : {3u, 40u, 300u}) {
    SCOPED_TRACE(levels);
    const std::size_t n = 900;
    const Matrix x = covariates(n, levels, 2, 9);
    std::mt19937 gen(10);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i)
      y[i] = std::sin(static_cast<double>(x(i, 1))) + 0.3 * std::student_t_distribution<double>(2.0)(gen);
    auto design = build({"single re", {}, levels}, x);
    ASSERT_TRUE(design.has_value() && design->re_blocks.has_value());
    for (const double tau : {0.1, 0.5}) {
      auto blocked = fit::elf_warm_start(design->model_matrix, VectorView(y), design->penalties, tau,
                                         &*design->re_blocks);
      auto dense = fit::elf_warm_start(design->model_matrix, VectorView(y), design->penalties, tau);
      ASSERT_TRUE(blocked.has_value() && dense.has_value());
      expect_relative(blocked->beta, dense->beta, kTolerance, "beta");
      EXPECT_LE(std::fabs(blocked->residual_scale - dense->residual_scale), kTolerance * dense->residual_scale);
    }
  }
}

// The quantile inner fit at fixed ρ in block form against the dense one,
// through each way out of its loop: the same steps up to rounding, so β,
// W, the deviance and the factor's ln|H + δI| and inverse agree to a few
// ε·cond(H) (cond ≈ 1e4 here), far inside 1e-10 relative.
TEST(ReBlockFits, QuantileInnerFitEqualsTheDenseOne) {
  constexpr double kTolerance = 1e-10;
  // One step more moves no coefficient by 1e-7·σ = 1e-8 (β ~ 0.5 here),
  // and W, which reads η over λ = 0.05, by 2e-7 of itself: 1e-6.
  constexpr double kStepTolerance = 1e-6;
  const std::size_t n = 600, levels = 40;
  const Matrix x = covariates(n, levels, 2, 7);
  std::mt19937 gen(8);
  Vector b(levels), y(n);
  for (double& e : b) e = std::normal_distribution<double>(0.0, 0.5)(gen);
  for (std::size_t i = 0; i < n; ++i)
    y[i] = b[static_cast<std::size_t>(x(i, 1))] + 0.3 * std::student_t_distribution<double>(3.0)(gen);
  auto design = build({"single re", {}, levels}, x);
  ASSERT_TRUE(design.has_value() && design->re_blocks.has_value());
  const family::Elf elf = family::elf_identity(0.3, 0.1, 0.05);
  const Vector warm(design->model_matrix.cols, 0.1);
  struct Case {
    const char* name;
    inner::InnerSettings settings;
    double rho;
  };
  const Case cases[] = {
      {"converged", inner::kElfInnerSettings, 1.0},
      {"weakly penalized", inner::kElfInnerSettings, -4.0},
      {"no iteration", {.max_iter = 0, .tol = 1e-7, .max_halvings = 20}, 1.0},
      {"no step length", {.max_iter = 50, .tol = 1e-7, .max_halvings = 0}, 1.0},
      {"out of iterations", {.max_iter = 2, .tol = 1e-7, .max_halvings = 20}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inner::ElfProblem<family::Elf> blocked{
        .fit = fit::make_fit_problem(elf, *design, VectorView(y), std::nullopt, /*in_blocks=*/true),
        .beta_warm = VectorView(warm)};
    inner::ElfProblem<family::Elf> dense{.fit = fit::make_fit_problem(elf, *design, VectorView(y), std::nullopt),
                                         .beta_warm = VectorView(warm)};
    ASSERT_NE(blocked.fit.re_blocks, nullptr);
    ASSERT_EQ(dense.fit.re_blocks, nullptr);
    blocked.fit.settings = dense.fit.settings = c.settings;
    const Vector rho{c.rho};
    auto fb = inner::fit_at(blocked, VectorView(rho));
    auto fd = inner::fit_at(dense, VectorView(rho));
    ASSERT_TRUE(fb.has_value()) << fb.error().display();
    ASSERT_TRUE(fd.has_value()) << fd.error().display();
    ASSERT_TRUE(fb->block_factor.has_value());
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
    EXPECT_LE(std::fabs(fb->deviance - fd->deviance), tol * std::fabs(fd->deviance));
    // ln|H| sums p logarithms, each off by a relative error: absolute, at a
    // ln|H| that may lie near zero.
    const double log_det = inner::fit_log_det(*fd);
    EXPECT_LE(std::fabs(inner::fit_log_det(*fb) - log_det), tol * std::max(1.0, std::fabs(log_det)));
    expect_relative(inner::fit_inverse(*fb).data, inner::fit_inverse(*fd).data, tol, "inverse");
  }
}

// The quantile fit of an "re" design in block form against the same fit
// factored densely: the warm start, every inner fit (with its ridge), the
// criterion and the summaries solve the same equations in another order,
// so the two agree to a few ε·cond(H) per step. The inner fit stops once a
// step moves no coefficient by 1e-7·σ, but both paths take the same steps
// up to rounding and stop at the same iteration, so their β differ by
// rounding, not by that tolerance.
constexpr double kQuantileFitTolerance = 1e-8;
TEST(ReBlockFits, QuantileReachesTheDenseFit) {
  struct Case {
    const char* name;
    std::size_t n, levels;
    double tau, sigma;  // σ 0: the driver's automatic σ
    bool weighted;
  };
  const Case cases[] = {
      {"median, few levels", 400, 8, 0.5, 0.0, false},
      {"lower quartile, few levels, prior weights", 400, 8, 0.25, 0.0, true},
      {"upper decile, given sigma", 600, 30, 0.9, 0.2, false},
      {"median, 500 levels", 1000, 500, 0.5, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix x = covariates(c.n, c.levels, 2, 5);
    std::mt19937 gen(6);
    std::normal_distribution<double> effect(0.0, 0.5);
    std::student_t_distribution<double> noise(3.0);
    Vector b(c.levels), y(c.n), w(c.n);
    for (double& e : b) e = effect(gen);
    for (std::size_t i = 0; i < c.n; ++i) {
      y[i] = 0.3 + b[static_cast<std::size_t>(x(i, 1))] + 0.3 * noise(gen);
      w[i] = 1.0 + static_cast<double>(i % 3);
    }
    const DesignCase single{"single re", {}, c.levels};
    auto blocked = build(single, x);
    auto dense = build(single, x);
    ASSERT_TRUE(blocked.has_value() && dense.has_value());
    ASSERT_TRUE(blocked->re_blocks.has_value());
    dense->re_blocks.reset();
    // The block form alone, as a design of many levels built for the fit
    // keeps it (no X, no compact form beyond some 2000 levels, and its
    // penalty in the block form only).
    ModelDesign rows_free = *blocked;
    rows_free.model_matrix = {};
    rows_free.compact.reset();
    rows_free.penalties.assign(1, Matrix());
    ASSERT_TRUE(penalties_in_blocks(rows_free));
    std::optional<VectorView> pw;
    if (c.weighted) pw = VectorView(w);
    auto fb = fit::fit_elf(c.tau, c.sigma, 0.0, std::move(*blocked), c.n, VectorView(y), pw);
    auto fr = fit::fit_elf(c.tau, c.sigma, 0.0, std::move(rows_free), c.n, VectorView(y), pw);
    auto fd = fit::fit_elf(c.tau, c.sigma, 0.0, std::move(*dense), c.n, VectorView(y), pw);
    ASSERT_TRUE(fb.has_value()) << fb.error().display();
    ASSERT_TRUE(fr.has_value()) << fr.error().display();
    ASSERT_TRUE(fd.has_value()) << fd.error().display();
    EXPECT_TRUE(fb->converged);
    EXPECT_TRUE(fr->converged);
    EXPECT_TRUE(fd->converged);
    expect_same_model(*fb, *fd, kQuantileFitTolerance);
    {
      SCOPED_TRACE("blocks alone");
      expect_same_model(*fr, *fd, kQuantileFitTolerance);
    }
  }
}

}  // namespace
}  // namespace kavri::design
