// A tensor margin's smoothing parameter taken to 1e20: the model at fixed ρ
// against the criterion in the design's own coordinates while they hold
// their digits (to 1e8), and from 1e12 against the model with that
// margin's penalized directions removed, fitted apart, which is the limit
// it must reach; edf held in [M_p, p], each term's edf falling as its own
// λ grows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "design/additive.h"
#include "design/penalty.h"
#include "design/stable_form.h"
#include "design_fixtures.h"
#include "family/gamma.h"
#include "family/gaussian.h"
#include "family/poisson.h"
#include "fit/plain_driver.h"
#include "score/envelope.h"

namespace kavri::fit {
namespace {

using design::ModelDesign;
using linalg::Matrix;
using linalg::Vector;

constexpr std::size_t kRows = 300;

// Two correlated smooth covariates, a third, and a four-level grouping.
Matrix covariates() {
  Matrix x(kRows, 4);
  for (std::size_t i = 0; i < kRows; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(kRows - 1);
    const double u = std::fmod(0.618034 * static_cast<double>(i), 1.0);
    x(i, 0) = u;
    x(i, 1) = 0.8 * u + 0.2 * std::fmod(0.414214 * static_cast<double>(i), 1.0);
    x(i, 2) = std::sin(6.0 * t) + 0.3 * t;
    x(i, 3) = static_cast<double>(i % 4);
  }
  return x;
}

// The linear predictor, and a response of each family about it with
// deterministic noise.
Vector response(const Matrix& x, const std::string& family) {
  Vector y(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    const double eta = 0.4 + std::sin(3.0 * x(i, 0)) * x(i, 1) + 0.3 * x(i, 2) + 0.1 * x(i, 3);
    const double noise = std::sin(37.0 * static_cast<double>(i) + 1.0);
    if (family == "gaussian") y[i] = eta + 0.2 * noise;
    if (family == "poisson") y[i] = std::floor(std::exp(eta) * (1.0 + 0.6 * noise) + 0.5);
    if (family == "gamma") y[i] = std::exp(eta) * (1.0 + 0.4 * noise);
  }
  return y;
}

// The design of `terms` in its stable coordinates with the penalized
// coordinates of penalty `j` removed, and penalty j with them: the model
// that λ_j → ∞ leaves. Its predictor is one the stable form leaves alone,
// so it is fitted in the coordinates given; `kept` receives the columns it
// keeps. It is fitted densely: blocks and compact forms are compared with
// the dense path elsewhere.
ModelDesign without_penalty(const ModelDesign& original, std::size_t j, std::vector<std::size_t>& kept) {
  ModelDesign stable = original;
  EXPECT_TRUE(design::to_stable_form(stable).has_value());
  const std::size_t p = stable.model_matrix.cols;
  kept.clear();
  for (std::size_t c = 0; c < p; ++c)
    if (stable.penalties[j](c, c) == 0.0) kept.push_back(c);
  const std::size_t q = kept.size();
  ModelDesign out;
  out.model_matrix = Matrix(kRows, q);
  for (std::size_t i = 0; i < kRows; ++i)
    for (std::size_t c = 0; c < q; ++c) out.model_matrix(i, c) = stable.model_matrix(i, kept[c]);
  for (std::size_t k = 0; k < stable.penalties.size(); ++k) {
    if (k == j) continue;
    Matrix s(q, q);
    for (std::size_t a = 0; a < q; ++a)
      for (std::size_t b = 0; b < q; ++b) s(a, b) = stable.penalties[k](kept[a], kept[b]);
    auto summary = design::penalty_rank_and_log_pdet(s);
    EXPECT_TRUE(summary.has_value());
    out.penalties.push_back(std::move(s));
    out.penalty_ranks.push_back(summary->rank);
    out.penalty_log_pdets.push_back(summary->log_pdet);
  }
  out.null_space_dim = stable.null_space_dim;
  out.predictor = design::Predictor{design::RePredictor{}};
  return out;
}

struct DesignCase {
  const char* name;
  std::vector<design::TermSpec> terms;
};

template <class F>
void check_limits(const F& family, const Matrix& x, const Vector& y, const DesignCase& c) {
  auto built = design::build_additive_design(x, c.terms);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const std::size_t m = built->penalties.size(), p = built->model_matrix.cols;
  const double m_p = static_cast<double>(built->null_space_dim);
  // The margin under test: the tensor's first penalty. Every term before
  // it ("cr" or "re") has one.
  std::size_t j = 0;
  while (!c.terms[j].is<design::TermSpec::Te>()) ++j;
  Vector rho(m, 1.0);

  double previous_edf = INFINITY;
  for (const double lambda : {1.0, 1e4, 1e8, 1e12, 1e16, 1e20}) {
    SCOPED_TRACE("lambda " + std::to_string(lambda));
    rho[j] = std::log(lambda);
    auto model = fit_family_at(family, *built, kRows, y, std::nullopt, rho);
    ASSERT_TRUE(model.has_value()) << model.error().display();
    // edf within [M_p, p] and the margin's own edf falling with its λ, up
    // to the inner fit's tolerance (1e-9 of the deviance moves β, and so
    // W and the traces, by about 1e-9 relative).
    EXPECT_GE(model->edf_total, m_p - 1e-8);
    EXPECT_LE(model->edf_total, static_cast<double>(p) + 1e-8);
    EXPECT_LE(model->edf_per_term[j], previous_edf + 1e-8);
    previous_edf = model->edf_per_term[j];
    if (lambda < 1e12) {
      // Up to 1e4 the design's own coordinates still hold their digits:
      // λ·S rounds into the margin's null space by 1e-16·λ·‖S‖ ≤ 1e-12,
      // against information of 1e-2 or more along the correlated
      // covariates' weakest direction. (At 1e8 that rounding already moves
      // V there by some 4e-7, and the limit is still O(1/λ) away: there
      // only the range and the monotone edf are checked.) V from inner
      // fits settled to |ΔD|/|D| < 1e-14 against the fit's value, whose
      // inner fit stops at 1e-9 of the deviance: V reads β to second
      // order, so 1e-8 relative.
      if (lambda > 1e4) continue;
      auto problem = make_fit_problem(family, *built, y, std::nullopt);
      problem.settings.tol = 1e-14;
      problem.settings.max_iter = 400;
      const score::CriterionView view = make_criterion_view(family, *built, y, std::nullopt);
      auto own = score::envelope_score(problem, view, rho);
      ASSERT_TRUE(own.has_value()) << own.error().display();
      EXPECT_NEAR(model->reml_value, own->value, 1e-8 * std::fabs(own->value));
      continue;
    }

    // The limit: V, edf and the covariance of the model without the
    // margin's penalized directions. They differ from it by O(a/(λ·d)),
    // a the data's information along a removed direction (at most about
    // the rows, 300, times the family's weight) and d ≥ 1e-3 the smallest
    // non-zero diagonal of the rescaled margin penalty: 3e-7 of V at
    // λ = 1e12, far less beyond. The fits' own rounding is that of a
    // graded factor, some 1e-12 relative. So V to 1e-8 relative, edf to
    // 1e-6, the covariance to 1e-6 of its diagonal's scale.
    std::vector<std::size_t> kept;
    const ModelDesign reduced = without_penalty(*built, j, kept);
    Vector reduced_rho;
    for (std::size_t k = 0; k < m; ++k)
      if (k != j) reduced_rho.push_back(rho[k]);
    auto limit = fit_family_at(family, reduced, kRows, y, std::nullopt, reduced_rho);
    ASSERT_TRUE(limit.has_value()) << limit.error().display();
    // The limit is fitted in the stable coordinates, whose criterion is
    // the design's moved by the form's constant.
    ModelDesign stable = *built;
    auto form = design::to_stable_form(stable);
    ASSERT_TRUE(form.has_value());
    EXPECT_NEAR(model->reml_value + form->criterion_offset, limit->reml_value, 1e-8 * std::fabs(limit->reml_value));
    EXPECT_NEAR(model->edf_total, limit->edf_total, 1e-6);
    EXPECT_NEAR(model->scale, limit->scale, 1e-6 * limit->scale);

    // The limit's covariance in the stable coordinates, zero on the
    // removed ones, then in the design's.
    Matrix expected(p, p);
    for (std::size_t a = 0; a < kept.size(); ++a)
      for (std::size_t b = 0; b < kept.size(); ++b) expected(kept[a], kept[b]) = limit->vcov(a, b);
    design::to_design_covariance(*form, expected);
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b) {
        const double scale = std::sqrt(std::fabs(expected(a, a) * expected(b, b))) + 1e-300;
        ASSERT_NEAR(model->vcov(a, b), expected(a, b), 1e-6 * scale) << a << "," << b;
      }
  }
}

TEST(StableLimits, AMarginsPenaltyToInfinityReachesTheModelWithoutIt) {
  const Matrix x = covariates();
  const DesignCase cases[] = {
      {"te(5, 5)", {testing::te_term(0, 1, 5, 5)}},
      {"te + re", {testing::te_term(0, 1, 5, 5), testing::re_term(3)}},
      {"cr + te + re", {testing::cr_term(2, 6), testing::te_term(0, 1, 5, 5), testing::re_term(3)}},
      {"te(4, 6), unequal margins", {testing::te_term(0, 1, 4, 6)}},
  };
  for (const DesignCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("gaussian");
      check_limits(family::gaussian_identity(), x, response(x, "gaussian"), c);
    }
    {
      SCOPED_TRACE("poisson");
      check_limits(family::poisson_log(), x, response(x, "poisson"), c);
    }
    {
      SCOPED_TRACE("gamma");
      check_limits(family::gamma_log(), x, response(x, "gamma"), c);
    }
  }
}

}  // namespace
}  // namespace kavri::fit
