// The products of a compact design (see `compact.h`), each with a workspace
// of its own whose buffers keep one layout: allocated at the first call and
// reused by the next call of the same product.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "design/compact_forms.h"
#include "design/segment_poly.h"
#include "linalg/matrix.h"

namespace kavri::design {

// One block of every term's rows as runs (see `detail::fill_runs`): each
// term's share at its own offsets. Every margin's rows of the block are
// located first (see `detail::locate_rows`), once for the runs, the
// moments and η.
struct RunBlock {
  std::vector<std::uint32_t> positions;  // per term, one block of rows of run starts
  linalg::Vector coefficients;           // per term, the same rows' run coefficients
  std::vector<std::size_t> position_offset, coefficient_offset;  // per term
  std::vector<std::uint32_t> segments;   // per margin of every term in order, one block of rows' segments
  linalg::Vector locals;                 // per margin, the same rows' local variables
  std::vector<linalg::Vector> factors;   // per margin, h_j²/6 per interval
  std::vector<std::size_t> first_margin;  // per term, the index of its first margin
};

struct CrossProductsWorkspace {
  RunBlock runs;
  std::vector<linalg::Matrix> tables;              // per term pair (a ≤ b), local_dim_a × local_dim_b
  std::vector<linalg::Vector> response_sums;       // per term, S_t'·(w ⊙ z)
  std::vector<SegmentSums<6>> weight_moments;      // per spline, of w
  std::vector<SegmentSums<3>> response_moments;    // per spline, of w·z
  linalg::Vector weighted_response;                // one block of w·z
  linalg::Vector block_weights;                    // one block of weights given with a stride other than 1
  linalg::Matrix product;                          // table × G_b
  linalg::Matrix block;                            // G_a' × table × G_b, a block of the p × p result
};

struct PredictorWorkspace {
  RunBlock runs;
  std::vector<linalg::Vector> gamma;   // per term, G_t·β_t in its local space
  std::vector<SegmentSums<3>> cubics;  // per spline, its share of η per segment
  linalg::Vector block_eta;            // one block of η when the caller keeps none
};

struct ResidualWorkspace {
  PredictorWorkspace predictor;
  std::vector<linalg::Vector> sums;    // per term, S_t'·(w ⊙ r)
  std::vector<SegmentSums<3>> moments;  // per spline, of w·r
  linalg::Vector weighted_residual;    // one block of w·r
};

struct TransposeWorkspace {
  RunBlock runs;
  std::vector<linalg::Vector> sums;    // per term, S_t'·v
  std::vector<SegmentSums<3>> moments;  // per spline, of v
};

struct RowFormWorkspace {
  RunBlock runs;
  std::vector<linalg::Matrix> tables;  // per term pair (a ≤ b), G_a·V_ab·G_b'
  linalg::Matrix product;              // V_ab × G_b'
  std::vector<SegmentSums<6>> forms;   // per spline, its share of q per segment
  std::vector<SegmentSums<3>> moments;  // per spline, of s·q
  std::vector<linalg::Vector> sums;    // per term, S_t'·(s ⊙ q)
  linalg::Vector block_forms;          // one block of s·q
};

// The products along several β at once, one lane per β (see
// `detail::kLanes`): each pair's tables lane after lane, the moments and
// local sums interleaved by lane.
struct LanesWorkspace {
  std::vector<PredictorWorkspace> predictors;    // per lane, G_t·β_t in the local spaces
  std::vector<linalg::Vector> tables;            // per term pair (a ≤ b)
  std::vector<linalg::Vector> weight_moments;    // per spline, of w
  std::vector<linalg::Vector> response_moments;  // per spline, of v
  std::vector<linalg::Vector> response_sums;     // per term, S_t'·v
  linalg::Vector eta, w, v;                      // one block per lane, lane after lane
  linalg::Vector lane_w, lane_v;                 // the same blocks of w and v, interleaved
};

// The buffers of every product, for a caller that forms several of them.
struct CompactWorkspace {
  CrossProductsWorkspace cross;
  LanesWorkspace lanes;
  PredictorWorkspace predictor;
  ResidualWorkspace residual;
  TransposeWorkspace transpose;
  RowFormWorkspace row_form;
};

// X'·diag(w)·X into `xtwx` (p × p, exactly symmetric) and, when `z` is
// given, X'·diag(w)·z into `xtwz`.
void compact_cross_products(const CompactDesign& d, linalg::VectorView w, std::optional<linalg::VectorView> z,
                            linalg::Matrix& xtwx, linalg::Vector* xtwz, CompactWorkspace& ws);

// For each block of rows, from η = X·β over the block, a row rule's w and
// v: fn(context, first, rows, eta, w, v) writes w[r] and v[r] for row
// first + r.
struct BlockRowRule {
  void (*fn)(void* context, std::size_t first, std::size_t rows, const double* eta, double* w, double* v) = nullptr;
  void* context = nullptr;
};

// X'·diag(w)·X into `xtwx` and X'·v into `xtv`, with w and v a row rule of
// X·β: one pass over the rows, without an n-vector.
void compact_cross_products_along(const CompactDesign& d, linalg::VectorView beta, BlockRowRule rule,
                                  linalg::Matrix& xtwx, linalg::Vector& xtv, CompactWorkspace& ws);

// The same rule along several β: fn(context, first, rows, count, eta, w,
// v) with η along β_l at eta + l·rows for l < count, and w and v to be
// written at the same places.
struct BlockRowRules {
  void (*fn)(void* context, std::size_t first, std::size_t rows, std::size_t count, const double* eta, double* w,
             double* v) = nullptr;
  void* context = nullptr;
};

// `compact_weighted_row_form_sum` with its q_i into `forms` (resized to n)
// and, for each β_l of `betas`, what `compact_cross_products_along` forms
// along β_l alone into xtwx[l] and xtv[l]: the rows are read in one pass
// for the forms and every four β, whose runs are then found once for all
// of them. Each block's q is in `forms` before the rule is called for the
// block, so the rule may read it. Every result bit for bit that of the
// products apart.
linalg::Vector compact_row_form_sum_and_cross_products_along_each(
    const CompactDesign& d, linalg::MatrixView v, linalg::VectorView s, linalg::Vector& forms,
    std::span<const linalg::Vector> betas, BlockRowRules rule, std::vector<linalg::Matrix>& xtwx,
    std::vector<linalg::Vector>& xtv, CompactWorkspace& ws);

// The same with w and v a rule of the rows alone, called with no η:
// fn(context, first, rows, nullptr, w, v). With v = w ⊙ z it forms what
// `compact_cross_products` forms from w and z, bit for bit, without the
// two n-vectors.
void compact_cross_products_by_rule(const CompactDesign& d, BlockRowRule rule, linalg::Matrix& xtwx,
                                    linalg::Vector& xtv, CompactWorkspace& ws);

// A call made for each block of rows once its results are complete, so that
// a caller can read them while they are in cache: fn(context, first, rows,
// values), values[r] the result of row first + r.
struct BlockVisitor {
  void (*fn)(void* context, std::size_t first, std::size_t rows, const double* values) = nullptr;
  void* context = nullptr;
};

// η = X·β, visiting each block of η once it is formed.
void compact_linear_predictor(const CompactDesign& d, linalg::VectorView beta, linalg::Vector& eta,
                              CompactWorkspace& ws, BlockVisitor visit = {});

// The same blocks of η, each visited and then overwritten by the next: for
// a caller that needs only what it sums from them.
void compact_linear_predictor_blocks(const CompactDesign& d, linalg::VectorView beta, CompactWorkspace& ws,
                                     BlockVisitor visit);

// At β, the weighted residual sum of squares Σ w_i·(y_i − η_i)² and
// X'·(w ⊙ (y − η)), η = X·β, without an n-vector: with unit weights when
// `w` is absent.
struct ResidualProducts {
  double deviance = 0.0;
  linalg::Vector xtw_residual;  // p
};
ResidualProducts compact_residual_products(const CompactDesign& d, linalg::VectorView beta, linalg::VectorView y,
                                           std::optional<linalg::VectorView> w, CompactWorkspace& ws);

// X'·v for an n-vector v.
linalg::Vector compact_transpose_times(const CompactDesign& d, linalg::VectorView v, CompactWorkspace& ws);

// X·B and X'·S for the m columns of B (p × m) and of S (n × m), into an
// n × m (its storage kept where it has that shape) and a p × m matrix:
// each block's rows located once for all the columns, where a pass per
// column locates them m times. Column j is, bit
// for bit, what `compact_linear_predictor` gives for B_j and
// `compact_transpose_times` for S_j.
void compact_times_columns(const CompactDesign& d, linalg::MatrixView b, linalg::Matrix& out, CompactWorkspace& ws);
linalg::Matrix compact_transpose_times_columns(const CompactDesign& d, linalg::MatrixView s, CompactWorkspace& ws);

// Σ_i s_i·q_i·x_i with q_i = x_i'·V·x_i (V symmetric p × p), as
// `linalg::weighted_row_form_sum`; the q_i into `forms` (resized to n)
// when given.
linalg::Vector compact_weighted_row_form_sum(const CompactDesign& d, linalg::MatrixView v, linalg::VectorView s,
                                             CompactWorkspace& ws, linalg::Vector* forms = nullptr);

}  // namespace kavri::design
