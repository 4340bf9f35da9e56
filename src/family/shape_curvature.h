// The second-order shape traits of a family: what the criterion's exact
// Hessian over (ρ, shape coordinates) reads per row besides the slopes of
// `HasShapeDerivatives`. β̂ follows a shape coordinate through ∂²d/∂η∂t,
// the criterion's row weight ω = ½w·∂²d/∂η² through ∂³d/∂η²∂t, and the
// second derivatives of both need one more order in η and in t.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "family/family.h"

namespace kavri::family {

// Second derivatives of one row's unit deviance in shape coordinates t_c,
// t_e at fixed μ (clamps of the shape map left out), with its first two
// η-derivatives.
struct ShapeCurvature {
  double deviance;  // ∂²d/∂t_c∂t_e
  double eta;       // ∂³d/∂η∂t_c∂t_e
  double eta_eta;   // ∂⁴d/∂η²∂t_c∂t_e
};

// Families whose criterion has an exact Hessian over the shape: per row the
// above and the mixed slope ∂⁴d/∂η³∂t_c, and the Hessian of c(y). The
// η-curvature of the criterion's weight (w·½∂⁴d/∂η⁴) is the family's
// observed or working weight curvature.
template <class F>
concept HasShapeHessian = HasShapeDerivatives<F> && HasSaturatedShapeCurvature<F> &&
                          requires(const F& f, double x, std::size_t c) {
                            { f.deviance_shape_curvature_slopes(x, x, c, c) } -> std::same_as<ShapeCurvature>;
                            { f.deviance_shape_eta3_slope(x, x, c) } -> std::same_as<double>;
                          };

// One row's shape quantities from one call of a family's `shape_row`(w, y,
// μ, terms), which forms the row's logarithms, powers and special functions
// once for all of them; each is the value of the per-quantity function it
// stands for, bit for bit. The caller points each span at storage for the
// k shape coordinates, or leaves it empty where it needs none of those
// quantities, and the family writes only what it is asked for.
struct ShapeRowTerms {
  std::span<ShapeSlopes> slopes = {};        // k: `deviance_shape_slopes`
  std::span<double> eta3 = {};               // k: `deviance_shape_eta3_slope`
  std::span<ShapeCurvature> curvature = {};  // k(k + 1)/2: `deviance_shape_curvature_slopes`, see `shape_pair`
  // The η-slopes of the criterion's row weight with the prior weight w:
  // the observed weight's of a re-weighted family, else the working weight's.
  bool weight_slopes = false;
  double weight_slope = 0.0;      // dω/dη
  double weight_curvature = 0.0;  // d²ω/dη²
};

// The place of the pair c ≤ e in `ShapeRowTerms::curvature`: the upper
// triangle row by row, (0, 0), (0, 1), …, (0, k − 1), (1, 1), ….
constexpr std::size_t shape_pair(std::size_t c, std::size_t e, std::size_t k) {
  return c * k - c * (c - 1) / 2 + (e - c);
}

// Families that give a row's shape quantities in one call: the criterion's
// row loops read a row through it alone, so that no row's logarithms,
// powers or special functions are formed twice. Its exact shape Hessian
// needs it.
template <class F>
concept HasShapeRow = HasShapeHessian<F> && requires(const F& f, double x, ShapeRowTerms& terms) {
  { f.shape_row(x, x, x, terms) } -> std::same_as<void>;
};

// A row's weight slopes dω/dη and d²ω/dη² (see `ShapeRowTerms`) from a
// family's `shape_row`, asked for those alone: the per-quantity functions
// of such a family read them here.
struct RowWeightSlopes {
  double slope, curvature;
};
template <class F>
RowWeightSlopes shape_row_weight_slopes(const F& f, double w, double y, double mu) {
  ShapeRowTerms terms{.weight_slopes = true};
  f.shape_row(w, y, mu, terms);
  return {terms.weight_slope, terms.weight_curvature};
}

// A family whose constant c(y) (weighted, at a given φ), its shape Hessian
// and its analytic shape gradient come from one pass over the rows:
// `saturated_terms`(y, μ, w, φ), read by overloads of `saturated_loglik`,
// `analytic_shape_score_gradient` and `saturated_shape_hessian`, each bit
// for bit the call with (y, μ, w) it stands for.
template <class F>
concept HasSaturatedTerms = requires(const F& f, VectorView v, double x) {
  { f.saturated_loglik(f.saturated_terms(v, v, v, x)) } -> std::same_as<double>;
  { f.analytic_shape_score_gradient(f.saturated_terms(v, v, v, x), x, x, x) } -> std::same_as<std::optional<Vector>>;
  { f.saturated_shape_hessian(f.saturated_terms(v, v, v, x)) } -> std::same_as<linalg::Matrix>;
};

// The type of those terms, or an empty one for a family without them.
struct NoSaturatedTerms {};
template <class F>
struct SaturatedTermsType {
  using type = NoSaturatedTerms;
};
template <HasSaturatedTerms F>
struct SaturatedTermsType<F> {
  using type = decltype(std::declval<const F&>().saturated_terms(VectorView{}, VectorView{}, VectorView{}, 0.0));
};
template <class F>
using SaturatedTermsOf = typename SaturatedTermsType<F>::type;

// A family whose criterion scale is one of its shape coordinates states
// which (0-based among the shape coordinates); that coordinate is ln φ.
template <class F>
concept HasScaleCoordinate = requires {
  { F::scale_coordinate() } -> std::same_as<std::size_t>;
};

}  // namespace kavri::family
