// A plain family's model at fixed ρ worked out in long double (x86-64's
// 80-bit format, ε ≈ 1.1e-19), in the design's own coordinates, with
// textbook algorithms written out here: Fisher-scoring penalized IRLS, a
// Cholesky factor of H = X'WX + S_λ, Jacobi eigenvalues for ln|S_λ|₊ and
// for each penalty's rank-r_j part, and golden section for a profiled
// scale. It reads the design's X, penalties, their ranks and M_p and
// nothing else of the library, so that the library's fit (which moves to
// other coordinates and back) can be checked against it where λ·S spans
// many orders.
//
// The criterion is V = (D + P)/(2φ) + ½·ln|H| − (M_p/2)·ln(2πφ) −
// ½·ln|S_λ|₊ − c(y; φ), ln|S_λ|₊ over its p − M_p largest eigenvalues and
// H taken with the observed information where the link is not canonical
// (the log-link Gamma: ω = y/μ). φ is (D + P)/(n − M_p) for the Gaussian,
// 1 for the Poisson and the φ that minimises V for the Gamma. The
// summaries read the expected information W_F: edf = tr(H_F⁻¹X'W_FX), per
// penalty the rows it reaches less λ_j·tr(H_F⁻¹S_j), and the covariance
// scale·H_F⁻¹ with the reported scale: φ for the Gaussian, 1 for the
// Poisson, the Pearson statistic over n − edf for the Gamma. Prior weights
// are all one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

#include "design/records.h"
#include "linalg/matrix.h"

namespace kavri::testing {

using Real = long double;

static_assert(std::numeric_limits<Real>::digits == 64, "the reference needs x86-64's 80-bit long double");

enum class ReferenceFamily { Gaussian, Poisson, Gamma };

struct ReferenceFit {
  double value = 0.0;  // V
  double edf_total = 0.0;
  std::vector<double> edf_per_term;
  double scale = 0.0;   // the reported scale
  linalg::Matrix vcov;  // scale·H_F⁻¹
  // cond(H_F) in the 2-norm: the reference's rounding in a quantity read
  // along H⁻¹'s weakest direction is about ε·condition of it.
  double condition = 0.0;
};

namespace reference_detail {

struct RealMatrix {
  std::size_t rows = 0, cols = 0;
  std::vector<Real> data;
  RealMatrix() = default;
  RealMatrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, 0.0L) {}
  Real& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  Real operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};

inline RealMatrix widen(const linalg::Matrix& m) {
  RealMatrix out(m.rows, m.cols);
  for (std::size_t k = 0; k < m.data.size(); ++k) out.data[k] = m.data[k];
  return out;
}

// Eigenvalues (ascending) and eigenvectors (columns, in the same order) of
// a symmetric matrix by cyclic Jacobi rotations (Golub & Van Loan, 4th ed.,
// section 8.5.2), swept until the off-diagonal mass is below ε³ of the
// whole (the sweeps converge quadratically): eigenvalues to ε·‖A‖.
struct Eigen {
  std::vector<Real> values;
  RealMatrix vectors;
};

inline Eigen jacobi_eigen(RealMatrix a) {
  const std::size_t p = a.rows;
  RealMatrix v(p, p);
  for (std::size_t i = 0; i < p; ++i) v(i, i) = 1.0L;
  constexpr int kMaxSweeps = 100;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (std::size_t r = 0; r + 1 < p; ++r)
      for (std::size_t c = r + 1; c < p; ++c) {
        const Real arc = a(r, c);
        if (arc == 0.0L) continue;
        rotated = true;
        // The rotation that zeroes a(r, c): t = tan θ, the smaller root.
        const Real theta = (a(c, c) - a(r, r)) / (2.0L * arc);
        const Real t = (theta >= 0.0L ? 1.0L : -1.0L) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0L));
        const Real cs = 1.0L / std::sqrt(t * t + 1.0L), sn = t * cs;
        for (std::size_t k = 0; k < p; ++k) {
          const Real akr = a(k, r), akc = a(k, c);
          a(k, r) = cs * akr - sn * akc;
          a(k, c) = sn * akr + cs * akc;
        }
        for (std::size_t k = 0; k < p; ++k) {
          const Real ark = a(r, k), ack = a(c, k);
          a(r, k) = cs * ark - sn * ack;
          a(c, k) = sn * ark + cs * ack;
        }
        a(r, c) = a(c, r) = 0.0L;
        for (std::size_t k = 0; k < p; ++k) {
          const Real vkr = v(k, r), vkc = v(k, c);
          v(k, r) = cs * vkr - sn * vkc;
          v(k, c) = sn * vkr + cs * vkc;
        }
      }
    Real off = 0.0L, all = 0.0L;
    for (std::size_t r = 0; r < p; ++r)
      for (std::size_t c = 0; c < p; ++c) {
        all += a(r, c) * a(r, c);
        if (r != c) off += a(r, c) * a(r, c);
      }
    const Real eps = std::numeric_limits<Real>::epsilon();
    if (!rotated || off <= eps * eps * eps * all) break;
  }
  std::vector<std::size_t> order(p);
  for (std::size_t i = 0; i < p; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return a(x, x) < a(y, y); });
  Eigen out{std::vector<Real>(p), RealMatrix(p, p)};
  for (std::size_t k = 0; k < p; ++k) {
    out.values[k] = a(order[k], order[k]);
    for (std::size_t i = 0; i < p; ++i) out.vectors(i, k) = v(i, order[k]);
  }
  return out;
}

// Lower L with L·L' = A; false where a pivot is not positive.
inline bool cholesky(const RealMatrix& a, RealMatrix& l) {
  const std::size_t p = a.rows;
  l = RealMatrix(p, p);
  for (std::size_t j = 0; j < p; ++j) {
    Real d = a(j, j);
    for (std::size_t k = 0; k < j; ++k) d -= l(j, k) * l(j, k);
    if (!(d > 0.0L)) return false;
    l(j, j) = std::sqrt(d);
    for (std::size_t i = j + 1; i < p; ++i) {
      Real s = a(i, j);
      for (std::size_t k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / l(j, j);
    }
  }
  return true;
}

inline Real log_det(const RealMatrix& l) {
  Real s = 0.0L;
  for (std::size_t i = 0; i < l.rows; ++i) s += std::log(l(i, i));
  return 2.0L * s;
}

// x with L·L'·x = b.
inline std::vector<Real> solve(const RealMatrix& l, std::vector<Real> b) {
  const std::size_t p = l.rows;
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t k = 0; k < i; ++k) b[i] -= l(i, k) * b[k];
    b[i] /= l(i, i);
  }
  for (std::size_t i = p; i-- > 0;) {
    for (std::size_t k = i + 1; k < p; ++k) b[i] -= l(k, i) * b[k];
    b[i] /= l(i, i);
  }
  return b;
}

inline RealMatrix inverse(const RealMatrix& l) {
  const std::size_t p = l.rows;
  RealMatrix inv(p, p);
  for (std::size_t c = 0; c < p; ++c) {
    std::vector<Real> e(p, 0.0L);
    e[c] = 1.0L;
    const std::vector<Real> x = solve(l, std::move(e));
    for (std::size_t r = 0; r < p; ++r) inv(r, c) = x[r];
  }
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = a + 1; b < p; ++b) inv(a, b) = inv(b, a) = 0.5L * (inv(a, b) + inv(b, a));
  return inv;
}

inline RealMatrix weighted_gram(const RealMatrix& x, const std::vector<Real>& w) {
  RealMatrix g(x.cols, x.cols);
  for (std::size_t i = 0; i < x.rows; ++i)
    for (std::size_t a = 0; a < x.cols; ++a) {
      const Real wa = w[i] * x(i, a);
      if (wa == 0.0L) continue;
      for (std::size_t b = 0; b <= a; ++b) g(a, b) += wa * x(i, b);
    }
  for (std::size_t a = 0; a < x.cols; ++a)
    for (std::size_t b = 0; b < a; ++b) g(b, a) = g(a, b);
  return g;
}

inline Real trace_product(const RealMatrix& a, const RealMatrix& b) {
  Real s = 0.0L;
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t k = 0; k < a.cols; ++k) s += a(i, k) * b(k, i);
  return s;
}

// The penalty of rank r nearest the stored one: its r largest eigenpairs.
// A stored penalty annihilates its null space only to the rounding of its
// double entries, some 1e-16·‖S‖, which λ = 1e8 would lift to a penalty of
// 1e-8·‖S‖ on directions only the data should determine (moving edf there
// by some 3e-8, V by up to 9e-7).
inline RealMatrix rank_r_part(const linalg::Matrix& s, std::size_t r) {
  const std::size_t p = s.rows;
  const Eigen e = jacobi_eigen(widen(s));
  // The dropped eigenvalues are rounding; the kept ones stand far above it.
  EXPECT_GT(e.values[p - r], 1e6L * std::fabs(e.values[p - r - 1]));
  RealMatrix out(p, p);
  for (std::size_t k = p - r; k < p; ++k)
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b) out(a, b) += e.values[k] * e.vectors(a, k) * e.vectors(b, k);
  return out;
}

inline Real unit_deviance(ReferenceFamily f, Real y, Real mu) {
  switch (f) {
    case ReferenceFamily::Gaussian:
      return (y - mu) * (y - mu);
    case ReferenceFamily::Poisson:
      return y > 0.0L ? 2.0L * (y * std::log(y / mu) - (y - mu)) : 2.0L * mu;
    case ReferenceFamily::Gamma:
      return 2.0L * (-std::log(y / mu) + (y - mu) / mu);
  }
  return 0.0L;
}

// c(y; φ), the log-density at μ = y: normal, Poisson without ln y!, Gamma
// with shape 1/φ.
inline Real saturated_loglik(ReferenceFamily f, const std::vector<Real>& y, Real phi) {
  const Real n = static_cast<Real>(y.size());
  Real s = 0.0L;
  switch (f) {
    case ReferenceFamily::Gaussian:
      return -0.5L * n * std::log(2.0L * std::numbers::pi_v<Real> * phi);
    case ReferenceFamily::Poisson:
      for (const Real v : y)
        if (v > 0.0L) s += v * std::log(v) - v;
      return s;
    case ReferenceFamily::Gamma:
      for (const Real v : y) s -= std::log(v);
      return s + n * (-std::lgamma(1.0L / phi) - std::log(phi) / phi - 1.0L / phi);
  }
  return 0.0L;
}

}  // namespace reference_detail

// The penalties of a design as the reference reads them: each the rank-r_j
// part of the stored one, with the count of rows it reaches. They depend on
// the design alone.
struct ReferencePenalties {
  std::vector<reference_detail::RealMatrix> s;
  std::vector<std::size_t> rows;
};

inline ReferencePenalties reference_penalties(const design::ModelDesign& d) {
  ReferencePenalties out;
  for (std::size_t j = 0; j < d.penalties.size(); ++j) {
    const linalg::Matrix& s = d.penalties[j];
    out.s.push_back(reference_detail::rank_r_part(s, d.penalty_ranks[j]));
    std::size_t rows = 0;
    for (std::size_t a = 0; a < s.rows; ++a) {
      bool reached = false;
      for (std::size_t b = 0; b < s.cols; ++b) reached = reached || s(a, b) != 0.0;
      rows += reached ? 1 : 0;
    }
    out.rows.push_back(rows);
  }
  return out;
}

// The model of `family` over design `d` at `rho`.
inline ReferenceFit reference_fit(ReferenceFamily family, const design::ModelDesign& d,
                                  const ReferencePenalties& penalties, const linalg::Vector& y_in,
                                  const linalg::Vector& rho) {
  using namespace reference_detail;
  const RealMatrix x = widen(d.model_matrix);
  const std::size_t n = x.rows, p = x.cols, m = penalties.s.size();
  const Real m_p = static_cast<Real>(d.null_space_dim);
  std::vector<Real> y(y_in.begin(), y_in.end()), lambda(m);
  for (std::size_t j = 0; j < m; ++j) lambda[j] = std::exp(static_cast<Real>(rho[j]));
  RealMatrix s_lambda(p, p);
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t k = 0; k < p * p; ++k) s_lambda.data[k] += lambda[j] * penalties.s[j].data[k];

  // Penalized IRLS by Fisher scoring: β = (X'WX + S_λ)⁻¹X'Wz with
  // z = η + (y − μ)·dη/dμ and W = (dμ/dη)²/V(μ): 1 for the Gaussian and
  // the log-link Gamma, μ for the Poisson. Started from η = g(y), the
  // Poisson's zeros lifted to 0.1. Stopped once a step moves η by less than
  // 1e-15 of its size, or, below 1e-11, once a step moves it no less than
  // the one before: η then sits at the rounding of the solve, ε·cond(H)
  // along the weakest direction (some 1e-13 at λ = 1e8).
  const bool identity = family == ReferenceFamily::Gaussian;
  std::vector<Real> eta(n), mu(n), w(n), z(n);
  for (std::size_t i = 0; i < n; ++i) eta[i] = identity ? y[i] : std::log(std::max(y[i], 0.1L));
  std::vector<Real> beta(p);
  RealMatrix l;
  constexpr std::size_t kMaxSteps = 200;
  constexpr Real kStepTolerance = 1e-15L, kRoundingFloor = 1e-11L;
  Real previous = std::numeric_limits<Real>::infinity();
  std::size_t step = 0;
  for (; step < kMaxSteps; ++step) {
    for (std::size_t i = 0; i < n; ++i) {
      mu[i] = identity ? eta[i] : std::exp(eta[i]);
      w[i] = family == ReferenceFamily::Poisson ? mu[i] : 1.0L;
      z[i] = identity ? y[i] : eta[i] + (y[i] - mu[i]) / mu[i];
    }
    RealMatrix h = weighted_gram(x, w);
    for (std::size_t k = 0; k < p * p; ++k) h.data[k] += s_lambda.data[k];
    EXPECT_TRUE(cholesky(h, l));
    std::vector<Real> rhs(p, 0.0L);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t a = 0; a < p; ++a) rhs[a] += x(i, a) * w[i] * z[i];
    beta = solve(l, std::move(rhs));
    Real moved = 0.0L, size = 1.0L;
    for (std::size_t i = 0; i < n; ++i) {
      Real e = 0.0L;
      for (std::size_t a = 0; a < p; ++a) e += x(i, a) * beta[a];
      moved = std::max(moved, std::fabs(e - eta[i]));
      size = std::max(size, std::fabs(e));
      eta[i] = e;
    }
    if (identity || moved < kStepTolerance * size || (moved < kRoundingFloor * size && moved >= previous)) break;
    previous = moved;
  }
  EXPECT_LT(step, kMaxSteps) << "the reference's Fisher scoring did not settle";
  for (std::size_t i = 0; i < n; ++i) mu[i] = identity ? eta[i] : std::exp(eta[i]);

  Real deviance = 0.0L, penalty = 0.0L;
  for (std::size_t i = 0; i < n; ++i) deviance += unit_deviance(family, y[i], mu[i]);
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < p; ++b) penalty += beta[a] * s_lambda(a, b) * beta[b];

  // H of ½ln|H|: the observed information ω = W·y/μ for the log-link
  // Gamma, the expected one (which it equals) for the canonical links.
  // H_F of the summaries: the expected information at the final μ.
  std::vector<Real> w_fisher(n), w_observed(n);
  for (std::size_t i = 0; i < n; ++i) {
    w_fisher[i] = family == ReferenceFamily::Poisson ? mu[i] : 1.0L;
    w_observed[i] = family == ReferenceFamily::Gamma ? y[i] / mu[i] : w_fisher[i];
  }
  const RealMatrix gram = weighted_gram(x, w_fisher);
  RealMatrix h_fisher = gram, h_observed = weighted_gram(x, w_observed);
  for (std::size_t k = 0; k < p * p; ++k) {
    h_fisher.data[k] += s_lambda.data[k];
    h_observed.data[k] += s_lambda.data[k];
  }
  RealMatrix l_fisher, l_observed;
  EXPECT_TRUE(cholesky(h_fisher, l_fisher));
  EXPECT_TRUE(cholesky(h_observed, l_observed));

  // ln|S_λ|₊ over its p − M_p largest eigenvalues, which the null space's
  // rounding (ε·max λ·‖S‖) stays far below.
  const Eigen e = jacobi_eigen(s_lambda);
  const std::size_t rank = p - d.null_space_dim;
  EXPECT_GT(e.values[p - rank], 1e6L * std::fabs(e.values[p - rank - 1]));
  Real log_pdet = 0.0L;
  for (std::size_t k = p - rank; k < p; ++k) log_pdet += std::log(e.values[k]);

  // φ: the profiled D + P over n − M_p for the Gaussian, 1 for the
  // Poisson, and for the Gamma the φ at which V is least, by golden section
  // in ln φ from a bracket three e-folds either side of that ratio: V is
  // flat there to second order, so φ to 1e-9 leaves V exact to rounding.
  const Real penalized = deviance + penalty;
  const Real two_pi = 2.0L * std::numbers::pi_v<Real>;
  auto v_at = [&](Real phi) {
    return penalized / (2.0L * phi) + 0.5L * log_det(l_observed) - 0.5L * m_p * std::log(two_pi * phi) -
           0.5L * log_pdet - saturated_loglik(family, y, phi);
  };
  const Real ratio = penalized / (static_cast<Real>(n) - m_p);
  Real phi = 1.0L;
  if (family == ReferenceFamily::Gaussian) phi = ratio;
  if (family == ReferenceFamily::Gamma) {
    const Real golden = (std::sqrt(5.0L) - 1.0L) / 2.0L;
    Real lo = std::log(ratio) - 3.0L, hi = std::log(ratio) + 3.0L;
    Real a = hi - golden * (hi - lo), b = lo + golden * (hi - lo);
    Real va = v_at(std::exp(a)), vb = v_at(std::exp(b));
    while (hi - lo > 1e-9L) {
      if (va < vb) {
        hi = b, b = a, vb = va;
        a = hi - golden * (hi - lo), va = v_at(std::exp(a));
      } else {
        lo = a, a = b, va = vb;
        b = lo + golden * (hi - lo), vb = v_at(std::exp(b));
      }
    }
    phi = std::exp(0.5L * (lo + hi));
    // Strictly inside the bracket, so a minimum and not its edge.
    EXPECT_GT(std::log(phi), std::log(ratio) - 2.9L);
    EXPECT_LT(std::log(phi), std::log(ratio) + 2.9L);
  }

  const RealMatrix h_inv = inverse(l_fisher);
  const Real edf = trace_product(h_inv, gram);
  Real scale = phi;
  if (family == ReferenceFamily::Gamma) {
    Real pearson = 0.0L;
    for (std::size_t i = 0; i < n; ++i) pearson += (y[i] - mu[i]) * (y[i] - mu[i]) / (mu[i] * mu[i]);
    scale = pearson / (static_cast<Real>(n) - edf);
  }

  ReferenceFit out;
  out.value = static_cast<double>(v_at(phi));
  out.edf_total = static_cast<double>(edf);
  for (std::size_t j = 0; j < m; ++j)
    out.edf_per_term.push_back(
        static_cast<double>(static_cast<Real>(penalties.rows[j]) - lambda[j] * trace_product(h_inv, penalties.s[j])));
  out.scale = static_cast<double>(scale);
  out.vcov = linalg::Matrix(p, p);
  for (std::size_t k = 0; k < p * p; ++k) out.vcov.data[k] = static_cast<double>(scale * h_inv.data[k]);
  const Eigen spectrum = jacobi_eigen(h_fisher);
  out.condition = static_cast<double>(spectrum.values[p - 1] / spectrum.values[0]);
  return out;
}

}  // namespace kavri::testing
