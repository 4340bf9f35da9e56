// A tensor margin's smoothing parameter taken to 1e20 at fixed ρ. Up to
// 1e8 the model (V, edf in total and per term, the scale and the
// covariance) against a reference worked out apart in long double in the
// design's own coordinates (reference_fit.h), which still holds some ten
// digits there, and up to 1e4 against the criterion those coordinates give
// in double; from 1e12 against the model with that margin's penalized
// directions removed, fitted apart, which is the limit it must reach. edf
// held in [M_p, p], each term's edf falling as its own λ grows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
#include "reference_fit.h"
#include "score/envelope.h"

namespace kavri::fit {
namespace {

using design::ModelDesign;
using linalg::Matrix;
using linalg::Vector;

constexpr std::size_t kRows = 300;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kLongEpsilon = std::numeric_limits<long double>::epsilon();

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

// What a family's inner stopping rule leaves in V and in the scale, each
// relative to itself. The Gaussian's fit is one solve. The Poisson and
// Gamma fits stop once an iteration moves D by less than 1e-9 of itself.
// V reads the stopped iterate to second order through D + P, but to first
// order through ln|H|: ½·Σ_i h_i·ω_i·δη_i, with Σ_i h_i·ω_i = tr(H⁻¹X'ΩX)
// ≤ p ≤ 34 and δη what the stop leaves. The Poisson keeps the factor of
// the iterate before the last, one Newton step from the end, which moves η
// by at most 2e-9 in these fits: 3e-8 against |V| ≥ 8. The Gamma's Fisher
// scoring converges at a rate near 0.1 and its stopping step moves η by
// at most 7e-7, so δη ≲ 1e-7: 2e-6 against |V| ≥ 350. Hence 1e-8 of |V|.
// The Gamma's Pearson scale P/(n − edf) reads η to first order too:
// Σ_i |∂P/∂η_i| = 2·Σ_i |y_i/μ_i − 1|·y_i/μ_i ≤ 200 against P ≥ 24, so
// δη of 1e-7 moves it by at most 8e-7 of itself: 1e-6.
struct InnerStop {
  double value;
  double scale;
};
constexpr InnerStop kClosedForm{0.0, 0.0};
constexpr InnerStop kPoissonStop{1e-8, 0.0};
constexpr InnerStop kGammaStop{1e-8, 1e-6};

template <class F>
void check_limits(const F& family, testing::ReferenceFamily reference_family, InnerStop stop, const Matrix& x,
                  const Vector& y, const DesignCase& c) {
  auto built = design::build_additive_design(x, c.terms);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const std::size_t m = built->penalties.size(), p = built->model_matrix.cols;
  const double m_p = static_cast<double>(built->null_space_dim);
  // The margin under test: the tensor's first penalty. Every term before
  // it ("cr" or "re") has one.
  std::size_t j = 0;
  while (!c.terms[j].is<design::TermSpec::Te>()) ++j;
  Vector rho(m, 1.0);
  const testing::ReferencePenalties reference_penalties = testing::reference_penalties(*built);
  double condition_at_one = 0.0;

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
      // Against the reference. Its H, formed in the design's coordinates,
      // takes λ·S rounded by ε_ld·λ·‖S‖ (‖S‖ = 1), against the information
      // h_min ≈ 0.04 to 0.08 left along the margin's null space: what it
      // reads along the weakest directions holds ε_ld·cond(H), cond(H) ≈
      // λ/h_min, 3e-10 at λ = 1e8. The fit factors a graded H in its stable
      // coordinates, λ on coordinates of its own, so it keeps the digits of
      // the model at λ = 1: ε·cond(H) there, cond ≈ 3e4 to 1e5, some 2e-11.
      // Ten times their sum bounds edf, each term's edf, H_F⁻¹ relative to
      // its diagonal, the profiled scale, and V, whose ln|H| moves by the
      // relative error of H's few weakest eigenvalues. edf and H_F read the
      // final μ, which the Poisson's Newton steps leave settled far below
      // that; the Gamma's expected weight is 1.
      const testing::ReferenceFit ref = testing::reference_fit(reference_family, *built, reference_penalties, y, rho);
      if (lambda == 1.0) condition_at_one = ref.condition;
      const double rounding = 10.0 * (kLongEpsilon * ref.condition + kEpsilon * condition_at_one);
      EXPECT_NEAR(model->reml_value, ref.value, rounding + stop.value * std::fabs(ref.value));
      EXPECT_NEAR(model->edf_total, ref.edf_total, rounding);
      for (std::size_t k = 0; k < m; ++k) EXPECT_NEAR(model->edf_per_term[k], ref.edf_per_term[k], rounding) << k;
      EXPECT_NEAR(model->scale, ref.scale, (rounding + stop.scale) * ref.scale);
      // The covariance is scale·H_F⁻¹: H_F⁻¹ to rounding, so the covariance
      // to the scale's allowance besides.
      for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = 0; b < p; ++b) {
          const double unit = std::sqrt(ref.vcov(a, a) * ref.vcov(b, b)) / ref.scale;
          ASSERT_NEAR(model->vcov(a, b) / model->scale, ref.vcov(a, b) / ref.scale, rounding * unit) << a << "," << b;
        }
      if (lambda > 1e4) continue;

      // Up to 1e4 the criterion in double in the design's own coordinates,
      // with inner fits settled to |ΔD|/|D| < 1e-14, still holds ε·cond(H)
      // ≤ 6e-11 (at 1e8 λ·S rounds into the margin's null space by 1e-8,
      // which moves V there by some 4e-7): against the reference, ten
      // times that, which checks the formula apart from the fit's stop;
      // against the fit's value, whose inner fit stops at 1e-9 of the
      // deviance, 1e-8 relative as above.
      auto problem = make_fit_problem(family, *built, y, std::nullopt);
      problem.settings.tol = 1e-14;
      problem.settings.max_iter = 400;
      const score::CriterionView view = make_criterion_view(family, *built, y, std::nullopt);
      auto own = score::envelope_score(problem, view, rho);
      ASSERT_TRUE(own.has_value()) << own.error().display();
      EXPECT_NEAR(own->value, ref.value, 10.0 * kEpsilon * ref.condition);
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
      check_limits(family::gaussian_identity(), testing::ReferenceFamily::Gaussian, kClosedForm, x,
                   response(x, "gaussian"), c);
    }
    {
      SCOPED_TRACE("poisson");
      check_limits(family::poisson_log(), testing::ReferenceFamily::Poisson, kPoissonStop, x, response(x, "poisson"),
                   c);
    }
    {
      SCOPED_TRACE("gamma");
      check_limits(family::gamma_log(), testing::ReferenceFamily::Gamma, kGammaStop, x, response(x, "gamma"), c);
    }
  }
}

}  // namespace
}  // namespace kavri::fit
