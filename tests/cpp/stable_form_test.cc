// The stable coordinates of a design: the same column space (X̃ = X·T), each
// penalty T'·S·T exactly diagonal, and the model mapped back unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "design/additive.h"
#include "family/gaussian.h"
#include "family/poisson.h"
#include "fit/plain_driver.h"
#include "score/envelope.h"
#include "design/single_design.h"
#include "design/stable_form.h"
#include "design_fixtures.h"
#include "linalg/lapack.h"

namespace kavri::design {
namespace {

using linalg::Matrix;

double largest_abs(const Matrix& m) {
  double out = 0.0;
  for (double v : m.data) out = std::max(out, std::fabs(v));
  return out;
}

struct DesignCase {
  const char* name;
  std::vector<TermSpec> terms;  // empty: the single "cr" design of column 0, k = 8
};

Result<ModelDesign> build(const DesignCase& c, const Matrix& x) {
  if (c.terms.empty()) return build_single_design(SingleDesign::Cr, x.view(), 8);
  return build_additive_design(x.view(), c.terms);
}

// The mixed covariates and a fifth, smooth column of their rows.
Matrix five_covariates(std::size_t n) {
  const Matrix mixed = testing::mixed_covariates(n);
  Matrix x(n, 5);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 4; ++c) x(i, c) = mixed(i, c);
    x(i, 4) = std::sin(5.0 * static_cast<double>(i) / static_cast<double>(n)) + 0.1 * static_cast<double>(i % 7);
  }
  return x;
}

TEST(StableForm, SameColumnsAndDiagonalPenalties) {
  const Matrix x = five_covariates(300);
  const DesignCase cases[] = {
      {"single cr", {}},
      {"cr + te + re", {testing::cr_term(4, 6), testing::te_term(0, 2, 5, 4), testing::re_term(3)}},
      {"te alone", {testing::te_term(0, 2, 5, 5)}},
  };
  for (const DesignCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto original = build(c, x);
    ASSERT_TRUE(original.has_value()) << original.error().display();
    ModelDesign stable = *original;
    auto form = to_stable_form(stable);
    ASSERT_TRUE(form.has_value()) << form.error().display();
    ASSERT_FALSE(form->terms.empty());
    for (const TermTransform& term : form->terms) {
      const std::size_t s = term.start, w = term.t.rows;
      // X̃ = X·T over the term's columns: the rows are O(1) and T well
      // conditioned, so a few ε·w of the largest entry.
      for (std::size_t i = 0; i < x.rows; ++i)
        for (std::size_t c2 = 0; c2 < w; ++c2) {
          double v = 0.0;
          for (std::size_t r = 0; r < w; ++r) v += original->model_matrix(i, s + r) * term.t(r, c2);
          EXPECT_NEAR(stable.model_matrix(i, s + c2), v, 1e-12) << i << "," << c2;
        }
      for (std::size_t j = 0; j < original->penalties.size(); ++j) {
        const Matrix& so = original->penalties[j];
        const Matrix& sn = stable.penalties[j];
        // T'·S·T against the diagonal: the eigenvectors are orthonormal to
        // about 1e-15·k, so off-diagonal entries of order that of ‖S‖.
        double worst = 0.0;
        for (std::size_t a = 0; a < w; ++a)
          for (std::size_t b = 0; b < w; ++b) {
            double v = 0.0;
            for (std::size_t r = 0; r < w; ++r)
              for (std::size_t q = 0; q < w; ++q) v += term.t(r, a) * so(s + r, s + q) * term.t(q, b);
            worst = std::max(worst, std::fabs(v - sn(s + a, s + b)));
            if (a != b) {
              EXPECT_EQ(sn(s + a, s + b), 0.0);
            }
          }
        EXPECT_LE(worst, 1e-11 * std::max(1.0, largest_abs(so))) << "penalty " << j;
      }
    }
  }
}

// V and its gradient in the design's coordinates and in the stable ones at
// a moderate ρ, where the design's own coordinates are still accurate: the
// two are one model, so V moves by the offset alone and the gradient not at
// all. The inner fits run to |ΔD|/|D| < 1e-14, so each V is settled to a
// few hundred ε·|V| (the envelope reads β to second order in D + P and to
// first in ln|H| through W); 1e-10 relative covers both and is a thousand
// times below the 1e-5 that a wrong log-determinant term would leave.
template <class F>
void expect_same_criterion(const F& family, const ModelDesign& original, const linalg::Vector& y,
                           const linalg::Vector& rho) {
  ModelDesign stable = original;
  auto form = to_stable_form(stable);
  ASSERT_TRUE(form.has_value());
  auto settled = [&](const ModelDesign& d) {
    auto problem = fit::make_fit_problem(family, d, linalg::VectorView(y), std::nullopt);
    problem.settings.tol = 1e-14;
    problem.settings.max_iter = 400;
    const score::CriterionView view = fit::make_criterion_view(family, d, linalg::VectorView(y), std::nullopt);
    return score::envelope_score(problem, view, rho);
  };
  auto a = settled(original);
  auto b = settled(stable);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NEAR(b->value - form->criterion_offset, a->value, 1e-10 * std::fabs(a->value));
  EXPECT_NE(form->criterion_offset, 0.0);
  for (std::size_t j = 0; j < rho.size(); ++j)
    EXPECT_NEAR(b->gradient[j], a->gradient[j], 1e-8 * (1.0 + std::fabs(a->gradient[j]))) << "coordinate " << j;
}

TEST(StableForm, TheCriterionMovesByItsOffsetAlone) {
  const std::size_t n = 300;
  const Matrix x = five_covariates(n);
  linalg::Vector normal(n), counts(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double eta = 0.3 + std::sin(2.0 * x(i, 0)) + 0.4 * x(i, 2) * x(i, 4) + 0.1 * x(i, 3);
    // Deterministic noise: the criterion needs a response, not a sample.
    normal[i] = eta + 0.3 * std::sin(37.0 * static_cast<double>(i));
    counts[i] = std::floor(std::exp(eta) * (1.0 + 0.5 * std::sin(53.0 * static_cast<double>(i))) + 0.5);
  }
  const DesignCase cases[] = {
      {"single cr", {}},
      {"cr + te + re", {testing::cr_term(4, 6), testing::te_term(0, 2, 5, 4), testing::re_term(3)}},
  };
  for (const DesignCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto design = build(c, x);
    ASSERT_TRUE(design.has_value());
    const std::size_t m = design->penalties.size();
    for (const double r : {-1.0, 2.0}) {
      SCOPED_TRACE(r);
      linalg::Vector rho(m, r);
      rho[0] = 0.5;  // the penalties apart from one another
      expect_same_criterion(family::gaussian_identity(), *design, normal, rho);
      expect_same_criterion(family::poisson_log(), *design, counts, rho);
    }
  }
}

}  // namespace
}  // namespace kavri::design
