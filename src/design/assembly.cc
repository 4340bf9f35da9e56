/*
 * Builds the model design of a single smooth term: `single_smooth_design` puts an intercept column
 * before the basis and passes X to `smooth_design_over`. That function delegates the penalty work
 * to `smooth_design_without_rows`, then attaches X. The penalty is embedded after column 0 and
 * ranked there, so the intercept stays unpenalised.
 */
#include "design/assembly.h"

#include <cassert>

#include "design/penalty.h"

namespace kavri::design {

linalg::Matrix prepend_intercept_column(linalg::MatrixView b) {
  linalg::Matrix out(b.rows, b.cols + 1);
  for (std::size_t i = 0; i < b.rows; ++i) {
    double* row = out.row(i);
    row[0] = 1.0;
    // Entries are read through the view's indexing, so a strided B is copied the same way as a
    // contiguous one.
    for (std::size_t j = 0; j < b.cols; ++j) row[j + 1] = b(i, j);
  }
  return out;
}

Result<ModelDesign> single_smooth_design(linalg::MatrixView basis, linalg::MatrixView term_penalty,
                                         Predictor predictor) {
  assert(term_penalty.rows == basis.cols && term_penalty.cols == basis.cols);
  return smooth_design_over(prepend_intercept_column(basis), term_penalty, std::move(predictor));
}

Result<ModelDesign> smooth_design_over(linalg::Matrix x, linalg::MatrixView term_penalty, Predictor predictor) {
  assert(x.cols >= 1);
  KAVRI_TRY(ModelDesign design, smooth_design_without_rows(x.cols, term_penalty, std::move(predictor)));
  design.model_matrix = std::move(x);
  return design;
}

Result<ModelDesign> smooth_design_without_rows(std::uint64_t p, linalg::MatrixView term_penalty,
                                               Predictor predictor) {
  assert(p >= 1 && term_penalty.rows == p - 1 && term_penalty.cols == p - 1);
  // Offset 1 places the (p − 1)-square penalty at columns 1 .. p − 1, leaving row and column 0
  // zero.
  linalg::Matrix penalty = embed_penalty(term_penalty, 1, p);
  KAVRI_TRY(const PenaltySummary summary, penalty_rank_and_log_pdet(penalty));
  // The guard keeps the unsigned subtraction from wrapping; for example, p = 10 with rank 8 gives
  // M_p = 2.
  return ModelDesign{
      .penalties = {std::move(penalty)},
      .penalty_ranks = {summary.rank},
      .penalty_log_pdets = {summary.log_pdet},
      .model_matrix = {},
      .null_space_dim = summary.rank <= p ? p - summary.rank : 0,
      .predictor = std::move(predictor),
  };
}

}  // namespace kavri::design
