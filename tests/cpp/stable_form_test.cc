// The stable coordinates of a design: the same column space (X̃ = X·T), each
// penalty T'·S·T exactly diagonal, and the model mapped back unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "design/additive.h"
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

}  // namespace
}  // namespace kavri::design
