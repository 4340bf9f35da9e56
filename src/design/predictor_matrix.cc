#include "design/predictor_matrix.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "basis/cr.h"
#include "common/format.h"
#include "design/compact_forms.h"
#include "design/compact_kernels.h"
#include "design/covariates.h"
#include "design/re.h"
#include "design/segment_poly.h"
#include "design/sizes.h"
#include "design/tensor.h"
#include "linalg/lapack.h"
#include "linalg/products.h"

namespace kavri::design {
namespace {

using linalg::Matrix;
using linalg::MatrixView;

std::string count(std::uint64_t v) { return common::format_count(v); }

// Room for the n × w block and the n × (w + 1) result; w + 1 cannot wrap
// once w itself fits.
Result<void> require_block_fits(std::string_view record, std::uint64_t n, std::uint64_t w) {
  KAVRI_TRY_VOID(require_matrix_fits(record, n, w));
  return require_matrix_fits(record, n, w + 1);
}

// The checks both spline records share, before anything is evaluated.
Result<basis::CrBasis> checked_spline(std::string_view record, const linalg::Vector& knots, const Matrix& centring,
                                      MatrixView x_new) {
  KAVRI_TRY_VOID(require_a_column(x_new, "x_new"));
  KAVRI_TRY(basis::CrBasis basis, basis::validate_cr_knots(knots));
  KAVRI_TRY_VOID(require_stored_rows(record, "centring", centring, basis.k, "one per knot"));
  KAVRI_TRY_VOID(require_matrix_fits(record, x_new.rows, basis.k));
  KAVRI_TRY_VOID(require_block_fits(record, x_new.rows, centring.cols));
  return basis;
}

// `m` shaped rows × cols; storage large enough already is kept.
void reshape(Matrix& m, std::size_t rows, std::size_t cols) {
  m.rows = rows;
  m.cols = cols;
  m.data.resize(rows * cols);
}

// The spline basis rows at column `col` of rows [first, first + n) of x.
void basis_rows(const basis::CrRowEvaluator& evaluator, MatrixView x, std::uint64_t col, std::uint64_t first,
                std::uint64_t n, Matrix& out) {
  reshape(out, n, evaluator.k());
  for (std::size_t r = 0; r < n; ++r) evaluator.row(x(first + r, col), out.row(r));
}

// B·Z of a "cr" spline at column 0 of x, times V too for "cr_stable".
struct SplineRows {
  MatrixView x;
  linalg::VectorView knots;
  basis::CrRowEvaluator evaluator;
  const Matrix* centring;
  const Matrix* reparam_v;  // null for "cr"
  Matrix basis, centred;

  std::uint64_t width() const { return reparam_v ? reparam_v->cols : centring->cols; }
  void fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld) {
    basis_rows(evaluator, x, 0, first, n, basis);
    if (reparam_v == nullptr) return linalg::multiply_by_rows_into(basis, *centring, out, ld);
    linalg::multiply_by_rows_into(basis, *centring, centred);
    linalg::multiply_by_rows_into(centred, *reparam_v, out, ld);
  }
};

// The level indicators of column 0 of x.
struct LevelRows {
  MatrixView x;
  const std::vector<double>* levels;

  std::uint64_t width() const { return levels->size(); }
  void fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld) const {
    const std::size_t w = levels->size();
    for (std::size_t r = 0; r < n; ++r) {
      double* row = out + r * ld;
      std::fill(row, row + w, 0.0);
      const std::size_t l = re_level_index(*levels, x(first + r, 0));
      if (l < w) row[l] = 1.0;
    }
  }
};

// R·Z with R the row-wise Kronecker product of the margin bases, each times
// its `xp` matrix.
struct TensorRows {
  MatrixView x;
  const TensorPredictor* predictor;
  basis::CrRowEvaluator margin_a, margin_b;
  Matrix raw_a, raw_b, a, b, product;

  std::uint64_t width() const { return predictor->centring.cols; }
  void fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld) {
    basis_rows(margin_a, x, predictor->col_a, first, n, raw_a);
    linalg::multiply_by_rows_into(raw_a, predictor->xp_a, a);
    basis_rows(margin_b, x, predictor->col_b, first, n, raw_b);
    linalg::multiply_by_rows_into(raw_b, predictor->xp_b, b);
    row_kronecker_into(a, b, product);
    linalg::multiply_by_rows_into(product, predictor->centring, out, ld);
  }
};

// The terms side by side, term i from column starts[i] of the predictor's
// own columns.
struct AdditiveRows {
  std::vector<PredictorRows::Term> terms;
  std::vector<std::uint64_t> starts;
  std::uint64_t columns = 0;

  std::uint64_t width() const { return columns; }
  void fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld);
};

}  // namespace

struct PredictorRows::Term {
  std::variant<SplineRows, LevelRows, TensorRows, AdditiveRows> rows;

  std::uint64_t width() const {
    return std::visit([](const auto& r) { return r.width(); }, rows);
  }
  // Rows [first, first + n) of the columns, row r at out + r·ld.
  void fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld) {
    std::visit([&](auto& r) { r.fill(first, n, out, ld); }, rows);
  }
};

namespace {

void AdditiveRows::fill(std::uint64_t first, std::uint64_t n, double* out, std::size_t ld) {
  for (std::size_t i = 0; i < terms.size(); ++i) terms[i].fill(first, n, out + starts[i], ld);
}

Result<PredictorRows::Term> prepare_term(const Predictor& predictor, MatrixView x_new);

struct Prepare {
  MatrixView x_new;

  Result<PredictorRows::Term> operator()(const CrPredictor& p) const {
    KAVRI_TRY(const basis::CrBasis basis, checked_spline("CrPredictor", p.knots, p.centring, x_new));
    return PredictorRows::Term{
        SplineRows{x_new, p.knots, basis::CrRowEvaluator(basis), &p.centring, nullptr, {}, {}}};
  }
  Result<PredictorRows::Term> operator()(const CrStablePredictor& p) const {
    constexpr std::string_view kRecord = "CrStablePredictor";
    KAVRI_TRY(const basis::CrBasis basis, checked_spline(kRecord, p.knots, p.centring, x_new));
    KAVRI_TRY_VOID(require_stored_rows(kRecord, "reparam_v", p.reparam_v, p.centring.cols,
                                       "one per column of centring"));
    KAVRI_TRY_VOID(require_block_fits(kRecord, x_new.rows, p.reparam_v.cols));
    return PredictorRows::Term{
        SplineRows{x_new, p.knots, basis::CrRowEvaluator(basis), &p.centring, &p.reparam_v, {}, {}}};
  }
  Result<PredictorRows::Term> operator()(const RePredictor& p) const {
    KAVRI_TRY_VOID(require_a_column(x_new, "x_new"));
    KAVRI_TRY_VOID(require_block_fits("RePredictor", x_new.rows, p.levels.size()));
    return PredictorRows::Term{LevelRows{x_new, &p.levels}};
  }
  Result<PredictorRows::Term> operator()(const AdditivePredictor& p) const {
    const std::uint64_t n = x_new.rows, d = x_new.cols;
    const std::size_t n_terms = p.term_predictors.size();
    AdditiveRows rows;
    rows.terms.reserve(n_terms);
    rows.starts.reserve(n_terms);
    std::uint64_t q = 1;
    for (std::size_t i = 0; i < n_terms; ++i) {
      if (i >= p.cols_used.size())
        return invalid_parameter("AdditivePredictor: term " + count(i) + " has no cols_used entry (" +
                                 count(p.cols_used.size()) + " entries for " + count(n_terms) + " terms)");
      const std::vector<std::uint64_t>& cols = p.cols_used[i];
      for (std::uint64_t c : cols)
        if (c >= d)
          return invalid_parameter("AdditivePredictor: term " + count(i) + " expects column " + count(c) +
                                   " but x has only " + count(d) + " columns");
      const Predictor& term = p.term_predictors[i];
      MatrixView input = x_new;
      if (!term.is<TensorPredictor>()) {
        if (cols.empty())
          return invalid_parameter("AdditivePredictor: term " + count(i) + " has an empty cols_used entry");
        input = column_matrix(x_new, cols.front());
      }
      KAVRI_TRY(PredictorRows::Term t, prepare_term(term, input));
      rows.starts.push_back(q - 1);
      // Checked at every step, so q cannot wrap.
      q += t.width();
      KAVRI_TRY_VOID(require_matrix_fits("AdditivePredictor", n, q));
      rows.terms.push_back(std::move(t));
    }
    rows.columns = q - 1;
    return PredictorRows::Term{std::move(rows)};
  }
  Result<PredictorRows::Term> operator()(const TensorPredictor& p) const {
    constexpr std::string_view kRecord = "TensorPredictor";
    const std::uint64_t n = x_new.rows, d = x_new.cols;
    if (p.col_a >= d || p.col_b >= d)
      return invalid_parameter("TensorPredictor: term reads columns (" + count(p.col_a) + ", " + count(p.col_b) +
                               ") but x has only " + count(d) + " columns");
    KAVRI_TRY(const basis::CrBasis knots_a, basis::validate_cr_knots(p.knots_a));
    KAVRI_TRY(const basis::CrBasis knots_b, basis::validate_cr_knots(p.knots_b));
    const std::uint64_t k_a = knots_a.k, k_b = knots_b.k;
    KAVRI_TRY_VOID(require_stored_shape(kRecord, "xp_a", p.xp_a, k_a, k_a, "one row and column per knot of margin a"));
    KAVRI_TRY_VOID(require_stored_shape(kRecord, "xp_b", p.xp_b, k_b, k_b, "one row and column per knot of margin b"));
    KAVRI_TRY_VOID(require_matrix_fits(kRecord, n, k_a));
    KAVRI_TRY_VOID(require_matrix_fits(kRecord, n, k_b));
    // Both factors are at most kMaxMatrixDimension now, so the product fits.
    const std::uint64_t k = k_a * k_b;
    KAVRI_TRY_VOID(require_stored_rows(kRecord, "centring", p.centring, k, "one per tensor basis function"));
    KAVRI_TRY_VOID(require_matrix_fits(kRecord, n, k));
    KAVRI_TRY_VOID(require_block_fits(kRecord, n, p.centring.cols));
    return PredictorRows::Term{TensorRows{x_new,
                                          &p,
                                          basis::CrRowEvaluator(knots_a),
                                          basis::CrRowEvaluator(knots_b),
                                          {},
                                          {},
                                          {},
                                          {},
                                          {}}};
  }
};

Result<PredictorRows::Term> prepare_term(const Predictor& predictor, MatrixView x_new) {
  return std::visit(Prepare{x_new}, predictor.payload);
}

}  // namespace

PredictorRows::PredictorRows(std::unique_ptr<Term> root, std::uint64_t rows, std::uint64_t cols)
    : root_(std::move(root)), rows_(rows), cols_(cols) {}
PredictorRows::PredictorRows(PredictorRows&&) noexcept = default;
PredictorRows& PredictorRows::operator=(PredictorRows&&) noexcept = default;
PredictorRows::~PredictorRows() = default;

Result<PredictorRows> PredictorRows::prepare(const Predictor& predictor, MatrixView x_new) {
  KAVRI_TRY(Term root, prepare_term(predictor, x_new));
  // Every record's checks cover n × (width + 1), so cols fits.
  const std::uint64_t cols = root.width() + 1;
  return PredictorRows(std::make_unique<Term>(std::move(root)), x_new.rows, cols);
}

void PredictorRows::fill(std::uint64_t first, std::uint64_t n, double* out) {
  if (n == 0) return;
  for (std::size_t r = 0; r < n; ++r) out[r * cols_] = 1.0;
  root_->fill(first, n, out + 1, cols_);
}

void PredictorRows::block(std::uint64_t first, std::uint64_t n, Matrix& out) {
  assert(first <= rows_ && n <= rows_ - first);
  reshape(out, n, cols_);
  fill(first, n, out.data.data());
}

Matrix PredictorRows::whole() {
  Matrix out(rows_, cols_);
  fill(0, rows_, out.data.data());
  return out;
}

Result<Matrix> predictor_design_matrix(const Predictor& predictor, MatrixView x_new) {
  KAVRI_TRY(PredictorRows rows, PredictorRows::prepare(predictor, x_new));
  return rows.whole();
}

namespace {

// Beyond this many entries over the tables of all term pairs (512 kB) the
// rows are rebuilt instead: the rows' reads of larger tables leave a
// core's nearer caches, and the tables would outgrow V itself (a spline of
// k knots has 2k local entries for its k − 1 columns).
constexpr std::uint64_t kMaxFormTableEntries = std::uint64_t{1} << 16;

// A spline's covariate, column 0 of x, placed a block of rows at a time into
// the segments and local variables that `detail::LocatedRows` reads.
struct LocatedMargin {
  MatrixView x;
  linalg::Vector knots;
  linalg::Vector inner;    // t_1 … t_{k−2}, then +∞ to an even count: never at or below any v
  linalg::Vector inverse;  // 1/h_j
  linalg::Vector factors;  // h_j²/6
  std::vector<std::uint32_t> segment;
  linalg::Vector u;

  LocatedMargin(MatrixView x_in, linalg::VectorView knots_in, const CompactMargin& m)
      : x(x_in), knots(knots_in.to_vector()), inverse(m.spacing.size()) {
    inner.assign(knots.begin() + 1, knots.end() - 1);
    if (inner.size() % 2 != 0) inner.push_back(std::numeric_limits<double>::infinity());
    for (std::size_t j = 0; j < m.spacing.size(); ++j) inverse[j] = 1.0 / m.spacing[j];
    detail::interval_factors(m, factors);
  }

  // Rows [first, first + n), numbered as `detail::segment_of` numbers them.
  // The interval is the one that `basis::CrRowEvaluator::row` evaluates:
  // below the first knot, above the last, else the inner knots at or below
  // v counted, so that NaN falls in interval 0 there and here alike. The
  // count makes the same comparisons two to an instruction, the padding
  // adding none. u is the offset from the segment's knot in units of its
  // spacing, formed directly rather than as a difference of knot-index
  // positions.
  void locate(std::uint64_t first, std::size_t n) {
    using Pair = double __attribute__((vector_size(16)));
    using Count = std::int64_t __attribute__((vector_size(16)));
    segment.resize(n);
    u.resize(n);
    const std::size_t k = knots.size(), pairs = inner.size() / 2;
    const double* const t = knots.data();
    const double lo = t[0], hi = t[k - 1];
    for (std::size_t r = 0; r < n; ++r) {
      const double v = x(first + r, 0);
      if (v < lo) {
        segment[r] = 0;
        u[r] = (v - lo) * inverse[0];
      } else if (v > hi) {
        segment[r] = static_cast<std::uint32_t>(k);
        u[r] = (v - hi) * inverse[k - 2];
      } else {
        const Pair value = {v, v};
        Count below = {0, 0};
        for (std::size_t i = 0; i < pairs; ++i) {
          Pair knot;
          std::memcpy(&knot, inner.data() + 2 * i, sizeof knot);
          below -= value >= knot;  // −1 per knot at or below v
        }
        const auto j = static_cast<std::size_t>(below[0] + below[1]);
        segment[r] = static_cast<std::uint32_t>(j + 1);
        u[r] = (v - t[j]) * inverse[j];
      }
    }
  }

  detail::LocatedRows located() const { return {segment.data(), u.data(), factors.data()}; }
};

CompactMargin margin_spacing(linalg::VectorView knots) {
  CompactMargin m;
  m.spacing.resize(knots.size - 1);
  for (std::size_t j = 0; j + 1 < knots.size; ++j) m.spacing[j] = knots[j + 1] - knots[j];
  return m;
}

}  // namespace

struct PredictorForms::LocalTerm {
  CompactTerm term{};  // kind, a spline's G_t and margin spacing; `start` its first model-matrix column
  std::optional<LocatedMargin> margin{};  // a spline's
  MatrixView x{};                         // a random effect's covariates, read at column 0
  const std::vector<double>* levels = nullptr;
  std::uint64_t width = 0;      // its columns
  std::uint64_t local_dim = 0;  // its local entries
  linalg::Vector gamma{};       // G_t·β_t
  // A spline's share of η, c(u)'·γ_t, a cubic in u per segment.
  SegmentSums<3> eta_cubics{};
  // A spline's share of q with itself and with the intercept, c(u)'·T_tt·c(u)
  // + c(u)'·T_0t', a polynomial of degree six in u per segment.
  SegmentSums<6> own_forms{};
  // One block's runs (see `detail::fill_runs`).
  std::vector<std::uint32_t> pos{};
  linalg::Vector coef{};

  detail::RunShape shape() const { return detail::run_shape(term); }
  // The map is the identity for the intercept and a random effect.
  bool identity_map() const { return term.kind != CompactTerm::Kind::Spline; }
};

namespace {

using LocalTerm = PredictorForms::LocalTerm;

// A term with a local form, before its map is made: made only once the
// tables are known to be small, since the maps of many knots are large too.
struct LocalPlan {
  const SplineRows* spline = nullptr;  // or
  const LevelRows* level = nullptr;
  std::uint64_t start = 0;  // its first model-matrix column
  std::uint64_t width = 0;
  std::uint64_t local_dim = 0;
};

// The plans of a record's terms with columns, the first at model-matrix
// column `start`; false when a term has no local form here.
bool plan_local_terms(const PredictorRows::Term& t, std::uint64_t start, std::vector<LocalPlan>& out) {
  // A term without columns adds nothing to any row (no levels, say).
  const std::uint64_t width = t.width();
  if (width == 0) return true;
  if (const auto* spline = std::get_if<SplineRows>(&t.rows)) {
    out.push_back({.spline = spline, .level = nullptr, .start = start, .width = width,
                   .local_dim = spline_local_dim(spline->knots.size)});
    return true;
  }
  if (const auto* level = std::get_if<LevelRows>(&t.rows)) {
    out.push_back({.spline = nullptr, .level = level, .start = start, .width = width, .local_dim = width});
    return true;
  }
  if (const auto* additive = std::get_if<AdditiveRows>(&t.rows)) {
    for (std::size_t i = 0; i < additive->terms.size(); ++i)
      if (!plan_local_terms(additive->terms[i], start + additive->starts[i], out)) return false;
    return true;
  }
  return false;
}

LocalTerm local_term(const LocalPlan& plan) {
  if (const SplineRows* spline = plan.spline) {
    const CompactMargin spacing = margin_spacing(spline->knots);
    const Matrix transform = spline->reparam_v ? linalg::multiply(*spline->centring, *spline->reparam_v)
                                               : *spline->centring;
    return LocalTerm{.term = compact_spline_term(spacing, spline->knots, transform, plan.start),
                     .margin = LocatedMargin(spline->x, spline->knots, spacing),
                     .width = plan.width,
                     .local_dim = plan.local_dim};
  }
  // The identity map of the levels is not stored.
  return LocalTerm{.term = CompactTerm{.kind = CompactTerm::Kind::Level,
                                       .start = plan.start,
                                       .map = {},
                                       .margins = {},
                                       .level = {}},
                   .x = plan.level->x,
                   .levels = plan.level->levels,
                   .width = plan.width,
                   .local_dim = plan.local_dim};
}

// W = V_tu, plus V_ut' when t ≠ u, so that one table serves both orders of
// the pair and x'Vx is that of V as stored, symmetric or not.
Matrix pair_block(const Matrix& v, const LocalTerm& lt, const LocalTerm& lu) {
  const CompactTerm &t = lt.term, &u = lu.term;
  const std::size_t wt = lt.width, wu = lu.width;
  Matrix w(wt, wu);
  for (std::size_t i = 0; i < wt; ++i)
    for (std::size_t j = 0; j < wu; ++j) {
      const double vtu = v(t.start + i, u.start + j);
      w(i, j) = t.start == u.start ? vtu : vtu + v(u.start + j, t.start + i);
    }
  return w;
}

}  // namespace

PredictorForms::PredictorForms(std::vector<LocalTerm> terms) : terms_(std::move(terms)) {}
PredictorForms::PredictorForms(PredictorForms&&) noexcept = default;
PredictorForms& PredictorForms::operator=(PredictorForms&&) noexcept = default;
PredictorForms::~PredictorForms() = default;

std::optional<PredictorForms> PredictorForms::prepare(const PredictorRows& rows, linalg::VectorView beta,
                                                      const Matrix* v) {
  assert(beta.size == rows.cols());
  assert(v == nullptr || (v->rows == rows.cols() && v->cols == rows.cols()));
  std::vector<LocalPlan> plans;
  if (!plan_local_terms(*rows.root_, 1, plans)) return std::nullopt;
  // Every pair's entries, the intercept's (one local entry) included, each
  // checked before the next is added; each dimension is checked before it
  // is multiplied, so no product wraps.
  for (const LocalPlan& plan : plans)
    if (plan.local_dim > kMaxFormTableEntries) return std::nullopt;
  std::uint64_t entries = 1;
  for (std::size_t a = 0; a < plans.size(); ++a) {
    entries += plans[a].local_dim;
    for (std::size_t b = a; b < plans.size(); ++b) {
      entries += plans[a].local_dim * plans[b].local_dim;
      if (entries > kMaxFormTableEntries) return std::nullopt;
    }
  }
  std::vector<LocalTerm> terms;
  terms.push_back(LocalTerm{.term = compact_intercept(), .width = 1, .local_dim = 1});
  for (const LocalPlan& plan : plans) terms.push_back(local_term(plan));

  PredictorForms forms(std::move(terms));
  for (LocalTerm& t : forms.terms_) {
    const linalg::VectorView b(beta.data + static_cast<std::ptrdiff_t>(t.term.start) * beta.stride, t.width,
                               beta.stride);
    t.gamma = t.identity_map() ? b.to_vector() : linalg::multiply(t.term.map, b);
    if (t.margin) detail::segment_cubics(detail::spline_segments(t.term.margins[0]), t.gamma, t.eta_cubics);
  }
  if (v == nullptr) return forms;
  for (std::size_t a = 0; a < forms.terms_.size(); ++a)
    for (std::size_t b = a; b < forms.terms_.size(); ++b) {
      const LocalTerm &t = forms.terms_[a], &u = forms.terms_[b];
      Matrix table = pair_block(*v, t, u);
      if (!t.identity_map()) table = linalg::multiply(t.term.map, table);
      if (!u.identity_map()) table = linalg::multiply(table, MatrixView(u.term.map).transposed());
      forms.tables_.push_back(std::move(table));
    }
  // A spline's coefficients are needed for its pairs with the other terms
  // only.
  const auto is_spline = [](const LocalTerm& t) { return t.margin.has_value(); };
  forms.spline_pairs_ = forms.terms_.size() > 2 && std::any_of(forms.terms_.begin(), forms.terms_.end(), is_spline);
  // The intercept's pairs come first, so pair (0, b) is table b; T_0t holds
  // both orders of the pair, twice what `segment_forms` adds twice.
  for (std::size_t b = 1; b < forms.terms_.size(); ++b) {
    LocalTerm& t = forms.terms_[b];
    if (!t.margin) continue;
    Matrix half = forms.tables_[b];
    for (double& e : half.data) e *= 0.5;
    detail::segment_forms(detail::spline_segments(t.term.margins[0]), forms.tables_[forms.pair_index(b, b)], &half,
                          t.own_forms);
  }
  return forms;
}

std::size_t PredictorForms::pair_index(std::size_t a, std::size_t b) const {
  const std::size_t m = terms_.size();
  return a * (2 * m - a + 1) / 2 + (b - a);
}

void PredictorForms::locate(std::uint64_t first, std::size_t n, bool spline_runs) {
  for (LocalTerm& t : terms_) {
    const detail::RunShape shape = t.shape();
    t.pos.resize(n * shape.runs);
    t.coef.resize(n * shape.runs * shape.length);
    switch (t.term.kind) {
      case CompactTerm::Kind::Spline: {
        t.margin->locate(first, n);
        if (!spline_runs) break;
        const detail::LocatedRows located = t.margin->located();
        detail::fill_located_runs(t.term, &located, first, n, t.pos.data(), t.coef.data());
        break;
      }
      case CompactTerm::Kind::Level: {
        // A value matching no level adds nothing, as the rebuilt row's
        // zeros do.
        const std::size_t n_levels = t.levels->size();
        for (std::size_t r = 0; r < n; ++r) {
          const std::size_t l = re_level_index(*t.levels, t.x(first + r, 0));
          t.pos[r] = l < n_levels ? static_cast<std::uint32_t>(l) : 0;
          t.coef[r] = l < n_levels ? 1.0 : 0.0;
        }
        break;
      }
      default: detail::fill_runs(t.term, first, n, t.pos.data(), t.coef.data()); break;
    }
  }
}

namespace {

// η of a located block: the intercept's and each term's shares in column
// order, a spline's from its segment's cubic, each row's sum its own.
void add_shares(std::vector<LocalTerm>& terms, std::span<double> eta) {
  // The intercept's share, 0.0 + 1.0·β₀, is β₀ itself.
  std::fill(eta.begin(), eta.end(), terms.front().gamma[0]);
  for (const LocalTerm& t : terms | std::views::drop(1)) {
    if (t.margin) {
      const std::uint32_t* const segment = t.margin->segment.data();
      const double* const u = t.margin->u.data();
      for (std::size_t r = 0; r < eta.size(); ++r) eta[r] += detail::horner<4>(t.eta_cubics.segment(segment[r]), u[r]);
      continue;
    }
    detail::add_predictions<1, 1>(eta.size(), t.pos.data(), t.coef.data(), t.gamma.data(), eta.data());
  }
}

// q_r += c_a'·B·c_b over a block of rows, B the 4 × 4 block of the table at
// (pa, pb) and the c's a row's four local coefficients of each of two
// splines (LA = 4) or one coefficient and the first of b's (LA = 1): the
// row vector c_a'·B two entries to an instruction, then its products with
// c_b summed as ((y₀c₀ + y₂c₂) + (y₁c₁ + y₃c₃)), one fixed order per row.
// The generic kernel sums each row of B·c_b by itself, in sequence; this
// keeps two independent pairs of sums in registers instead, 0.3 s less of
// 10⁷ rows with three splines (0.62 s to 0.27 s in a profile).
template <std::size_t LA>
[[gnu::noinline]] void spline_pair_forms(std::size_t rows, const std::uint32_t* pos_a, const double* coef_a,
                                         const std::uint32_t* pos_b, const double* coef_b, const double* table,
                                         std::size_t ld, double* q) {
  using Pair = double __attribute__((vector_size(16)));
  for (std::size_t r = 0; r < rows; ++r) {
    const double* const ca = coef_a + r * LA;
    const double* const at = table + pos_a[r] * ld + pos_b[r];
    Pair low = {0.0, 0.0}, high = {0.0, 0.0};
    for (std::size_t a = 0; a < LA; ++a) {
      const Pair scale = {ca[a], ca[a]};
      Pair b0, b1;
      std::memcpy(&b0, at + a * ld, sizeof b0);
      std::memcpy(&b1, at + a * ld + 2, sizeof b1);
      low += scale * b0;
      high += scale * b1;
    }
    Pair c0, c1;
    std::memcpy(&c0, coef_b + 4 * r, sizeof c0);
    std::memcpy(&c1, coef_b + 4 * r + 2, sizeof c1);
    const Pair sum = low * c0 + high * c1;
    q[r] += sum[0] + sum[1];
  }
}

}  // namespace

void PredictorForms::linear_predictor(std::uint64_t first, std::span<double> eta) {
  locate(first, eta.size(), false);
  add_shares(terms_, eta);
}

void PredictorForms::forms(std::uint64_t first, std::span<double> eta, std::span<double> q) {
  assert(q.size() == eta.size() && !tables_.empty());
  const std::size_t n = eta.size();
  locate(first, n, spline_pairs_);
  add_shares(terms_, eta);
  // The intercept's pair with itself, 0.0 + 1.0·V₀₀·1.0, is V₀₀ itself.
  std::fill(q.begin(), q.end(), tables_.front().data[0]);
  const Matrix* table = tables_.data();
  for (std::size_t a = 0; a < terms_.size(); ++a)
    for (std::size_t b = a; b < terms_.size(); ++b, ++table) {
      const LocalTerm &t = terms_[a], &u = terms_[b];
      // Added above, or below from the spline's own polynomials.
      if (b == 0 || (u.margin && (a == 0 || a == b))) continue;
      const double* const entries = table->data.data();
      const std::size_t ld = table->cols;
      if (u.shape().length == 4 && t.shape().length == 4) {
        spline_pair_forms<4>(n, t.pos.data(), t.coef.data(), u.pos.data(), u.coef.data(), entries, ld, q.data());
        continue;
      }
      if (u.shape().length == 4) {
        spline_pair_forms<1>(n, t.pos.data(), t.coef.data(), u.pos.data(), u.coef.data(), entries, ld, q.data());
        continue;
      }
      detail::with_shape(t.shape(), [&](auto runs_t, auto length_t) {
        detail::with_shape(u.shape(), [&](auto runs_u, auto length_u) {
          detail::pair_forms<decltype(runs_t)::value, decltype(length_t)::value, decltype(runs_u)::value,
                             decltype(length_u)::value>(n, t.pos.data(), t.coef.data(), u.pos.data(),
                                                        u.coef.data(), entries, ld, 1.0, q.data());
        });
      });
    }
  for (const LocalTerm& t : terms_) {
    if (!t.margin) continue;
    const std::uint32_t* const segment = t.margin->segment.data();
    const double* const u = t.margin->u.data();
    for (std::size_t r = 0; r < n; ++r) q[r] += detail::horner<7>(t.own_forms.segment(segment[r]), u[r]);
  }
}

}  // namespace kavri::design
