// The model matrix at new covariate values, rebuilt from the `Predictor` a
// fitted model keeps: the same knots, centring, rotation, levels and tensor
// margins as at fit time, so that the fitted coefficients apply column for
// column.
//
// The matrix is row-major n_new × p with 1.0 in column 0, whole or a block
// of rows at a time. Each row is computed from its own covariate row alone,
// in the same order whatever rows surround it, so a block rebuilt alone
// holds bit for bit those rows of the whole matrix. A predictor may have
// been read back from bytes, so every stored shape is checked before it is
// used; nothing is cached between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "design/records.h"
#include "linalg/error.h"
#include "linalg/matrix.h"

namespace kavri::design {

// The rows of the model matrix at x_new, a block at a time into storage
// that the caller and this object keep across blocks, so that no block
// allocates once the largest has been made.
//
// What x_new must hold, checked at `prepare` against the whole of it:
// "cr", "cr_stable" and "re" read column 0 (InvalidParameter "x_new must
// have at least one column" when it has rows and none); a tensor its own two
// columns ("TensorPredictor: term reads columns ({a}, {b}) but x has only {}
// columns"); an additive predictor term by term, a tensor term reading
// x_new whole and any other term the one column cols_used[i][0], each
// term's columns checked just before the term itself ("AdditivePredictor:
// term {} expects column {} but x has only {} columns"); its stored column
// ranges are not read, the widths of the rebuilt terms place them. Stored
// knots are validated again; stored matrices whose shapes disagree fail
// with InvalidParameter naming the record, the field and both shapes. A
// size that the whole n_new × w matrix could not have fails too ("{record}:
// a {} × {} matrix is too large"), although no block holds it, so that
// every call succeeds or fails as the whole matrix's rebuild does.
class PredictorRows {
 public:
  // Every check above, in the order in which the whole matrix's rebuild
  // meets them; no block can fail afterwards. The predictor and the memory
  // under x_new must outlive the result.
  [[nodiscard]] static Result<PredictorRows> prepare(const Predictor& predictor, linalg::MatrixView x_new);

  PredictorRows(PredictorRows&&) noexcept;
  PredictorRows& operator=(PredictorRows&&) noexcept;
  ~PredictorRows();

  std::uint64_t rows() const { return rows_; }  // n_new
  std::uint64_t cols() const { return cols_; }  // p

  // Rows [first, first + count) into `out`, resized to count × p;
  // first + count ≤ rows().
  void block(std::uint64_t first, std::uint64_t count, linalg::Matrix& out);
  // All n_new rows in one new matrix.
  linalg::Matrix whole();

  // One record's columns without the intercept; defined where it is built.
  struct Term;

 private:
  friend class PredictorForms;

  PredictorRows(std::unique_ptr<Term> root, std::uint64_t rows, std::uint64_t cols);
  void fill(std::uint64_t first, std::uint64_t count, double* out);

  std::unique_ptr<Term> root_;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
};

// η_i = x_i'·β and q_i = x_i'·V·x_i of the rows at x_new without the rows
// themselves, from each term's compact form (see `compact.h`): β and V are
// taken through the terms' local maps once per call, γ_t = G_t·β_t and the
// tables T_tu = G_t·V_tu·G_u', after which a "cr" row costs four products
// for η, one polynomial of degree six in its segment for its share of q with
// itself and the intercept, and sixteen products per pair of spline terms,
// where a dense row costs p for η and p² for q besides its rebuild.
//
// Each row's values come from its own covariates alone, so a row gives the
// same bits in any block. They equal those of the rebuilt rows to rounding,
// not bit for bit: η is summed over the local entries, not the columns.
// A covariate is placed among its knots by the comparisons the rebuild
// makes (below, above, else the interval counted), so a NaN makes its row's
// η and q NaN there too, and a level matching none of the stored levels
// adds nothing, as the rebuilt row's zeros do.
class PredictorForms {
 public:
  // Absent when a term has no such form here or the tables would be large:
  // a tensor term (its tables, 4·k_a·k_b local entries a side, cost more to
  // make at every call than the rows of a small call save), or tables of
  // more than 2¹⁶ entries in all (many knots or levels); the caller then
  // rebuilds the rows. The choice depends on the model alone, never on the
  // number of rows. β has rows.cols() entries; `v`, rows.cols() square,
  // may be null when only η is wanted. `rows`, β and V are read here only;
  // the predictor and the memory under x_new must outlive the result.
  [[nodiscard]] static std::optional<PredictorForms> prepare(const PredictorRows& rows, linalg::VectorView beta,
                                                             const linalg::Matrix* v);

  PredictorForms(PredictorForms&&) noexcept;
  PredictorForms& operator=(PredictorForms&&) noexcept;
  ~PredictorForms();

  // η of rows [first, first + eta.size()).
  void linear_predictor(std::uint64_t first, std::span<double> eta);
  // η and q of rows [first, first + eta.size()) into eta and q, of one
  // size; needs V.
  void forms(std::uint64_t first, std::span<double> eta, std::span<double> q);

  // One term's local form and where its covariates are read; defined where
  // it is built.
  struct LocalTerm;

 private:
  explicit PredictorForms(std::vector<LocalTerm> terms);
  // Every term's place in rows [first, first + count): its runs, or a
  // spline's segments and local variables alone unless `spline_runs`.
  void locate(std::uint64_t first, std::size_t count, bool spline_runs);
  // The place of pair (a, b), a ≤ b, in `tables_`.
  std::size_t pair_index(std::size_t a, std::size_t b) const;

  std::vector<LocalTerm> terms_;        // the intercept first, then in column order
  std::vector<linalg::Matrix> tables_;  // per pair t ≤ u in order, T_tu + T_ut' (T_tt on the diagonal)
  bool spline_pairs_ = false;           // whether a spline pairs with a term other than the intercept
};

// PredictorRows::prepare(predictor, x_new), then the whole matrix.
[[nodiscard]] Result<linalg::Matrix> predictor_design_matrix(const Predictor& predictor, linalg::MatrixView x_new);

}  // namespace kavri::design
