#include "design/compact_products.h"

#include <algorithm>

#include "design/compact_kernels.h"
#include "linalg/lapack.h"

namespace kavri::design {
namespace {

using linalg::Matrix;
using linalg::MatrixView;
using linalg::Vector;
using linalg::VectorView;
using namespace detail;

// Rows whose run starts and coefficients are held at a time: every term's
// share of a block stays in cache while the pairs of terms read it.
constexpr std::size_t kBlockRows = 1024;

std::size_t block_rows(const CompactDesign& d) { return std::min<std::size_t>(d.rows, kBlockRows); }

// Sizes the block buffers for every term's runs.
void prepare_runs(const CompactDesign& d, RunBlock& runs) {
  runs.position_offset.resize(d.terms.size());
  runs.coefficient_offset.resize(d.terms.size());
  std::size_t p = 0, c = 0;
  for (std::size_t t = 0; t < d.terms.size(); ++t) {
    const RunShape s = run_shape(d.terms[t]);
    runs.position_offset[t] = p;
    runs.coefficient_offset[t] = c;
    p += kBlockRows * s.runs;
    c += kBlockRows * s.runs * s.length;
  }
  runs.positions.resize(p);
  runs.coefficients.resize(c);
  runs.first_margin.resize(d.terms.size());
  std::size_t margins = 0;
  for (std::size_t t = 0; t < d.terms.size(); ++t) {
    runs.first_margin[t] = margins;
    margins += d.terms[t].margins.size();
  }
  runs.segments.resize(margins * kBlockRows);
  runs.locals.resize(margins * kBlockRows);
  runs.factors.resize(margins);
  for (std::size_t t = 0, k = 0; t < d.terms.size(); ++t)
    for (const CompactMargin& m : d.terms[t].margins) interval_factors(m, runs.factors[k++]);
}

// Margin k of a block, as the run fillers and the moments read it.
LocatedRows located(const RunBlock& runs, std::size_t k) {
  return {runs.segments.data() + k * kBlockRows, runs.locals.data() + k * kBlockRows, runs.factors[k].data()};
}
// A spline's one margin.
LocatedRows spline_rows(const RunBlock& runs, std::size_t t) { return located(runs, runs.first_margin[t]); }

const std::uint32_t* positions(const RunBlock& runs, std::size_t t) {
  return runs.positions.data() + runs.position_offset[t];
}
const double* coefficients(const RunBlock& runs, std::size_t t) {
  return runs.coefficients.data() + runs.coefficient_offset[t];
}

// Calls body(first, rows) for each block after filling the runs of every
// term (of every term t with needed[t], when given).
template <class Body>
void for_each_block(const CompactDesign& d, RunBlock& runs, Body&& body, const std::vector<char>* needed = nullptr) {
  const std::size_t n = d.rows;
  for (std::size_t first = 0; first < n; first += kBlockRows) {
    const std::size_t rows = std::min(kBlockRows, n - first);
    for (std::size_t t = 0; t < d.terms.size(); ++t) {
      const std::size_t k = runs.first_margin[t];
      const std::vector<CompactMargin>& margins = d.terms[t].margins;
      LocatedRows rows_of[2];
      for (std::size_t i = 0; i < margins.size(); ++i) {
        locate_rows(margins[i], first, rows, runs.segments.data() + (k + i) * kBlockRows,
                    runs.locals.data() + (k + i) * kBlockRows);
        rows_of[i] = located(runs, k + i);
      }
      if (needed == nullptr || (*needed)[t])
        fill_located_runs(d.terms[t], rows_of, first, rows, runs.positions.data() + runs.position_offset[t],
                          runs.coefficients.data() + runs.coefficient_offset[t]);
    }
    body(first, rows);
  }
}

// The pairs (a ≤ b) whose products come from b's segment moments: a spline
// with itself and with the intercept.
bool by_moments(const CompactDesign& d, std::size_t a, std::size_t b) {
  return is_spline(d.terms[b]) && (a == b || is_intercept(d.terms[a]));
}

// The terms whose runs some pair still reads: all but the splines whose
// every pair goes by moments, and the intercept when its only partners are
// itself (a constant) and splines (moments).
std::vector<char> runs_needed(const CompactDesign& d) {
  std::vector<char> needed(d.terms.size(), 1);
  for (std::size_t t = 0; t < d.terms.size(); ++t) {
    if (is_intercept(d.terms[t])) {
      bool only_splines = true;
      for (std::size_t o = 0; o < d.terms.size(); ++o)
        if (!is_intercept(d.terms[o]) && !is_spline(d.terms[o])) only_splines = false;
      needed[t] = only_splines ? 0 : 1;
      continue;
    }
    if (!is_spline(d.terms[t])) continue;
    bool alone = true;
    for (std::size_t o = 0; o < d.terms.size(); ++o)
      if (o != t && !is_intercept(d.terms[o])) alone = false;
    needed[t] = alone ? 0 : 1;
  }
  return needed;
}

// The terms whose runs a product of one n-vector reads: the splines go by
// moments and the intercept by one sum.
std::vector<char> runs_needed_by_vector_products(const CompactDesign& d) {
  std::vector<char> needed(d.terms.size(), 1);
  for (std::size_t t = 0; t < d.terms.size(); ++t)
    if (is_spline(d.terms[t]) || is_intercept(d.terms[t])) needed[t] = 0;
  return needed;
}

// The index of pair (a, b), a ≤ b, among the m(m + 1)/2 tables.
std::size_t pair_index(std::size_t m, std::size_t a, std::size_t b) { return a * (2 * m - a + 1) / 2 + (b - a); }

// The table of spline t with an intercept before it, if there is one.
const Matrix* intercept_table(const CompactDesign& d, const std::vector<Matrix>& tables, std::size_t t) {
  for (std::size_t a = 0; a < t; ++a)
    if (is_intercept(d.terms[a])) return &tables[pair_index(d.terms.size(), a, t)];
  return nullptr;
}

// Zero per-term local vectors and zero moments of every spline.
void reset_locals(const CompactDesign& d, std::vector<Vector>& locals) {
  locals.resize(d.terms.size());
  for (std::size_t t = 0; t < d.terms.size(); ++t) locals[t].assign(local_dim(d.terms[t]), 0.0);
}
template <std::size_t Degree>
void reset_moments(const CompactDesign& d, std::vector<SegmentSums<Degree>>& moments) {
  moments.resize(d.terms.size());
  for (std::size_t t = 0; t < d.terms.size(); ++t)
    if (is_spline(d.terms[t])) moments[t].reset(segment_count(d.terms[t].margins[0]));
}

// S_t'·s for a block of s and a term other than a spline: the intercept's
// as one sum held in registers (its runs need not be filled), any other
// term's from its runs.
void accumulate_runs_sum(const CompactTerm& term, const RunBlock& runs, std::size_t t, std::size_t rows,
                         const double* s, double* sum) {
  if (is_intercept(term)) {
    sum[0] += block_sum(rows, s);
    return;
  }
  with_shape(run_shape(term), [&](auto r, auto l) {
    accumulate_local<decltype(r)::value, decltype(l)::value>(rows, positions(runs, t), coefficients(runs, t), s, sum);
  });
}

// S_t'·s for a block of s and every term, a spline's by its moments.
void accumulate_term_sums(const CompactDesign& d, const RunBlock& runs, std::size_t rows,
                          const double* s, std::vector<Vector>& sums, std::vector<SegmentSums<3>>& moments) {
  for (std::size_t t = 0; t < d.terms.size(); ++t) {
    const CompactTerm& term = d.terms[t];
    if (is_spline(term)) {
      accumulate_moments<3>(spline_rows(runs, t), rows, s, moments[t]);
    } else {
      accumulate_runs_sum(term, runs, t, rows, s, sums[t].data());
    }
  }
}

// Each spline's moments of degree three added into its local sums.
void add_spline_moment_sums(const CompactDesign& d, const std::vector<SegmentSums<3>>& moments,
                            std::vector<Vector>& sums) {
  for (std::size_t t = 0; t < d.terms.size(); ++t)
    if (is_spline(d.terms[t])) add_moment_sums(spline_segments(d.terms[t].margins[0]), moments[t], sums[t].data());
}

// The terms' local vectors mapped to p: out[start_t + j] = (G_t'·local_t)_j.
Vector map_locals(const CompactDesign& d, const std::vector<Vector>& locals) {
  Vector out(d.cols, 0.0);
  for (std::size_t t = 0; t < d.terms.size(); ++t) {
    const CompactTerm& term = d.terms[t];
    for (std::size_t l = 0; l < local_dim(term); ++l) {
      const double v = locals[t][l];
      if (v == 0.0) continue;
      const double* g = term.map.row(l);
      for (std::size_t j = 0; j < width(term); ++j) out[term.start + j] += g[j] * v;
    }
  }
  return out;
}

// ---- X'WX and X'Wz ----

void reset_tables(const CompactDesign& d, std::vector<Matrix>& tables) {
  const std::size_t m = d.terms.size();
  tables.resize(m * (m + 1) / 2);
  for (std::size_t a = 0, k = 0; a < m; ++a)
    for (std::size_t b = a; b < m; ++b, ++k) {
      Matrix& table = tables[k];
      table.rows = local_dim(d.terms[a]);
      table.cols = local_dim(d.terms[b]);
      table.data.assign(table.rows * table.cols, 0.0);
    }
}

// The pairs (a, b ≥ a) of one block whose tables accumulate from runs.
void accumulate_pairs_of(const CompactDesign& d, std::size_t a, std::size_t rows, const double* w,
                         CrossProductsWorkspace& cw) {
  const std::size_t m = d.terms.size();
  const std::uint32_t* pa = positions(cw.runs, a);
  const double* ca = coefficients(cw.runs, a);
  with_shape(run_shape(d.terms[a]), [&](auto ra, auto la) {
    for (std::size_t b = a; b < m; ++b) {
      double* table = cw.tables[pair_index(m, a, b)].data.data();
      const std::size_t ld = local_dim(d.terms[b]);
      if (is_intercept(d.terms[a]) && is_intercept(d.terms[b])) {
        table[0] += block_sum(rows, w);
      } else if (by_moments(d, a, b)) {
        continue;
      } else if (b == a) {
        accumulate_pair<decltype(ra)::value, decltype(la)::value, decltype(ra)::value, decltype(la)::value, true>(
            rows, pa, ca, pa, ca, w, table, ld);
      } else {
        with_shape(run_shape(d.terms[b]), [&](auto rb, auto lb) {
          accumulate_pair<decltype(ra)::value, decltype(la)::value, decltype(rb)::value, decltype(lb)::value>(
              rows, pa, ca, positions(cw.runs, b), coefficients(cw.runs, b), w, table, ld);
        });
      }
    }
  });
}

// One block's share of every table, of the splines' moments and, with wz,
// of S'·wz; wr and wz hold the block's rows contiguously.
void accumulate_block_products(const CompactDesign& d, std::size_t rows, const double* wr,
                               const double* wz, CrossProductsWorkspace& cw) {
  for (std::size_t a = 0; a < d.terms.size(); ++a) {
    accumulate_pairs_of(d, a, rows, wr, cw);
    const CompactTerm& term = d.terms[a];
    if (is_spline(term)) {
      if (wz != nullptr) {
        accumulate_weighted_moments(spline_rows(cw.runs, a), rows, wr, wz, cw.weight_moments[a],
                                    cw.response_moments[a]);
      } else {
        accumulate_moments<6>(spline_rows(cw.runs, a), rows, wr, cw.weight_moments[a]);
      }
    } else if (wz != nullptr) {
      accumulate_runs_sum(term, cw.runs, a, rows, wz, cw.response_sums[a].data());
    }
  }
}

// The same from w and z given whole, with S'·(w ⊙ z).
void accumulate_cross_block(const CompactDesign& d, VectorView w, std::optional<VectorView> z, std::size_t first,
                            std::size_t rows, CrossProductsWorkspace& cw) {
  const double* wr = w.data + first;
  if (w.stride != 1) {
    // Weights given with another stride (unit weights: stride 0) are
    // gathered for the block, which the kernels read contiguously.
    cw.block_weights.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) cw.block_weights[r] = w[first + r];
    wr = cw.block_weights.data();
  }
  double* wz = cw.weighted_response.data();
  if (z)
    for (std::size_t r = 0; r < rows; ++r) wz[r] = wr[r] * (*z)[first + r];
  accumulate_block_products(d, rows, wr, z ? wz : nullptr, cw);
}

// The splines' moments into their tables (and sums): coefficient products
// are polynomials in u whose moments were summed.
void add_spline_moments_to_tables(const CompactDesign& d, bool with_response, CrossProductsWorkspace& cw) {
  const std::size_t m = d.terms.size();
  for (std::size_t t = 0; t < m; ++t) {
    if (!is_spline(d.terms[t])) continue;
    const SplineSegments seg = spline_segments(d.terms[t].margins[0]);
    add_moment_products(seg, cw.weight_moments[t], cw.tables[pair_index(m, t, t)]);
    for (std::size_t a = 0; a < t; ++a)
      if (is_intercept(d.terms[a]))
        add_moment_sums(seg, cw.weight_moments[t], cw.tables[pair_index(m, a, t)].data.data());
    if (with_response) add_moment_sums(seg, cw.response_moments[t], cw.response_sums[t].data());
  }
}

// G_a'·table_ab·G_b into the p × p result, both triangles. A term's own
// table holds its upper triangle only, from runs or from moments.
void map_tables(const CompactDesign& d, CrossProductsWorkspace& cw, Matrix& xtwx) {
  const std::size_t m = d.terms.size(), p = d.cols;
  for (std::size_t a = 0; a < m; ++a) {
    Matrix& table = cw.tables[pair_index(m, a, a)];
    for (std::size_t i = 0; i < table.rows; ++i)
      for (std::size_t j = 0; j < i; ++j) table(i, j) = table(j, i);
  }
  xtwx.rows = p;
  xtwx.cols = p;
  xtwx.data.assign(p * p, 0.0);
  for (std::size_t a = 0, k = 0; a < m; ++a)
    for (std::size_t b = a; b < m; ++b, ++k) {
      const CompactTerm& ta = d.terms[a];
      const CompactTerm& tb = d.terms[b];
      linalg::multiply_into(cw.tables[k], tb.map, cw.product);
      linalg::multiply_into(ta.map.view().transposed(), cw.product, cw.block);
      const std::size_t wa = width(ta), wb = width(tb);
      for (std::size_t i = 0; i < wa; ++i)
        for (std::size_t j = 0; j < wb; ++j) {
          // A diagonal block is symmetric up to rounding: its two halves are
          // averaged so that the whole matrix is exactly symmetric.
          const double v = a == b ? (cw.block(i, j) + cw.block(j, i)) * 0.5 : cw.block(i, j);
          xtwx(ta.start + i, tb.start + j) = v;
          xtwx(tb.start + j, ta.start + i) = v;
        }
    }
}

// ---- η = X·β ----

// γ_t = G_t·β_t, the coefficients in each term's local space, and each
// spline's share of η as a cubic per segment.
void prepare_predictor(const CompactDesign& d, VectorView beta, PredictorWorkspace& pw) {
  const std::size_t m = d.terms.size();
  pw.gamma.resize(m);
  pw.cubics.resize(m);
  for (std::size_t t = 0; t < m; ++t) {
    const CompactTerm& term = d.terms[t];
    Vector& gamma = pw.gamma[t];
    gamma.assign(local_dim(term), 0.0);
    for (std::size_t l = 0; l < local_dim(term); ++l) {
      const double* g = term.map.row(l);
      double sum = 0.0;
      for (std::size_t j = 0; j < width(term); ++j) sum += g[j] * beta[term.start + j];
      gamma[l] = sum;
    }
    if (is_spline(term)) segment_cubics(spline_segments(term.margins[0]), gamma, pw.cubics[t]);
  }
}

// η over one block into out (zeroed here, while the block is in cache).
void block_predictor(const CompactDesign& d, const PredictorWorkspace& pw, const RunBlock& runs,
                     std::size_t rows, double* out) {
  std::fill(out, out + rows, 0.0);
  for (std::size_t t = 0; t < d.terms.size(); ++t) {
    const CompactTerm& term = d.terms[t];
    if (is_intercept(term)) {
      const double share = pw.gamma[t][0];
      for (std::size_t r = 0; r < rows; ++r) out[r] += share;
    } else if (is_spline(term)) {
      const LocatedRows located = spline_rows(runs, t);
      const double* cubics = pw.cubics[t].values.data();
      for (std::size_t r = 0; r < rows; ++r) out[r] += horner<4>(cubics + 4 * located.segment[r], located.u[r]);
    } else {
      with_shape(run_shape(term), [&](auto r, auto l) {
        add_predictions<decltype(r)::value, decltype(l)::value>(rows, positions(runs, t), coefficients(runs, t),
                                                                pw.gamma[t].data(), out);
      });
    }
  }
}

// η block by block into `eta` at the block's rows, or, without `eta`, into
// one block of scratch; `visit` sees each block once it is complete.
template <class Visit>
void linear_predictor_blocks(const CompactDesign& d, VectorView beta, Vector* eta, PredictorWorkspace& pw,
                             Visit&& visit) {
  prepare_predictor(d, beta, pw);
  const std::vector<char> needed = runs_needed_by_vector_products(d);
  if (eta != nullptr) {
    eta->resize(d.rows);
  } else {
    pw.block_eta.resize(block_rows(d));
  }
  prepare_runs(d, pw.runs);
  for_each_block(
      d, pw.runs,
      [&](std::size_t first, std::size_t rows) {
        double* const out = eta != nullptr ? eta->data() + first : pw.block_eta.data();
        block_predictor(d, pw, pw.runs, rows, out);
        visit(first, rows, static_cast<const double*>(out));
      },
      &needed);
}

// ---- Σ s·(x'Vx)·x ----

// A_ab = G_a·V_ab·G_b' in the local spaces, a ≤ b, and each spline's share
// of q, with itself and with the intercept, as a polynomial of degree six
// per segment.
void prepare_forms(const CompactDesign& d, MatrixView v, RowFormWorkspace& fw) {
  const std::size_t m = d.terms.size();
  fw.tables.resize(m * (m + 1) / 2);
  for (std::size_t a = 0, k = 0; a < m; ++a)
    for (std::size_t b = a; b < m; ++b, ++k) {
      const CompactTerm& ta = d.terms[a];
      const CompactTerm& tb = d.terms[b];
      const MatrixView block(v.data + static_cast<std::ptrdiff_t>(ta.start) * v.row_stride +
                                 static_cast<std::ptrdiff_t>(tb.start) * v.col_stride,
                             width(ta), width(tb), v.row_stride, v.col_stride);
      linalg::multiply_into(block, tb.map.view().transposed(), fw.product);
      linalg::multiply_into(ta.map, fw.product, fw.tables[k]);
    }
  fw.forms.resize(m);
  for (std::size_t t = 0; t < m; ++t)
    if (is_spline(d.terms[t]))
      segment_forms(spline_segments(d.terms[t].margins[0]), fw.tables[pair_index(m, t, t)],
                    intercept_table(d, fw.tables, t), fw.forms[t]);
}

// q over one block from the pairs that go by runs, then the splines' forms.
void block_forms(const CompactDesign& d, const RowFormWorkspace& fw, const RunBlock& runs, std::size_t rows,
                 double* q) {
  const std::size_t m = d.terms.size();
  std::fill(q, q + rows, 0.0);
  for (std::size_t a = 0; a < m; ++a)
    with_shape(run_shape(d.terms[a]), [&](auto ra, auto la) {
      for (std::size_t b = a; b < m; ++b) {
        if (by_moments(d, a, b)) continue;
        const Matrix& table = fw.tables[pair_index(m, a, b)];
        if (is_intercept(d.terms[a]) && is_intercept(d.terms[b])) {
          for (std::size_t r = 0; r < rows; ++r) q[r] += table.data[0];
          continue;
        }
        with_shape(run_shape(d.terms[b]), [&](auto rb, auto lb) {
          pair_forms<decltype(ra)::value, decltype(la)::value, decltype(rb)::value, decltype(lb)::value>(
              rows, positions(runs, a), coefficients(runs, a), positions(runs, b), coefficients(runs, b),
              table.data.data(), table.cols, a == b ? 1.0 : 2.0, q);
        });
      }
    });
  for (std::size_t t = 0; t < m; ++t) {
    if (!is_spline(d.terms[t])) continue;
    const LocatedRows located = spline_rows(runs, t);
    const double* forms = fw.forms[t].values.data();
    for (std::size_t r = 0; r < rows; ++r) q[r] += horner<7>(forms + 7 * located.segment[r], located.u[r]);
  }
}

// One smooth after the intercept: each row's segment is found once for its
// form and its share of the sums, instead of once for each.
void single_smooth_form_sums(const CompactDesign& d, VectorView s, RowFormWorkspace& fw, double* forms_out) {
  const double form = fw.tables[0].data[0];
  const CompactMargin& margin = d.terms[1].margins[0];
  const SegmentSums<6>& forms = fw.forms[1];
  SegmentSums<3>& moments = fw.moments[1];
  double* q = fw.block_forms.data();
  for (std::size_t first = 0; first < d.rows; first += kBlockRows) {
    const std::size_t rows = std::min(kBlockRows, d.rows - first);
    for (std::size_t r = 0; r < rows; ++r) {
      double u = 0.0;
      const std::size_t g = segment_of(margin, margin.position[first + r], u);
      const double f = form + horner<7>(forms.segment(g), u);
      if (forms_out != nullptr) forms_out[first + r] = f;
      double v = f * s[first + r];
      q[r] = v;
      double* at = moments.segment(g);
      at[0] += v;
      for (std::size_t k = 1; k <= 3; ++k) {
        v *= u;
        at[k] += v;
      }
    }
    fw.sums[0][0] += block_sum(rows, q);
  }
}

}  // namespace

void compact_cross_products(const CompactDesign& d, VectorView w, std::optional<VectorView> z, Matrix& xtwx,
                            Vector* xtwz, CompactWorkspace& ws) {
  CrossProductsWorkspace& cw = ws.cross;
  const std::vector<char> needed = runs_needed(d);
  prepare_runs(d, cw.runs);
  reset_tables(d, cw.tables);
  reset_moments(d, cw.weight_moments);
  if (z) {
    cw.weighted_response.resize(block_rows(d));
    reset_locals(d, cw.response_sums);
    reset_moments(d, cw.response_moments);
  }
  for_each_block(
      d, cw.runs,
      [&](std::size_t first, std::size_t rows) { accumulate_cross_block(d, w, z, first, rows, cw); },
      &needed);
  add_spline_moments_to_tables(d, z.has_value(), cw);
  map_tables(d, cw, xtwx);
  if (z && xtwz != nullptr) *xtwz = map_locals(d, cw.response_sums);
}

namespace {

// X'·diag(w)·X and X'·v with w and v from `rule` block by block: given η
// over the block when `pw` holds a prepared predictor, else nullptr.
void cross_products_by_blocks(const CompactDesign& d, const PredictorWorkspace* pw, BlockRowRule rule, Matrix& xtwx,
                              Vector& xtv, CrossProductsWorkspace& cw, Vector& block_eta) {
  // Every term whose runs the predictor reads is one the tables read too.
  const std::vector<char> needed = runs_needed(d);
  prepare_runs(d, cw.runs);
  reset_tables(d, cw.tables);
  reset_moments(d, cw.weight_moments);
  reset_locals(d, cw.response_sums);
  reset_moments(d, cw.response_moments);
  const std::size_t width = block_rows(d);
  if (pw != nullptr) block_eta.resize(width);
  cw.block_weights.resize(width);
  cw.weighted_response.resize(width);
  for_each_block(
      d, cw.runs,
      [&](std::size_t first, std::size_t rows) {
        if (pw != nullptr) block_predictor(d, *pw, cw.runs, rows, block_eta.data());
        rule.fn(rule.context, first, rows, pw != nullptr ? block_eta.data() : nullptr, cw.block_weights.data(),
                cw.weighted_response.data());
        accumulate_block_products(d, rows, cw.block_weights.data(), cw.weighted_response.data(), cw);
      },
      &needed);
  add_spline_moments_to_tables(d, true, cw);
  map_tables(d, cw, xtwx);
  xtv = map_locals(d, cw.response_sums);
}

}  // namespace

void compact_cross_products_along(const CompactDesign& d, VectorView beta, BlockRowRule rule, Matrix& xtwx,
                                  Vector& xtv, CompactWorkspace& ws) {
  prepare_predictor(d, beta, ws.predictor);
  cross_products_by_blocks(d, &ws.predictor, rule, xtwx, xtv, ws.cross, ws.predictor.block_eta);
}

namespace {

// The lanes' sums zeroed, shaped as the one-β pass shapes its own.
void reset_lanes(const CompactDesign& d, std::size_t rows, LanesWorkspace& lw) {
  const std::size_t m = d.terms.size();
  lw.tables.resize(m * (m + 1) / 2);
  for (std::size_t a = 0, k = 0; a < m; ++a)
    for (std::size_t b = a; b < m; ++b, ++k)
      lw.tables[k].assign(kLanes * local_dim(d.terms[a]) * local_dim(d.terms[b]), 0.0);
  lw.weight_moments.resize(m);
  lw.response_moments.resize(m);
  lw.response_sums.resize(m);
  for (std::size_t t = 0; t < m; ++t) {
    const std::size_t segments = is_spline(d.terms[t]) ? segment_count(d.terms[t].margins[0]) : 0;
    lw.weight_moments[t].assign(segments * SegmentSums<6>::kStride * kLanes, 0.0);
    lw.response_moments[t].assign(segments * SegmentSums<3>::kStride * kLanes, 0.0);
    lw.response_sums[t].assign(local_dim(d.terms[t]) * kLanes, 0.0);
  }
  lw.eta.resize(kLanes * rows);
  lw.w.resize(kLanes * rows);
  lw.v.resize(kLanes * rows);
  lw.lane_w.assign(kLanes * rows, 0.0);
  lw.lane_v.assign(kLanes * rows, 0.0);
}

// One block's share of every lane's sums: `accumulate_block_products`
// lane by lane. Each pair's tables lie lane after lane, the moments and
// local sums interleaved.
void accumulate_lanes_block(const CompactDesign& d, const RunBlock& runs, std::size_t rows, std::size_t count,
                            LanesWorkspace& lw) {
  const std::size_t m = d.terms.size();
  const double* w = lw.lane_w.data();
  const double* v = lw.lane_v.data();
  for (std::size_t a = 0; a < m; ++a) {
    const CompactTerm& term = d.terms[a];
    const std::uint32_t* pa = positions(runs, a);
    const double* ca = coefficients(runs, a);
    with_shape(run_shape(term), [&](auto ra, auto la) {
      for (std::size_t b = a; b < m; ++b) {
        // Lane after lane, each table whole.
        double* table = lw.tables[pair_index(m, a, b)].data();
        const std::size_t ld = local_dim(d.terms[b]), size = local_dim(term) * ld;
        if (is_intercept(term) && is_intercept(d.terms[b])) {
          for (std::size_t l = 0; l < count; ++l) table[l * size] += block_sum(rows, lw.w.data() + l * rows);
        } else if (by_moments(d, a, b)) {
          continue;
        } else if (b == a) {
          accumulate_pair_each<decltype(ra)::value, decltype(la)::value, decltype(ra)::value, decltype(la)::value,
                               true>(rows, count, pa, ca, pa, ca, lw.w.data(), table, ld, size);
        } else {
          with_shape(run_shape(d.terms[b]), [&](auto rb, auto lb) {
            accumulate_pair_each<decltype(ra)::value, decltype(la)::value, decltype(rb)::value, decltype(lb)::value>(
                rows, count, pa, ca, positions(runs, b), coefficients(runs, b), lw.w.data(), table, ld, size);
          });
        }
      }
    });
    if (is_spline(term)) {
      accumulate_weighted_moments_lanes(spline_rows(runs, a), rows, w, v, lw.weight_moments[a].data(),
                                        lw.response_moments[a].data());
    } else if (is_intercept(term)) {
      for (std::size_t l = 0; l < count; ++l) lw.response_sums[a][l] += block_sum(rows, lw.v.data() + l * rows);
    } else {
      with_shape(run_shape(term), [&](auto r, auto l) {
        accumulate_local_lanes<decltype(r)::value, decltype(l)::value>(rows, pa, ca, v, lw.response_sums[a].data());
      });
    }
  }
}

// Lane l of interleaved sums into `out`, whose size is one lane's.
void take_lane(const Vector& lanes, std::size_t l, Vector& out) {
  for (std::size_t e = 0; e < out.size(); ++e) out[e] = lanes[e * kLanes + l];
}

// Lane l's products from its sums, as the one-β pass finishes its own.
void finish_lane(const CompactDesign& d, const LanesWorkspace& lw, std::size_t l, Matrix& xtwx, Vector& xtv,
                 CrossProductsWorkspace& cw) {
  reset_tables(d, cw.tables);
  reset_moments(d, cw.weight_moments);
  reset_locals(d, cw.response_sums);
  reset_moments(d, cw.response_moments);
  for (std::size_t k = 0; k < cw.tables.size(); ++k) {
    const std::size_t size = cw.tables[k].data.size();
    std::copy_n(lw.tables[k].begin() + static_cast<std::ptrdiff_t>(l * size), size, cw.tables[k].data.begin());
  }
  for (std::size_t t = 0; t < d.terms.size(); ++t) {
    take_lane(lw.response_sums[t], l, cw.response_sums[t]);
    if (!is_spline(d.terms[t])) continue;
    take_lane(lw.weight_moments[t], l, cw.weight_moments[t].values);
    take_lane(lw.response_moments[t], l, cw.response_moments[t].values);
  }
  add_spline_moments_to_tables(d, true, cw);
  map_tables(d, cw, xtwx);
  xtv = map_locals(d, cw.response_sums);
}

}  // namespace

Vector compact_row_form_sum_and_cross_products_along_each(const CompactDesign& d, MatrixView v, VectorView s,
                                                          Vector& forms, std::span<const Vector> betas,
                                                          BlockRowRules rule, std::vector<Matrix>& xtwx,
                                                          std::vector<Vector>& xtv, CompactWorkspace& ws) {
  LanesWorkspace& lw = ws.lanes;
  CrossProductsWorkspace& cw = ws.cross;
  RowFormWorkspace& fw = ws.row_form;
  xtwx.resize(betas.size());
  xtv.resize(betas.size());
  lw.predictors.resize(kLanes);
  const std::vector<char> needed = runs_needed(d);
  prepare_runs(d, cw.runs);
  prepare_forms(d, v, fw);
  reset_moments(d, fw.moments);
  reset_locals(d, fw.sums);
  fw.block_forms.resize(block_rows(d));
  forms.resize(d.rows);
  // The forms in the first pass, which there is even without a β.
  const std::size_t passes = std::max<std::size_t>((betas.size() + kLanes - 1) / kLanes, 1);
  for (std::size_t pass = 0; pass < passes; ++pass) {
    const std::size_t first_beta = pass * kLanes;
    const std::size_t count = std::min(kLanes, betas.size() - first_beta);
    for (std::size_t l = 0; l < count; ++l) prepare_predictor(d, betas[first_beta + l], lw.predictors[l]);
    reset_lanes(d, block_rows(d), lw);
    for_each_block(
        d, cw.runs,
        [&](std::size_t first, std::size_t rows) {
          if (pass == 0) {
            // As `compact_weighted_row_form_sum` forms and sums them.
            double* q = fw.block_forms.data();
            block_forms(d, fw, cw.runs, rows, q);
            std::copy(q, q + rows, forms.data() + first);
            for (std::size_t r = 0; r < rows; ++r) q[r] *= s[first + r];
            accumulate_term_sums(d, cw.runs, rows, q, fw.sums, fw.moments);
          }
          for (std::size_t l = 0; l < count; ++l)
            block_predictor(d, lw.predictors[l], cw.runs, rows, lw.eta.data() + l * rows);
          rule.fn(rule.context, first, rows, count, lw.eta.data(), lw.w.data(), lw.v.data());
          for (std::size_t l = 0; l < count; ++l)
            for (std::size_t r = 0; r < rows; ++r) {
              lw.lane_w[r * kLanes + l] = lw.w[l * rows + r];
              lw.lane_v[r * kLanes + l] = lw.v[l * rows + r];
            }
          accumulate_lanes_block(d, cw.runs, rows, count, lw);
        },
        &needed);
    for (std::size_t l = 0; l < count; ++l)
      finish_lane(d, lw, l, xtwx[first_beta + l], xtv[first_beta + l], cw);
  }
  add_spline_moment_sums(d, fw.moments, fw.sums);
  return map_locals(d, fw.sums);
}

void compact_cross_products_by_rule(const CompactDesign& d, BlockRowRule rule, Matrix& xtwx, Vector& xtv,
                                    CompactWorkspace& ws) {
  cross_products_by_blocks(d, nullptr, rule, xtwx, xtv, ws.cross, ws.predictor.block_eta);
}

void compact_linear_predictor(const CompactDesign& d, VectorView beta, Vector& eta, CompactWorkspace& ws,
                              BlockVisitor visit) {
  linear_predictor_blocks(d, beta, &eta, ws.predictor, [&](std::size_t first, std::size_t rows, const double* values) {
    if (visit.fn != nullptr) visit.fn(visit.context, first, rows, values);
  });
}

void compact_linear_predictor_blocks(const CompactDesign& d, VectorView beta, CompactWorkspace& ws,
                                     BlockVisitor visit) {
  linear_predictor_blocks(d, beta, nullptr, ws.predictor,
                          [&](std::size_t first, std::size_t rows, const double* values) {
                            visit.fn(visit.context, first, rows, values);
                          });
}

ResidualProducts compact_residual_products(const CompactDesign& d, VectorView beta, VectorView y,
                                           std::optional<VectorView> w, CompactWorkspace& ws) {
  ResidualWorkspace& rw = ws.residual;
  reset_locals(d, rw.sums);
  reset_moments(d, rw.moments);
  rw.weighted_residual.resize(block_rows(d));
  double deviance = 0.0;
  linear_predictor_blocks(d, beta, nullptr, rw.predictor, [&](std::size_t first, std::size_t rows, const double* eta) {
    // r = y − η, then w·r, adding (w·r)·r (or r·r) to the deviance in row
    // order.
    double* wr = rw.weighted_residual.data();
    for (std::size_t r = 0; r < rows; ++r) {
      const double res = y[first + r] - eta[r];
      wr[r] = w ? (*w)[first + r] * res : res;
      deviance += wr[r] * res;
    }
    accumulate_term_sums(d, rw.predictor.runs, rows, wr, rw.sums, rw.moments);
  });
  add_spline_moment_sums(d, rw.moments, rw.sums);
  return {.deviance = deviance, .xtw_residual = map_locals(d, rw.sums)};
}

Vector compact_transpose_times(const CompactDesign& d, VectorView v, CompactWorkspace& ws) {
  TransposeWorkspace& tw = ws.transpose;
  // The kernels read v contiguously.
  Vector copy;
  const double* values = v.data;
  if (v.stride != 1) {
    copy = v.to_vector();
    values = copy.data();
  }
  const std::vector<char> needed = runs_needed_by_vector_products(d);
  prepare_runs(d, tw.runs);
  reset_locals(d, tw.sums);
  reset_moments(d, tw.moments);
  for_each_block(
      d, tw.runs,
      [&](std::size_t first, std::size_t rows) {
        accumulate_term_sums(d, tw.runs, rows, values + first, tw.sums, tw.moments);
      },
      &needed);
  add_spline_moment_sums(d, tw.moments, tw.sums);
  return map_locals(d, tw.sums);
}

void compact_times_columns(const CompactDesign& d, MatrixView b, Matrix& out, CompactWorkspace& ws) {
  const std::size_t m = b.cols;
  if (out.rows != d.rows || out.cols != m) out = Matrix(d.rows, m);
  std::vector<PredictorWorkspace> columns(m);
  for (std::size_t j = 0; j < m; ++j)
    prepare_predictor(d, VectorView(b.data + static_cast<std::ptrdiff_t>(j) * b.col_stride, b.rows, b.row_stride),
                      columns[j]);
  PredictorWorkspace& pw = ws.predictor;
  const std::vector<char> needed = runs_needed_by_vector_products(d);
  pw.block_eta.resize(block_rows(d));
  prepare_runs(d, pw.runs);
  for_each_block(
      d, pw.runs,
      [&](std::size_t first, std::size_t rows) {
        double* const values = pw.block_eta.data();
        for (std::size_t j = 0; j < m; ++j) {
          block_predictor(d, columns[j], pw.runs, rows, values);
          for (std::size_t r = 0; r < rows; ++r) out(first + r, j) = values[r];
        }
      },
      &needed);
}

Matrix compact_transpose_times_columns(const CompactDesign& d, MatrixView s, CompactWorkspace& ws) {
  const std::size_t m = s.cols;
  TransposeWorkspace& tw = ws.transpose;
  std::vector<std::vector<Vector>> sums(m);
  std::vector<std::vector<SegmentSums<3>>> moments(m);
  for (std::size_t j = 0; j < m; ++j) {
    reset_locals(d, sums[j]);
    reset_moments(d, moments[j]);
  }
  const std::vector<char> needed = runs_needed_by_vector_products(d);
  prepare_runs(d, tw.runs);
  // The kernels read a column's block contiguously.
  Vector block(block_rows(d));
  for_each_block(
      d, tw.runs,
      [&](std::size_t first, std::size_t rows) {
        for (std::size_t j = 0; j < m; ++j) {
          const double* column = s.data + static_cast<std::ptrdiff_t>(j) * s.col_stride;
          for (std::size_t r = 0; r < rows; ++r)
            block[r] = column[static_cast<std::ptrdiff_t>(first + r) * s.row_stride];
          accumulate_term_sums(d, tw.runs, rows, block.data(), sums[j], moments[j]);
        }
      },
      &needed);
  Matrix out(d.cols, m);
  for (std::size_t j = 0; j < m; ++j) {
    add_spline_moment_sums(d, moments[j], sums[j]);
    const Vector column = map_locals(d, sums[j]);
    for (std::size_t a = 0; a < d.cols; ++a) out(a, j) = column[a];
  }
  return out;
}

Vector compact_weighted_row_form_sum(const CompactDesign& d, MatrixView v, VectorView s, CompactWorkspace& ws,
                                     Vector* forms) {
  RowFormWorkspace& fw = ws.row_form;
  double* forms_out = nullptr;
  if (forms != nullptr) {
    forms->resize(d.rows);
    forms_out = forms->data();
  }
  prepare_forms(d, v, fw);
  reset_moments(d, fw.moments);
  reset_locals(d, fw.sums);
  fw.block_forms.resize(block_rows(d));
  if (d.terms.size() == 2 && is_intercept(d.terms[0]) && is_spline(d.terms[1])) {
    single_smooth_form_sums(d, s, fw, forms_out);
  } else {
    const std::vector<char> needed = runs_needed(d);
    prepare_runs(d, fw.runs);
    for_each_block(
        d, fw.runs,
        [&](std::size_t first, std::size_t rows) {
          double* q = fw.block_forms.data();
          block_forms(d, fw, fw.runs, rows, q);
          if (forms_out != nullptr) std::copy(q, q + rows, forms_out + first);
          for (std::size_t r = 0; r < rows; ++r) q[r] *= s[first + r];
          accumulate_term_sums(d, fw.runs, rows, q, fw.sums, fw.moments);
        },
        &needed);
  }
  add_spline_moment_sums(d, fw.moments, fw.sums);
  return map_locals(d, fw.sums);
}

}  // namespace kavri::design
