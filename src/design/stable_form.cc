#include "design/stable_form.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "basis/cr.h"
#include "design/dense_rule.h"
#include "design/penalty.h"
#include "design/tensor.h"
#include "linalg/cholesky.h"
#include "linalg/lapack.h"

namespace kavri::design {
namespace {

using linalg::Matrix;
using linalg::Vector;

// A margin's penalty in an orthonormal eigenbasis: the constant and the
// linear function (exactly the penalty's null space, as the basis holds a
// spline's values at the knots) first, then the range's eigenvectors.
struct MarginEigen {
  Matrix u;  // k × k, columns the basis
  Vector d;  // k, 0 on the two null columns
};

Result<MarginEigen> margin_eigen(const Matrix& s, linalg::VectorView knots) {
  const std::size_t k = s.rows;
  auto eig = linalg::eigh(s);
  if (!eig) return linalg_error("eigh failed in the stable form of a spline penalty: " + eig.error().text());
  MarginEigen out{.u = Matrix(k, k), .d = Vector(k, 0.0)};
  double mean = 0.0;
  for (std::size_t i = 0; i < k; ++i) mean += knots[i];
  mean /= static_cast<double>(k);
  double norm = 0.0;
  for (std::size_t i = 0; i < k; ++i) norm += (knots[i] - mean) * (knots[i] - mean);
  norm = std::sqrt(norm);
  for (std::size_t i = 0; i < k; ++i) {
    out.u(i, 0) = 1.0 / std::sqrt(static_cast<double>(k));
    out.u(i, 1) = (knots[i] - mean) / norm;
  }
  // Eigenvalues ascend: the two smallest belong to the null space.
  for (std::size_t c = 2; c < k; ++c) {
    for (std::size_t i = 0; i < k; ++i) out.u(i, c) = eig->vectors(i, c);
    out.d[c] = eig->values[c];
  }
  return out;
}

// The unit vector orthogonal to the columns of an orthonormal Z (K × (K − 1)).
Vector constraint_of(const Matrix& z) {
  const std::size_t big_k = z.rows;
  std::size_t best = 0;
  double best_norm = -1.0;
  Vector out(big_k);
  for (std::size_t i = 0; i < big_k; ++i) {
    double covered = 0.0;
    for (std::size_t c = 0; c < z.cols; ++c) covered += z(i, c) * z(i, c);
    if (1.0 - covered > best_norm) {
      best_norm = 1.0 - covered;
      best = i;
    }
  }
  for (std::size_t r = 0; r < big_k; ++r) {
    double v = r == best ? 1.0 : 0.0;
    for (std::size_t c = 0; c < z.cols; ++c) v -= z(r, c) * z(best, c);
    out[r] = v;
  }
  double norm = 0.0;
  for (double v : out) norm += v * v;
  norm = std::sqrt(norm);
  for (double& v : out) v /= norm;
  return out;
}

// T = Z'·P·U₁ with P = I − e·c'/(c'e), e = U's first (constant) column and
// U₁ the others: the centred coordinates of the new basis functions, each
// the old one minus the multiple of the constant that centres it.
Matrix term_transform(const Matrix& z, const Matrix& u) {
  const std::size_t big_k = u.rows, w = big_k - 1;
  const Vector c = constraint_of(z);
  double ce = 0.0;
  for (std::size_t i = 0; i < big_k; ++i) ce += c[i] * u(i, 0);
  Matrix pu(big_k, w);
  for (std::size_t col = 0; col < w; ++col) {
    double cu = 0.0;
    for (std::size_t i = 0; i < big_k; ++i) cu += c[i] * u(i, col + 1);
    const double shift = cu / ce;
    for (std::size_t i = 0; i < big_k; ++i) pu(i, col) = u(i, col + 1) - u(i, 0) * shift;
  }
  return linalg::multiply(z.view().transposed(), pu.view());
}

// One term's transform and, for each of its penalties in the order of the
// design's penalties on the term, the coordinates it penalizes (1.0) or
// leaves free (0.0). The penalized coordinates' values are read off the
// design's own penalty, T'·S·T, whatever scale the builder gave it.
struct TermPlan {
  std::uint64_t start = 0;
  Matrix t;
  std::vector<Vector> diagonals;
};

Vector penalized(const Vector& d) {
  Vector out(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) out[i] = d[i] > 0.0 ? 1.0 : 0.0;
  return out;
}

Result<TermPlan> spline_plan(const CrPredictor& p, std::uint64_t start) {
  const Matrix s = std::move(basis::cr_penalty(p.knots).back());
  KAVRI_TRY(const MarginEigen e, margin_eigen(s, p.knots));
  Vector d(e.d.size() - 1);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = e.d[i + 1];
  return TermPlan{.start = start, .t = term_transform(p.centring, e.u), .diagonals = {penalized(d)}};
}

Result<TermPlan> tensor_plan(const TensorPredictor& p, std::uint64_t start) {
  KAVRI_TRY(const Matrix s_a, rescale_tensor_penalty(std::move(basis::cr_penalty(p.knots_a).back())));
  KAVRI_TRY(const Matrix s_b, rescale_tensor_penalty(std::move(basis::cr_penalty(p.knots_b).back())));
  KAVRI_TRY(const MarginEigen a, margin_eigen(s_a, p.knots_a));
  KAVRI_TRY(const MarginEigen b, margin_eigen(s_b, p.knots_b));
  const std::size_t k_a = a.d.size(), k_b = b.d.size(), big_k = k_a * k_b;
  Matrix u(big_k, big_k);
  for (std::size_t ra = 0; ra < k_a; ++ra)
    for (std::size_t ca = 0; ca < k_a; ++ca)
      for (std::size_t rb = 0; rb < k_b; ++rb)
        for (std::size_t cb = 0; cb < k_b; ++cb) u(ra * k_b + rb, ca * k_b + cb) = a.u(ra, ca) * b.u(rb, cb);
  Vector d_a(big_k - 1), d_b(big_k - 1);
  for (std::size_t c = 1; c < big_k; ++c) {
    d_a[c - 1] = a.d[c / k_b];
    d_b[c - 1] = b.d[c % k_b];
  }
  return TermPlan{.start = start, .t = term_transform(p.centring, u), .diagonals = {penalized(d_a), penalized(d_b)}};
}

// The plans of the design's "cr" and "te" terms.
Result<std::vector<TermPlan>> plans_of(const Predictor& predictor) {
  std::vector<TermPlan> plans;
  if (predictor.is<CrPredictor>()) {
    KAVRI_TRY(TermPlan plan, spline_plan(predictor.as<CrPredictor>(), 1));
    plans.push_back(std::move(plan));
  } else if (predictor.is<AdditivePredictor>()) {
    const AdditivePredictor& a = predictor.as<AdditivePredictor>();
    for (std::size_t i = 0; i < a.term_predictors.size(); ++i) {
      const Predictor& term = a.term_predictors[i];
      const std::uint64_t start = a.term_col_ranges[i].start;
      if (term.is<CrPredictor>()) {
        KAVRI_TRY(TermPlan plan, spline_plan(term.as<CrPredictor>(), start));
        plans.push_back(std::move(plan));
      } else if (term.is<TensorPredictor>()) {
        KAVRI_TRY(TermPlan plan, tensor_plan(term.as<TensorPredictor>(), start));
        plans.push_back(std::move(plan));
      }
    }
  }
  return plans;
}

// The first row of S holding a non-zero entry (S.rows when none).
std::size_t first_row(const std::vector<bool>& rows) {
  return static_cast<std::size_t>(std::find(rows.begin(), rows.end(), true) - rows.begin());
}

std::size_t support_rows(const std::vector<bool>& rows) {
  return static_cast<std::size_t>(std::count(rows.begin(), rows.end(), true));
}

// ln det of a symmetric positive definite matrix, from its factor.
Result<double> log_det_spd(const Matrix& a) {
  auto l = linalg::cholesky_lower(a);
  if (!l) return linalg_error("Cholesky failed in the stable form's offset: " + l.error().text());
  double sum = 0.0;
  for (std::size_t i = 0; i < a.rows; ++i) sum += 2.0 * std::log((*l)(i, i));
  return sum;
}

// ln|det T| − ½·ln det(B·B'), B = Q_R'·T, Q_R the range of the term's
// penalties (each scaled to unit size, so that none hides another).
Result<double> term_offset(const TermPlan& plan, const std::vector<Matrix>& penalties) {
  const std::size_t w = plan.t.rows;
  Matrix sum(w, w);
  for (const Matrix& p : penalties) {
    double largest = 0.0;
    for (std::size_t r = 0; r < w; ++r)
      for (std::size_t c = 0; c < w; ++c) largest = std::max(largest, std::fabs(p(r, c)));
    if (largest > 0.0)
      for (std::size_t r = 0; r < w; ++r)
        for (std::size_t c = 0; c < w; ++c) sum(r, c) += p(r, c) / largest;
  }
  std::size_t rank = 0;
  for (std::size_t i = 0; i < w; ++i) {
    bool any = false;
    for (const Vector& d : plan.diagonals) any |= d[i] != 0.0;
    rank += any ? 1 : 0;
  }
  auto eig = linalg::eigh(sum);
  if (!eig) return linalg_error("eigh failed in the stable form's offset: " + eig.error().text());
  Matrix b(rank, w);  // Q_R'·T over the rank largest eigenvalues
  for (std::size_t r = 0; r < rank; ++r)
    for (std::size_t c = 0; c < w; ++c) {
      double v = 0.0;
      for (std::size_t i = 0; i < w; ++i) v += eig->vectors(i, w - rank + r) * plan.t(i, c);
      b(r, c) = v;
    }
  KAVRI_TRY(const double log_tt, log_det_spd(linalg::multiply(plan.t.view().transposed(), plan.t.view())));
  KAVRI_TRY(const double log_bb, log_det_spd(linalg::multiply(b.view(), b.view().transposed())));
  return 0.5 * log_tt - 0.5 * log_bb;
}

// Columns [s, s + w) of rows of `x` (n × p) multiplied by T in place.
void transform_columns(Matrix& x, std::size_t s, const Matrix& t, const std::vector<std::size_t>* columns = nullptr) {
  const std::size_t w = t.rows;
  std::vector<double> row(w);
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::size_t c = 0; c < w; ++c) row[c] = x(i, columns ? (*columns)[c] : s + c);
    for (std::size_t c = 0; c < w; ++c) {
      double v = 0.0;
      for (std::size_t r = 0; r < w; ++r) v += row[r] * t(r, c);
      x(i, columns ? (*columns)[c] : s + c) = v;
    }
  }
}

// The term's block of S replaced by diag(d); outside it S is zero.
void set_diagonal(Matrix& s, std::size_t start, const Vector& d) {
  for (std::size_t r = 0; r < d.size(); ++r)
    for (std::size_t c = 0; c < d.size(); ++c) s(start + r, start + c) = r == c ? d[r] : 0.0;
}

void set_block_diagonal(linalg::BlockSystem& s, const std::vector<std::size_t>& dense, const Vector& d) {
  for (std::size_t r = 0; r < d.size(); ++r)
    for (std::size_t c = 0; c < d.size(); ++c) s.a(dense[r], dense[c]) = r == c ? d[r] : 0.0;
}

double log_pdet_of(const Vector& d) {
  double sum = 0.0;
  for (double v : d)
    if (v != 0.0) sum += std::log(v);
  return sum;
}

}  // namespace

Result<StableForm> to_stable_form(ModelDesign& design) {
  KAVRI_TRY(std::vector<TermPlan> plans, plans_of(design.predictor));
  StableForm form;
  form.free_rows.assign(design.penalties.size(), 0.0);
  for (TermPlan& plan : plans) {
    const std::size_t s = plan.start, w = plan.t.rows;
    // The design's penalties on this term, in order.
    std::vector<std::size_t> members;
    for (std::size_t j = 0; j < design.penalties.size(); ++j) {
      const std::size_t first = first_row(penalty_support(design, j));
      if (first >= s && first < s + w) members.push_back(j);
    }
    if (members.size() != plan.diagonals.size()) continue;  // not a term this form knows: left as it is
    // Each member's w × w block on the term, from the p × p matrix or the
    // block form.
    std::vector<Matrix> blocks;
    for (std::size_t j : members) {
      Matrix block(w, w);
      for (std::size_t r = 0; r < w; ++r)
        for (std::size_t c = 0; c < w; ++c) block(r, c) = penalty_entry(design, j, s + r, s + c);
      blocks.push_back(std::move(block));
    }
    for (std::size_t a = 0; a < members.size(); ++a) {
      const Matrix& so = blocks[a];
      Vector& d = plan.diagonals[a];
      for (std::size_t c = 0; c < w; ++c) {
        if (d[c] == 0.0) continue;
        double v = 0.0;
        for (std::size_t r = 0; r < w; ++r) {
          double row = 0.0;
          for (std::size_t q = 0; q < w; ++q) row += so(r, q) * plan.t(q, c);
          v += plan.t(r, c) * row;
        }
        d[c] = v;
      }
    }
    KAVRI_TRY(const double offset, term_offset(plan, blocks));
    form.criterion_offset += offset;

    transform_columns(design.model_matrix, s, plan.t);
    if (design.compact)
      for (CompactTerm& term : design.compact->terms)
        if (term.start == s) term.map = linalg::multiply(term.map.view(), plan.t.view());
    std::vector<std::size_t> dense;
    if (design.re_blocks) {
      for (std::size_t c = 0; c < w; ++c) dense.push_back(design.re_blocks->partition.position[s + c]);
      transform_columns(design.re_blocks->dense_x, 0, plan.t, &dense);
    }
    for (std::size_t a = 0; a < members.size(); ++a) {
      const std::size_t j = members[a];
      const double before = static_cast<double>(support_rows(penalty_support(design, j)));
      if (!penalties_in_blocks(design)) set_diagonal(design.penalties[j], s, plan.diagonals[a]);
      if (design.re_blocks) set_block_diagonal(design.re_blocks->penalties[j], dense, plan.diagonals[a]);
      form.free_rows[j] = before - static_cast<double>(support_rows(penalty_support(design, j)));
      design.penalty_log_pdets[j] = log_pdet_of(plan.diagonals[a]);
    }
    form.terms.push_back({.start = s, .t = std::move(plan.t)});
  }
  return form;
}

void to_design_coefficients(const StableForm& form, linalg::Vector& beta) {
  for (const TermTransform& term : form.terms) {
    const std::size_t s = term.start, w = term.t.rows;
    std::vector<double> stable(beta.begin() + static_cast<std::ptrdiff_t>(s),
                               beta.begin() + static_cast<std::ptrdiff_t>(s + w));
    for (std::size_t r = 0; r < w; ++r) {
      double v = 0.0;
      for (std::size_t c = 0; c < w; ++c) v += term.t(r, c) * stable[c];
      beta[s + r] = v;
    }
  }
}

void to_design_covariance(const StableForm& form, linalg::Matrix& covariance) {
  const std::size_t p = covariance.rows;
  for (const TermTransform& term : form.terms) {
    const std::size_t s = term.start, w = term.t.rows;
    std::vector<double> block(w);
    // Rows: C ← T·C over the term's rows, then columns: C ← C·T'.
    for (std::size_t col = 0; col < p; ++col) {
      for (std::size_t r = 0; r < w; ++r) block[r] = covariance(s + r, col);
      for (std::size_t r = 0; r < w; ++r) {
        double v = 0.0;
        for (std::size_t c = 0; c < w; ++c) v += term.t(r, c) * block[c];
        covariance(s + r, col) = v;
      }
    }
    for (std::size_t row = 0; row < p; ++row) {
      for (std::size_t c = 0; c < w; ++c) block[c] = covariance(row, s + c);
      for (std::size_t c = 0; c < w; ++c) {
        double v = 0.0;
        for (std::size_t k = 0; k < w; ++k) v += block[k] * term.t(c, k);
        covariance(row, s + c) = v;
      }
    }
  }
  // The two passes round each triangle its own way; a covariance is symmetric.
  for (std::size_t r = 0; r < p; ++r)
    for (std::size_t c = r + 1; c < p; ++c) {
      const double v = 0.5 * (covariance(r, c) + covariance(c, r));
      covariance(r, c) = v;
      covariance(c, r) = v;
    }
}

}  // namespace kavri::design
