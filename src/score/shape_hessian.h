// The exact Hessian of the shape-managed families' joint criterion over
// θ = [ρ, shape coordinates] from the refit at θ alone.
//
// V = E + ½ln|H| + terms in θ only, E = P/(2φ) − c(y) − (M_p/2)·ln(2πφ),
// P = D + λβ'S_0β stationary at β̂: X'a + λS_0β̂ = 0, a = ½w·∂d/∂η. With
// g_0 = λS_0β̂ and g_c = X's_c, s_c = ½w·∂²d/∂η∂t_c, β̂ follows θ by
//   b_j = dβ̂/dθ_j = −H⁻¹g_j,
//   H·b_ij = −[X'(ω'⊙e_i⊙e_j + ∂_iω⊙e_j + ∂_jω⊙e_i + f_ij) + λS_0(δ_i0 b_j + δ_j0 b_i) + δ_i0δ_j0·λS_0β̂],
// e_j = X·b_j, ω = ½w·∂²d/∂η² the observed row weight, ∂_cω its explicit
// shape slope, f_ce = ½w·∂³d/∂η∂t_c∂t_e (ρ moves no row function). Then
//   d²E/dθ_idθ_j = ∂²E/∂θ_i∂θ_j + g_i'b_j/φ,
//   d²(½ln|H|)/dθ_idθ_j = ½[tr(H⁻¹Ḧ_ij) − tr(H⁻¹Ḣ_i·H⁻¹Ḣ_j)],
// Ḣ_j = X'diag(ω'⊙e_j + ∂_jω)X + δ_j0·λS_0, and tr(H⁻¹Ḧ_ij) = Σ_r h_r·ω̈_ij,r
// + δ_i0δ_j0·λ·tr(H⁻¹S_0) with the leverages h, where ω̈_ij = ω''e_ie_j +
// ω'·X·b_ij + ∂_iω'·e_j + ∂_jω'·e_i + ∂²_ijω. The term ω'·X·b_ij enters as
// v'b_ij = −z'(H·b_ij), v = X'(ω'⊙h), z = H⁻¹v: no b_ij is formed.
//
// Written once over the shape families with the second-order shape traits;
// H is the one whose ½ln|H| the value takes: the observed one of a
// re-weighted family, the full-Newton fit's own. A refit in random-effect
// block form keeps H in its block factor: the solves, the leverages and the
// traces, tr(H⁻¹S_0) and tr(H⁻¹Ḣ_i·H⁻¹Ḣ_j), are read from it with Ḣ_j in
// block form, and no p × p matrix is formed.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "design/re_blocks.h"
#include "family/family.h"
#include "family/shape_curvature.h"
#include "inner/design_rows.h"
#include "inner/inner_fit.h"
#include "linalg/block_factor.h"
#include "linalg/lapack.h"
#include "linalg/matrix.h"
#include "linalg/products.h"
#include "linalg/vector_pool.h"
#include "score/laplace.h"
#include "score/shape_problem.h"

namespace kavri::score {

// The re-weighted families whose criterion H is the observed one, and the
// full-Newton fit, whose own factor is that H.
template <class F>
inline constexpr bool kHasShapeExactHessian =
    family::HasShapeRow<F> &&
    ((family::PirlsFamily<F> && family::HasObservedWeightFactor<F> && family::HasObservedWeightCurvature<F>) ||
     (F::inner_fit_kind() == family::InnerFitKind::FullNewton && family::HasWorkingWeightSlope<F> &&
      family::HasWorkingWeightCurvature<F>));

namespace detail {
struct ShapeRowPieces;
struct ShapeSolves;
}  // namespace detail

// ∂²V/∂θ∂θ', exactly symmetric, at θ from `fit`, the converged refit there
// with family value `family`; `hessian` is the criterion's observed H of
// that refit with its inverse, `leverage` its h_r = x_r'H⁻¹x_r. A shape
// coordinate the family's map clamps (`clamped`, entry c for coordinate c
// + 1) has a zero row and column: V is flat in it. `rows`, when given, are
// the refit's row pieces with their second order (`shape_row_pieces`);
// `saturated`, when given, the family's `saturated_terms` of the refit.
// `solves`, when given, the refit's β̂ slopes (`shape_solves`) from them.
// A working n-vector comes from `pool` when given.
template <family::Family F>
  requires kHasShapeExactHessian<F>
[[nodiscard]] linalg::Matrix shape_exact_hessian(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                                 const inner::InnerFit& fit, const F& family,
                                                 const LaplaceHessian& hessian, const linalg::Vector& leverage,
                                                 const std::vector<bool>& clamped,
                                                 const detail::ShapeRowPieces* rows = nullptr,
                                                 const family::SaturatedTermsOf<F>* saturated = nullptr,
                                                 const detail::ShapeSolves* solves = nullptr,
                                                 linalg::VectorPool* pool = nullptr);

// ---- Implementation details follow ----

namespace detail {

// The block factor of the criterion's H of a refit in block form: the
// observed H's, or the fit's own where H is the fit's; null for a dense H,
// whose inverse the LaplaceHessian holds.
inline const linalg::BlockFactor* criterion_block_factor(const LaplaceHessian& h, const inner::InnerFit& fit) {
  if (h.block_factor) return &*h.block_factor;
  if (h.inverse.data.empty() && fit.block_factor) return &*fit.block_factor;
  return nullptr;
}

// H⁻¹v, and H⁻¹M for a p × r M.
inline linalg::Vector criterion_solve(const LaplaceHessian& h, const inner::InnerFit& fit, linalg::VectorView v) {
  if (const linalg::BlockFactor* f = criterion_block_factor(h, fit)) return linalg::block_solve(*f, v);
  return linalg::multiply(h.inverse, v);
}
inline linalg::Matrix criterion_solve(const LaplaceHessian& h, const inner::InnerFit& fit, const linalg::Matrix& m) {
  if (const linalg::BlockFactor* f = criterion_block_factor(h, fit)) return linalg::block_solve(*f, m.view());
  return linalg::multiply(h.inverse, m);
}

// S_0·v and v'S_0v of the criterion's one penalty, from the p × p matrix
// or, where the design holds it in its block form alone (0 × 0 here), from
// that.
inline bool penalty_in_blocks(const CriterionView& crit) {
  return crit.re_blocks != nullptr && crit.penalties.front().rows == 0;
}
inline linalg::Vector penalty_times(const CriterionView& crit, linalg::VectorView v) {
  if (penalty_in_blocks(crit))
    return linalg::block_system_times(crit.re_blocks->partition, crit.re_blocks->penalties[0], v);
  return linalg::multiply(crit.penalties[0], v);
}
inline double penalty_quadratic_form(const CriterionView& crit, linalg::VectorView v) {
  if (penalty_in_blocks(crit))
    return linalg::block_quadratic_form(crit.re_blocks->partition, crit.re_blocks->penalties[0], v);
  return linalg::quadratic_form(crit.penalties[0], v);
}

// The leverages x_r'H⁻¹x_r; `blocks` is the refit's block form (null for a
// dense fit). The vector comes from `pool` when given.
inline linalg::Vector criterion_leverages(const LaplaceHessian& h, const inner::InnerFit& fit,
                                          const design::ReBlocks* blocks, const inner::DesignRows& x,
                                          linalg::VectorPool* pool = nullptr) {
  if (const linalg::BlockFactor* f = criterion_block_factor(h, fit)) {
    if (blocks != nullptr) return linalg::block_row_forms(*f, blocks->rows());
    return linalg::block_row_forms(*f, x.dense);
  }
  linalg::Vector out = linalg::take_from(pool, x.rows());
  inner::row_quadratic_forms_into(x, h.inverse, out);
  return out;
}

// tr(H⁻¹S_0), S_0 dense and, for a block fit, also in `blocks`.
inline double criterion_penalty_trace(const LaplaceHessian& h, const inner::InnerFit& fit,
                                      const design::ReBlocks* blocks, const linalg::Matrix& s0) {
  if (const linalg::BlockFactor* f = criterion_block_factor(h, fit)) {
    if (blocks != nullptr) return linalg::block_trace_times(*f, blocks->penalties[0]);
    return linalg::block_trace_times(*f, s0.view());
  }
  return linalg::trace_with_inverse(h.inverse, s0);
}

// What the rows give: per shape coordinate c (columns of the n × k
// matrices) s_c, ∂_cω and ∂_cω', the sum Σ w·∂d/∂t_c over the rows in
// their order (all that is read of that slope), and ω', ω''. The first-order
// pieces alone (s, ∂_cω, Σ w·∂d/∂t_c) are what the gradient reads; the
// others are then left empty. Each row is read through the family's
// `shape_row`, once. With the leverages `h` given, the same pass sums what
// the Hessian's shape pairs read of the rows' own curvature (`ShapePairSums`
// without the e terms), so that no row's functions are formed twice; the
// sums over ζ, which is formed from the pass's own ω', are completed by
// `add_pair_zeta` from the rows' terms the pass keeps.
struct CriterionZeta {
  linalg::Vector z, zeta;  // z = H⁻¹·X'(ω'⊙h), ζ = X·z
};
struct ShapeRowPieces {
  linalg::Matrix s, dw, dw1;
  linalg::Vector dev_sum;  // k
  linalg::Vector w1, w2;
  CriterionZeta zeta;                            // what pair_zeta was formed with, or empty
  linalg::Matrix pair_lev, pair_zeta, pair_dev;  // (m × m, rows and columns from 1)
  // ½w·∂³d/∂η∂t_c∂t_e of each row (n × pairs, in `shape_pair` order),
  // until `add_pair_zeta` sums them.
  linalg::Matrix pair_eta;
};

// z and ζ from the criterion's ω'; rows of prior weight 0 add nothing, as
// their pieces' ω' is 0. The n-vectors come from `pool` when given.
template <family::Family F>
CriterionZeta criterion_zeta(const ShapeProblem<F>& problem, const inner::InnerFit& fit,
                             const LaplaceHessian& hessian, const linalg::Vector& leverage,
                             const linalg::Vector& weight_slope, linalg::VectorPool* pool = nullptr) {
  const inner::FitProblem<F>& fp = problem.fit;
  const inner::DesignRows x = inner::problem_rows(fp);
  const linalg::VectorView w = family::weights_or_ones(fp.prior_weights, fit.n);
  linalg::Vector wh = linalg::take_from(pool, fit.n);
  for (std::size_t r = 0; r < fit.n; ++r) wh[r] = w[r] == 0.0 ? 0.0 : weight_slope[r] * leverage[r];
  CriterionZeta out;
  out.z = criterion_solve(hessian, fit, linalg::VectorView(inner::transpose_times(x, wh)));
  linalg::give_to(pool, std::move(wh));
  out.zeta = linalg::take_from(pool, fit.n);
  inner::times_into(x, out.z, out.zeta);
  return out;
}

// The n-sized pieces come from `pool` when given.
template <family::Family F>
ShapeRowPieces shape_row_pieces(const F& family, linalg::VectorView y, linalg::VectorView w,
                                const inner::InnerFit& fit, std::size_t k, bool second_order = true,
                                const linalg::Vector* h = nullptr, linalg::VectorPool* pool = nullptr) {
  const std::size_t n = fit.n;
  const std::size_t n2 = second_order ? n : 0;
  const bool pairs = second_order && h != nullptr;
  const std::size_t pair_count = k * (k + 1) / 2;
  ShapeRowPieces out{.s = linalg::take_matrix_from(pool, n, k),
                     .dw = linalg::take_matrix_from(pool, n, k),
                     .dw1 = linalg::take_matrix_from(pool, n2, k),
                     .dev_sum = linalg::Vector(k, 0.0),
                     .w1 = linalg::take_from(pool, n2),
                     .w2 = linalg::take_from(pool, n2),
                     .zeta = {},
                     .pair_lev = {},
                     .pair_zeta = {},
                     .pair_dev = {},
                     .pair_eta = {}};
  if (pairs) {
    out.pair_lev = out.pair_dev = linalg::Matrix(k + 1, k + 1);
    out.pair_eta = linalg::take_matrix_from(pool, n, pair_count);
  }
  static_assert(family::HasShapeRow<F>, "the rows are read through the family's shape_row");
  std::vector<family::ShapeSlopes> slopes(k);
  std::vector<double> eta3(second_order ? k : 0);
  std::vector<family::ShapeCurvature> curvature(pairs ? pair_count : 0);
  family::ShapeRowTerms terms{.slopes = slopes, .eta3 = eta3, .curvature = curvature, .weight_slopes = second_order};
  for (std::size_t i = 0; i < n; ++i) {
    if (w[i] == 0.0) {
      // Zero pieces: a pool's vectors hold old values.
      for (std::size_t c = 0; c < k; ++c) {
        out.s(i, c) = out.dw(i, c) = 0.0;
        if (second_order) out.dw1(i, c) = 0.0;
      }
      if (second_order) out.w1[i] = out.w2[i] = 0.0;
      if (pairs)
        for (std::size_t q = 0; q < pair_count; ++q) out.pair_eta(i, q) = 0.0;
      continue;
    }
    family.shape_row(w[i], y[i], fit.mu[i], terms);
    if (pairs)
      for (std::size_t c = 0; c < k; ++c)
        for (std::size_t e = c; e < k; ++e) {
          const std::size_t q = family::shape_pair(c, e, k);
          const family::ShapeCurvature& sc = curvature[q];
          out.pair_lev(c + 1, e + 1) += (*h)[i] * (0.5 * w[i] * sc.eta_eta);
          out.pair_eta(i, q) = 0.5 * w[i] * sc.eta;
          out.pair_dev(c + 1, e + 1) += w[i] * sc.deviance;
        }
    const double half = 0.5 * w[i];
    for (std::size_t c = 0; c < k; ++c) {
      out.s(i, c) = half * slopes[c].eta;
      out.dev_sum[c] += w[i] * slopes[c].deviance;
      out.dw(i, c) = half * slopes[c].eta_eta;
    }
    if (!second_order) continue;
    out.w1[i] = terms.weight_slope;
    out.w2[i] = terms.weight_curvature;
    for (std::size_t c = 0; c < k; ++c) out.dw1(i, c) = half * eta3[c];
  }
  return out;
}

// The pair sums over ζ of pieces formed with the leverages: Σ_r ζ_r·½w_r·
// ∂³d/∂η∂t_c∂t_e over the rows of non-zero prior weight in their order, as
// the row pass would sum them had it ζ; ζ moved in.
inline void add_pair_zeta(ShapeRowPieces& rows, linalg::VectorView w, CriterionZeta zeta) {
  const std::size_t k = rows.s.cols, pairs = rows.pair_eta.cols;
  rows.zeta = std::move(zeta);
  const linalg::Vector& z = rows.zeta.zeta;
  linalg::Vector sums(pairs, 0.0);
  for (std::size_t i = 0; i < rows.pair_eta.rows; ++i) {
    if (w[i] == 0.0) continue;
    for (std::size_t q = 0; q < pairs; ++q) sums[q] += z[i] * rows.pair_eta(i, q);
  }
  rows.pair_zeta = linalg::Matrix(k + 1, k + 1);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t e = c; e < k; ++e) rows.pair_zeta(c + 1, e + 1) = sums[family::shape_pair(c, e, k)];
}

// How β̂ follows θ at a refit: g_j as the columns of G (p × m), b_j of
// B = −H⁻¹G, and e_j = dη̂/dθ_j of E = X·B; column 0 is ρ. The gradient's
// change of ½ln|H| through η̂ and the Hessian read the same E.
struct ShapeSolves {
  linalg::Vector s_beta;  // S_0β̂
  linalg::Matrix g, b, e;
};

// E comes from `pool` when given.
template <family::Family F>
ShapeSolves shape_solves(const ShapeProblem<F>& problem, double lambda, const inner::InnerFit& fit,
                         const LaplaceHessian& hessian, const ShapeRowPieces& rows,
                         linalg::VectorPool* pool = nullptr) {
  const inner::FitProblem<F>& fp = problem.fit;
  const std::size_t p = fit.p, k = rows.s.cols, m = k + 1;
  const inner::DesignRows x = inner::problem_rows(fp);
  ShapeSolves out;
  out.s_beta = penalty_times(problem.criterion, linalg::VectorView(fit.beta));
  const linalg::Matrix xs = inner::transpose_times(x, rows.s);
  out.g = linalg::Matrix(p, m);
  for (std::size_t a = 0; a < p; ++a) {
    out.g(a, 0) = lambda * out.s_beta[a];
    for (std::size_t c = 0; c < k; ++c) out.g(a, c + 1) = xs(a, c);
  }
  out.b = criterion_solve(hessian, fit, out.g);
  for (double& v : out.b.data) v = -v;
  out.e = linalg::take_matrix_from(pool, fit.n, m);
  inner::times_into(x, out.b, out.e);
  return out;
}

// The row sums of entry (i, j) ≥ (0, 0) that read the pair's own row
// functions: Σ_r h_r·ω̈ (without ω'·X·b_ij), Σ_r ζ_r·(ω'e_ie_j + ∂_iω·e_j +
// ∂_jω·e_i + f_ij), and for a shape pair Σ w·∂²d/∂t_c∂t_e; per coordinate
// Σ w·∂d/∂t_c.
struct ShapePairSums {
  linalg::Matrix lev, zeta, deviance;
  linalg::Vector deviance_slope;
};

template <family::Family F>
ShapePairSums shape_pair_sums(const F& family, linalg::VectorView y, linalg::VectorView w,
                              const inner::InnerFit& fit, const ShapeRowPieces& rows, const linalg::Matrix& e,
                              const linalg::Vector& h, const linalg::Vector& zeta) {
  const std::size_t n = fit.n, m = e.cols, k = m - 1;
  ShapePairSums out{linalg::Matrix(m, m), linalg::Matrix(m, m), linalg::Matrix(m, m), linalg::Vector(m, 0.0)};
  // Coordinate 0 (ρ) moves no row function.
  auto of = [](const linalg::Matrix& a, std::size_t i, std::size_t j) { return j == 0 ? 0.0 : a(i, j - 1); };
  for (std::size_t c = 0; c < k; ++c) out.deviance_slope[c + 1] = rows.dev_sum[c];
  if (!rows.zeta.zeta.empty()) {
    // The rows' own curvature is summed already: only the e terms here.
    for (std::size_t r = 0; r < n; ++r) {
      if (w[r] == 0.0) continue;
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i; j < m; ++j) {
          const double ei = e(r, i), ej = e(r, j);
          out.lev(i, j) += h[r] * (rows.w2[r] * ei * ej + of(rows.dw1, r, i) * ej + of(rows.dw1, r, j) * ei);
          out.zeta(i, j) += zeta[r] * (rows.w1[r] * ei * ej + of(rows.dw, r, i) * ej + of(rows.dw, r, j) * ei);
        }
    }
    for (std::size_t i = 1; i < m; ++i)
      for (std::size_t j = i; j < m; ++j) {
        out.lev(i, j) += rows.pair_lev(i, j);
        out.zeta(i, j) += rows.pair_zeta(i, j);
        out.deviance(i, j) = rows.pair_dev(i, j);
      }
    return out;
  }
  // All pairs of a row from one call.
  std::vector<family::ShapeCurvature> pairs(k * (k + 1) / 2);
  family::ShapeRowTerms terms{.curvature = pairs};
  for (std::size_t r = 0; r < n; ++r) {
    if (w[r] == 0.0) continue;
    family.shape_row(w[r], y[r], fit.mu[r], terms);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = i; j < m; ++j) {
        const double ei = e(r, i), ej = e(r, j);
        double curv = 0.0, mixed = 0.0;
        if (i > 0) {
          const family::ShapeCurvature sc = pairs[family::shape_pair(i - 1, j - 1, k)];
          curv = 0.5 * w[r] * sc.eta_eta;
          mixed = 0.5 * w[r] * sc.eta;
          out.deviance(i, j) += w[r] * sc.deviance;
        }
        out.lev(i, j) += h[r] * (rows.w2[r] * ei * ej + of(rows.dw1, r, i) * ej + of(rows.dw1, r, j) * ei + curv);
        out.zeta(i, j) +=
            zeta[r] * (rows.w1[r] * ei * ej + of(rows.dw, r, i) * ej + of(rows.dw, r, j) * ei + mixed);
      }
  }
  return out;
}

// Ḣ_j's row weights ω'⊙e_j + ∂_jω.
inline void slope_weights(const ShapeRowPieces& rows, const linalg::Matrix& e, std::size_t j, linalg::Vector& dwj) {
  for (std::size_t r = 0; r < e.rows; ++r) dwj[r] = rows.w1[r] * e(r, j) + (j == 0 ? 0.0 : rows.dw(r, j - 1));
}

// tr(H⁻¹Ḣ_i·H⁻¹Ḣ_j) for every pair (the upper triangle is filled),
// Ḣ_j = X'diag(ω'⊙e_j + ∂_jω)X + δ_j0·λS_0: densely from A_j = H⁻¹Ḣ_j.
// Its n-vector comes from `pool` when given.
inline linalg::Matrix slope_cross_traces(const inner::DesignRows& x, const linalg::Matrix& hinv,
                                         const linalg::Matrix& s0, double lambda, const ShapeRowPieces& rows,
                                         const linalg::Matrix& e, linalg::VectorPool* pool) {
  const std::size_t n = x.rows(), p = x.cols(), m = e.cols;
  std::vector<linalg::Matrix> a(m);
  linalg::Vector dwj = linalg::take_from(pool, n);
  for (std::size_t j = 0; j < m; ++j) {
    slope_weights(rows, e, j, dwj);
    linalg::Matrix dh = inner::weighted_gram(x, dwj);
    if (j == 0)
      for (std::size_t c = 0; c < p * p; ++c) dh.data[c] += lambda * s0.data[c];
    a[j] = linalg::multiply(hinv, dh);
  }
  linalg::give_to(pool, std::move(dwj));
  linalg::Matrix out(m, m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i; j < m; ++j) {
      double cross = 0.0;
      for (std::size_t r = 0; r < p; ++r)
        for (std::size_t c = 0; c < p; ++c) cross += a[i](r, c) * a[j](c, r);
      out(i, j) = cross;
    }
  return out;
}

// The same with H in its block factor and each Ḣ_j in block form.
inline linalg::Matrix slope_cross_traces(const design::ReBlocks& blocks, const linalg::BlockFactor& factor,
                                         double lambda, const ShapeRowPieces& rows, const linalg::Matrix& e,
                                         linalg::VectorPool* pool) {
  const std::size_t m = e.cols;
  std::vector<linalg::BlockSystem> dh(m);
  linalg::Vector dwj = linalg::take_from(pool, e.rows);
  for (std::size_t j = 0; j < m; ++j) {
    slope_weights(rows, e, j, dwj);
    dh[j] = design::re_weighted_gram(blocks, dwj);
    if (j == 0) linalg::add_scaled(dh[j], blocks.penalties[0], lambda);
  }
  linalg::give_to(pool, std::move(dwj));
  linalg::Matrix out(m, m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i; j < m; ++j) out(i, j) = linalg::block_trace_product(factor, dh[i], dh[j]);
  return out;
}

inline double dot_of(linalg::VectorView a, linalg::VectorView b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size; ++i) s += a[i] * b[i];
  return s;
}

// Column j of a row-major matrix as a vector.
inline linalg::Vector column_of(const linalg::Matrix& a, std::size_t j) {
  linalg::Vector out(a.rows);
  for (std::size_t r = 0; r < a.rows; ++r) out[r] = a(r, j);
  return out;
}

}  // namespace detail

template <family::Family F>
  requires kHasShapeExactHessian<F>
linalg::Matrix shape_exact_hessian(const ShapeProblem<F>& problem, linalg::VectorView theta,
                                   const inner::InnerFit& fit, const F& family, const LaplaceHessian& hessian,
                                   const linalg::Vector& leverage, const std::vector<bool>& clamped,
                                   const detail::ShapeRowPieces* given_rows,
                                   const family::SaturatedTermsOf<F>* saturated,
                                   const detail::ShapeSolves* given_solves, linalg::VectorPool* pool) {
  const inner::FitProblem<F>& fp = problem.fit;
  const std::size_t n = fit.n, p = fit.p, m = theta.size, k = m - 1;
  const inner::DesignRows x = inner::problem_rows(fp);
  const linalg::VectorView w = family::weights_or_ones(fp.prior_weights, n);
  const design::ReBlocks* blocks = fp.re_blocks;
  const linalg::Matrix& s0 = problem.criterion.penalties[0];
  const double lambda = std::exp(theta[0]);
  double phi = 1.0;
  if constexpr (F::scale_rule() == family::ScaleRule::ShapeParameter) phi = family.scale();

  std::optional<detail::ShapeRowPieces> own_rows;
  const detail::ShapeRowPieces& rows =
      given_rows != nullptr ? *given_rows : own_rows.emplace(detail::shape_row_pieces(family, fp.y, w, fit, k));
  std::optional<detail::ShapeSolves> own_solves;
  const detail::ShapeSolves& solves =
      given_solves != nullptr ? *given_solves
                              : own_solves.emplace(detail::shape_solves(problem, lambda, fit, hessian, rows));
  const linalg::Vector& s_beta = solves.s_beta;
  const linalg::Matrix &g = solves.g, &b = solves.b, &e = solves.e;
  // ζ = X·H⁻¹·X'(ω'⊙h).
  std::optional<detail::CriterionZeta> own_zeta;
  if (rows.zeta.zeta.empty()) own_zeta.emplace(detail::criterion_zeta(problem, fit, hessian, leverage, rows.w1));
  const linalg::Vector& z = own_zeta ? own_zeta->z : rows.zeta.z;
  const linalg::Vector& zeta = own_zeta ? own_zeta->zeta : rows.zeta.zeta;
  const detail::ShapePairSums sums = detail::shape_pair_sums(family, fp.y, w, fit, rows, e, leverage, zeta);

  const linalg::BlockFactor* factor = detail::criterion_block_factor(hessian, fit);
  const linalg::Matrix cross = factor != nullptr && blocks != nullptr
                                   ? detail::slope_cross_traces(*blocks, *factor, lambda, rows, e, pool)
                                   : detail::slope_cross_traces(x, hessian.inverse, s0, lambda, rows, e, pool);
  const double q = detail::penalty_quadratic_form(problem.criterion, linalg::VectorView(fit.beta));
  const double trace_s = detail::criterion_penalty_trace(hessian, fit, blocks, s0);
  const linalg::Matrix sat = [&] {
    if constexpr (family::HasSaturatedTerms<F>) {
      if (saturated != nullptr) return family.saturated_shape_hessian(*saturated);
    }
    return family.saturated_shape_hessian(fp.y, w);
  }();
  // λ·z'S_0·b_j, and λ·z'S_0β̂.
  const linalg::Vector zs = detail::penalty_times(problem.criterion, linalg::VectorView(z));
  linalg::Vector z_s_b(m, 0.0);
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t a = 0; a < p; ++a) z_s_b[j] += lambda * zs[a] * b(a, j);
  const double z_s_beta = lambda * detail::dot_of(linalg::VectorView(z), linalg::VectorView(s_beta));

  std::size_t scale_c = m;  // the index in θ of ln φ, or none
  if constexpr (family::HasScaleCoordinate<F>) scale_c = F::scale_coordinate() + 1;
  linalg::Matrix out(m, m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i; j < m; ++j) {
      // ∂²E/∂θ_i∂θ_j at fixed β.
      double explicit_part = 0.0;
      if (i == 0) {
        if (j == 0) explicit_part = lambda * q / (2.0 * phi);
        if (j == scale_c) explicit_part = -lambda * q / (2.0 * phi);
      } else {
        explicit_part = sums.deviance(i, j) / (2.0 * phi) - sat(i - 1, j - 1);
        if (i == scale_c && j == scale_c) explicit_part += (lambda * q + fit.deviance) / (2.0 * phi);
        if ((i == scale_c) != (j == scale_c)) explicit_part -= sums.deviance_slope[i == scale_c ? j : i] / (2.0 * phi);
      }
      double gb = 0.0;
      for (std::size_t a = 0; a < p; ++a) gb += g(a, i) * b(a, j);
      // v'b_ij = −z'(H·b_ij).
      double vb = -sums.zeta(i, j);
      if (i == 0) vb -= z_s_b[j];
      if (j == 0) vb -= z_s_b[i];
      if (i == 0 && j == 0) vb -= z_s_beta;
      double half_log_det = sums.lev(i, j) + vb - cross(i, j);
      if (i == 0 && j == 0) half_log_det += lambda * trace_s;
      double value = explicit_part + gb / phi + 0.5 * half_log_det;
      if ((i > 0 && clamped[i - 1]) || (j > 0 && clamped[j - 1])) value = 0.0;
      out(i, j) = value;
      out(j, i) = value;
    }
  return out;
}

}  // namespace kavri::score
