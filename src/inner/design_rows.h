// The products of a fit's X in whichever form its problem holds it: dense,
// compact (`design/compact.h`) or in random-effect blocks
// (`design/re_blocks.h`), where the dense view carries only the shape. For the criterion's passes that run once per evaluation; the inner
// loops keep their own fused passes.
#pragma once

#include "design/compact.h"
#include "design/re_blocks.h"
#include "linalg/matrix.h"

namespace kavri::inner {

struct DesignRows {
  linalg::MatrixView dense;                        // n × p; no data when `compact` is the only form
  const design::CompactDesign* compact = nullptr;  // read first when attached
  // Read when attached and there is no compact form: the rows where the
  // design keeps neither X nor a compact form.
  const design::ReBlocks* blocks = nullptr;

  DesignRows(linalg::MatrixView x, const design::CompactDesign* c = nullptr,  // NOLINT: implicit, X alone
             const design::ReBlocks* b = nullptr)
      : dense(x), compact(c), blocks(b) {}
  DesignRows(const linalg::Matrix& x) : dense(x) {}  // NOLINT: implicit, X alone

  std::size_t rows() const { return dense.rows; }
  std::size_t cols() const { return dense.cols; }
};

// X of a fit problem (`FitProblem`) as the criterion's passes read it: its
// dense rows or compact form, and its block form where it has neither.
template <class Problem>
DesignRows problem_rows(const Problem& problem) {
  return {problem.model_matrix, problem.compact, problem.model_matrix.data == nullptr ? problem.re_blocks : nullptr};
}

// X·v (v of p entries) and X·B (B p × m, the result n × m).
linalg::Vector times(const DesignRows& x, linalg::VectorView v);
linalg::Matrix times(const DesignRows& x, const linalg::Matrix& b);
// The same into `out`, whose storage a compact X writes in place where it
// has the result's size (a spare vector of a search's pool).
void times_into(const DesignRows& x, linalg::VectorView v, linalg::Vector& out);
void times_into(const DesignRows& x, const linalg::Matrix& b, linalg::Matrix& out);

// X'·v (v of n entries) and X'·S (S n × m, the result p × m).
linalg::Vector transpose_times(const DesignRows& x, linalg::VectorView v);
linalg::Matrix transpose_times(const DesignRows& x, const linalg::Matrix& s);

// X'·diag(w)·X, exactly symmetric.
linalg::Matrix weighted_gram(const DesignRows& x, linalg::VectorView w);

// x_i'·V·x_i for each row (V symmetric p × p); into `out` as `times_into`.
linalg::Vector row_quadratic_forms(const DesignRows& x, const linalg::Matrix& v);
void row_quadratic_forms_into(const DesignRows& x, const linalg::Matrix& v, linalg::Vector& out);

}  // namespace kavri::inner
