// The per-row forms of the compact design's terms (see `compact.h`): what
// each term keeps per row, how its builders make it from the covariates, and
// how a block of its rows is unpacked into run starts and coefficients for
// the product kernels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "linalg/matrix.h"

namespace kavri::design {

// A cubic-spline margin at the data: per row the covariate in knot-index
// units, s = j + (x − t_j)/h_j in interval j (so j = ⌊s⌋ but for the last
// knot, and s − j is the fraction of the interval), below the knots
// (x − t_0)/h_0 < 0, above them k − 1 + (x − t_{k−1})/h_{k−2}. One number
// per row keeps the form small beside X.
struct CompactMargin {
  linalg::Vector spacing;   // k − 1 knot spacings h_j
  linalg::Vector position;  // per row, s
};

struct CompactTerm {
  enum class Kind : std::uint8_t { Intercept, Spline, Level, Tensor };
  Kind kind = Kind::Intercept;
  std::uint64_t start = 0;  // the term's first model-matrix column
  linalg::Matrix map;       // G, local_dim × width
  std::vector<CompactMargin> margins;  // one for a spline, two for a tensor (a, b)
  std::vector<std::uint32_t> level;    // per row, for a random effect
};

struct CompactDesign {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<CompactTerm> terms;  // the intercept first, then in column order
};

// Term builders. A spline (below) over the margin of its column, with
// `knots`, whose dense block is B·transform (B the raw basis); a random effect whose row i is the
// indicator of x(i, col) among `levels` (absent when a row has none, or the
// levels do not fit the index type); a tensor of columns (col_a, col_b)
// whose block is (B_a ⊙ B_b)·centring.
CompactTerm compact_intercept();

// Places covariate values among a spline's k ≥ 3 increasing knots as a
// margin records them. `compact_spline_margin` places every row with it; a
// builder that visits the rows anyway can place them as it goes.
class MarginLocator {
 public:
  struct Place {
    double position;       // see `CompactMargin`
    bool inside;           // t_0 ≤ v ≤ t_{k−1} (or v is NaN)
    std::size_t interval;  // when inside: t_j ≤ v < t_{j+1}, j = k − 2 at v = t_{k−1}
  };

  explicit MarginLocator(linalg::VectorView knots);
  const linalg::Vector& spacing() const { return spacing_; }

  // The interval is counted without branches, as `basis::CrRowEvaluator`
  // counts it: a binary search mispredicts on unordered data.
  Place place(double v) const {
    const std::size_t k = knots_.size;
    const double first = knots_[0], last = knots_[k - 1];
    if (v < first) return {(v - first) * inverse_[0], false, 0};
    if (v > last) return {static_cast<double>(k - 1) + (v - last) * inverse_[k - 2], false, 0};
    std::size_t j = 0;
    for (std::size_t i = 1; i + 1 < k; ++i) j += static_cast<std::size_t>(v >= knots_[i]);
    return {static_cast<double>(j) + (v - knots_[j]) * inverse_[j], true, j};
  }

 private:
  linalg::VectorView knots_;
  linalg::Vector spacing_;  // h_j
  linalg::Vector inverse_;  // 1/h_j
};

// The margin of column `col` at `knots` (k ≥ 3, increasing), and the spline
// term over a margin made before the term's transform is known.
CompactMargin compact_spline_margin(linalg::MatrixView x, std::uint64_t col, linalg::VectorView knots);
CompactTerm compact_spline_term(CompactMargin margin, linalg::VectorView knots, linalg::MatrixView transform,
                                std::uint64_t start);

// The knot interval j of row i, whose covariate v lies in [t_0, t_{k−1}],
// as `basis::CrRowEvaluator` locates it (t_j ≤ v < t_{j+1}, j = k − 2 at
// v = t_{k−1}), read off the row's position instead of searched for. The
// position is j plus a rounded fraction that may round up to 1, so its
// integer part is j or j + 1, and v tells which.
inline std::size_t margin_interval(const CompactMargin& m, linalg::VectorView knots, std::size_t i, double v) {
  const std::size_t last = m.spacing.size() - 1;
  std::size_t j = static_cast<std::size_t>(m.position[i]);
  if (j > last) j = last;
  return v < knots[j] ? j - 1 : j;
}
std::optional<CompactTerm> compact_level_term(linalg::MatrixView x, std::uint64_t col, std::span<const double> levels,
                                              std::uint64_t start);
// The tensor over the margins of its two columns, each made at its knots
// as `compact_spline_margin` makes it.
CompactTerm compact_tensor_term(CompactMargin margin_a, CompactMargin margin_b, linalg::VectorView knots_a,
                                linalg::VectorView knots_b, linalg::MatrixView centring, std::uint64_t start);

// The local dimensions of terms before they are built, a spline's of k
// knots and a tensor's; knot counts beyond any table give the largest
// value rather than wrap.
inline constexpr std::uint64_t kLocalDimBeyondTables = std::uint64_t{1} << 30;
inline std::uint64_t spline_local_dim(std::uint64_t k) { return k < kLocalDimBeyondTables ? 2 * k : UINT64_MAX; }
inline std::uint64_t tensor_local_dim(std::uint64_t k_a, std::uint64_t k_b) {
  return k_a < kLocalDimBeyondTables && k_b < kLocalDimBeyondTables ? 4 * k_a * k_b : UINT64_MAX;
}

// Whether a design of terms of these local dimensions (the intercept's 1
// included) keeps its cross products' tables: `compact_design` is absent
// exactly when this is false. Sizes too large to multiply do not fit.
bool compact_tables_fit(std::span<const std::uint64_t> local_dims);

// The terms as a design of `rows` × `cols`, absent when the tables of its
// cross products would be too large to be worth keeping (many levels).
std::optional<CompactDesign> compact_design(std::uint64_t rows, std::uint64_t cols, std::vector<CompactTerm> terms);

// Rows [first, first + rows) of X, into `out` resized to rows × cols (no
// allocation when it has that size): the dense build's rows up to
// rounding, each entry the sum of its few local entries through G_t.
void compact_rows(const CompactDesign& d, std::size_t first, std::size_t rows, linalg::Matrix& out);

namespace detail {

// A term's rows as the product kernels read them: per row `runs` runs of
// `length` contiguous local entries, each run a start and its coefficients.
struct RunShape {
  std::size_t runs, length;
};
RunShape run_shape(const CompactTerm& t);

// Rows [first, first + rows) of a term: run starts into `pos` (runs per
// row), coefficients into `coef` (runs × length per row).
void fill_runs(const CompactTerm& t, std::size_t first, std::size_t rows, std::uint32_t* pos, double* coef);

// The segment of position s and its local variable u, as a margin's rows
// split: below the knots g = 0 and u = s, in interval j g = j + 1 and
// u = s − j, above them g = k and u = s − (k − 1). j is converted to and
// from double as a signed integer, one instruction each way where an
// unsigned one takes a branch; 0 ≤ j ≤ s there, so the two agree.
inline std::size_t segment_of(const CompactMargin& m, double s, double& u) {
  const std::size_t intervals = m.spacing.size();
  const double end = static_cast<double>(intervals);
  if (s >= 0.0 && s <= end) {
    const std::int64_t j = std::min(static_cast<std::int64_t>(s), static_cast<std::int64_t>(intervals) - 1);
    u = s - static_cast<double>(j);
    return static_cast<std::size_t>(j) + 1;
  }
  if (s < 0.0) {
    u = s;
    return 0;
  }
  u = s - end;
  return intervals + 1;
}

// h_j²/6 per interval j, into `out` resized to k − 1: the factor of a row's
// curvature coefficients, made once per product instead of once per row.
void interval_factors(const CompactMargin& m, linalg::Vector& out);

// Rows [first, first + rows) of a margin by segment: per row its segment
// and local variable (see `segment_of`). A pass locates each margin's
// block once for all that read it: the runs, the moments and η.
void locate_rows(const CompactMargin& m, std::size_t first, std::size_t rows, std::uint32_t* segment, double* u);

// A located block of a margin's rows, with the margin's interval factors.
struct LocatedRows {
  const std::uint32_t* segment;
  const double* u;
  const double* factors;
};

// `fill_runs` for a block whose margins are located, one `LocatedRows` per
// margin of the term (none for the intercept and a random effect): the
// same run starts and coefficients, bit for bit.
void fill_located_runs(const CompactTerm& t, const LocatedRows* margins, std::size_t first, std::size_t rows,
                       std::uint32_t* pos, double* coef);

// Rows [first, first + rows) of S_t·M, for any M of local_dim(t) rows in
// place of G_t, into columns [col, col + M.cols) of `out`.
void term_rows(const CompactTerm& t, linalg::MatrixView m, std::size_t first, std::size_t rows,
               linalg::Matrix& out, std::size_t col);

inline std::size_t local_dim(const CompactTerm& t) { return t.map.rows; }
inline std::size_t width(const CompactTerm& t) { return t.map.cols; }
inline bool is_spline(const CompactTerm& t) { return t.kind == CompactTerm::Kind::Spline; }
inline bool is_intercept(const CompactTerm& t) { return t.kind == CompactTerm::Kind::Intercept; }

}  // namespace detail
}  // namespace kavri::design
