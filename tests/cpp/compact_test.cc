// The compact per-row form of a design against its dense model matrix: the
// cross products, X·β, X'v and the leverage sums from both must agree to
// rounding, and fits from either must agree to well within the inner
// tolerance.
#include "design/compact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "basis/cr.h"
#include "design/additive.h"
#include "design/assembly.h"
#include "design/cr.h"
#include "design/re.h"
#include "design/tensor.h"
#include "family/binomial.h"
#include "family/gaussian.h"
#include "family/poisson.h"
#include "fit/plain_driver.h"
#include "linalg/lapack.h"
#include "linalg/products.h"
#include "test_util.h"

namespace kavri::design {
namespace {

using linalg::Matrix;
using linalg::Vector;
using linalg::VectorView;

// Largest entry difference over the largest entry: 1e-10 leaves several
// digits of room above the few ulps the two summation orders differ by,
// and is far below any wrong entry or misplaced block.
constexpr double kProductTolerance = 1e-10;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double relative_gap(const Vector& actual, const Vector& expected) {
  double gap = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    gap = std::max(gap, std::fabs(actual[i] - expected[i]));
    scale = std::max(scale, std::fabs(expected[i]));
  }
  return gap / scale;
}

// n rows over [0, 1): columns 0, 1 and 3 continuous, column 2 one of
// seven levels. More rows than one block of the products, and not a
// multiple of it.
Matrix covariates(std::size_t n) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 4);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = u(gen);
    x(i, 1) = u(gen) * u(gen);  // skewed: uneven knot spacing
    x(i, 2) = std::floor(7.0 * u(gen)) - 3.0;
    x(i, 3) = u(gen);
  }
  return x;
}

struct Products {
  Matrix xtwx;
  Vector xtwz, eta, xtv, form_sum, forms;
};

// Every product from the dense X and from the compact form, with the same
// weights, z, β, v and V.
void expect_products_agree(const ModelDesign& d) {
  ASSERT_TRUE(d.compact.has_value());
  const Matrix& x = d.model_matrix;
  const std::size_t n = x.rows, p = x.cols;
  ASSERT_EQ(d.compact->rows, n);
  ASSERT_EQ(d.compact->cols, p);
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vector w(n), z(n), beta(p);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 0.2 + (u(gen) + 1.0);
    z[i] = u(gen);
  }
  for (double& b : beta) b = u(gen);
  const Matrix v = testing::random_spd(p, 9);

  Products dense;
  dense.xtwx = linalg::weighted_gram(x, w);
  Vector wz(n);
  for (std::size_t i = 0; i < n; ++i) wz[i] = w[i] * z[i];
  dense.xtwz = linalg::multiply(x.view().transposed(), wz);
  dense.eta = testing::naive_product(x, Matrix(p, 1, beta)).data;
  dense.xtv = linalg::multiply(x.view().transposed(), z);
  dense.form_sum = linalg::weighted_row_form_sum(x, v, w);
  dense.forms = linalg::row_quadratic_forms(x, v);

  Products compact;
  CompactWorkspace ws;
  compact_cross_products(*d.compact, w, VectorView(z), compact.xtwx, &compact.xtwz, ws);
  compact_linear_predictor(*d.compact, beta, compact.eta, ws);
  compact.xtv = compact_transpose_times(*d.compact, z, ws);
  compact.form_sum = compact_weighted_row_form_sum(*d.compact, v, w, ws, &compact.forms);

  EXPECT_LE(relative_gap(compact.xtwx.data, dense.xtwx.data), kProductTolerance);
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < a; ++b) EXPECT_EQ(compact.xtwx(a, b), compact.xtwx(b, a));
  EXPECT_LE(relative_gap(compact.xtwz, dense.xtwz), kProductTolerance);
  EXPECT_LE(relative_gap(compact.eta, dense.eta), kProductTolerance);
  EXPECT_LE(relative_gap(compact.xtv, dense.xtv), kProductTolerance);
  EXPECT_LE(relative_gap(compact.form_sum, dense.form_sum), kProductTolerance);
  EXPECT_LE(relative_gap(compact.forms, dense.forms), kProductTolerance);

  // Along β: the rule's w and v from η = X·β, block by block, in the same
  // pass as X'·diag(w)·X and X'·v.
  Vector w_eta(n), v_eta(n);
  for (std::size_t i = 0; i < n; ++i) {
    w_eta[i] = w[i] * (1.0 + 0.5 * std::tanh(dense.eta[i]));
    v_eta[i] = z[i] * dense.eta[i];
  }
  struct Rule {
    const Vector* w;
    const Vector* z;
  } rule{&w, &z};
  Matrix gram;
  Vector sum;
  compact_cross_products_along(
      *d.compact, beta,
      {.fn =
           [](void* context, std::size_t first, std::size_t rows, const double* eta, double* wr, double* vr) {
             const Rule& r = *static_cast<Rule*>(context);
             for (std::size_t k = 0; k < rows; ++k) {
               wr[k] = (*r.w)[first + k] * (1.0 + 0.5 * std::tanh(eta[k]));
               vr[k] = (*r.z)[first + k] * eta[k];
             }
           },
       .context = &rule},
      gram, sum, ws);
  EXPECT_LE(relative_gap(gram.data, linalg::weighted_gram(x, w_eta).data), kProductTolerance);
  EXPECT_LE(relative_gap(sum, linalg::multiply(x.view().transposed(), v_eta)), kProductTolerance);

  // Unit weights given with stride 0 read as ones.
  Matrix unit_gram;
  compact_cross_products(*d.compact, family::unit_weights(n), std::nullopt, unit_gram, nullptr, ws);
  EXPECT_LE(relative_gap(unit_gram.data, linalg::weighted_gram(x, Vector(n, 1.0)).data), kProductTolerance);

  // η visited block by block, never whole, is η; the residual products at β
  // are the deviance and X'W(y − η) formed from the dense η.
  Vector blocks(n, kNaN);
  struct Copy {
    Vector* out;
  } copy{&blocks};
  compact_linear_predictor_blocks(*d.compact, beta, ws,
                                  {.fn =
                                       [](void* context, std::size_t first, std::size_t rows, const double* v) {
                                         Vector& out = *static_cast<Copy*>(context)->out;
                                         std::copy(v, v + rows, out.begin() + static_cast<std::ptrdiff_t>(first));
                                       },
                                   .context = &copy});
  EXPECT_EQ(blocks, compact.eta);
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    double deviance = 0.0;
    Vector wr(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double r = z[i] - dense.eta[i];
      wr[i] = (weighted ? w[i] : 1.0) * r;
      deviance += wr[i] * r;
    }
    const ResidualProducts got = compact_residual_products(
        *d.compact, beta, z, weighted ? std::optional<VectorView>(w) : std::nullopt, ws);
    EXPECT_NEAR(got.deviance, deviance, kProductTolerance * deviance);
    EXPECT_LE(relative_gap(got.xtw_residual, linalg::multiply(x.view().transposed(), wr)), kProductTolerance);
  }
}

// One design of each term kind, and mixes of them, on 2500 rows of
// `covariates`.
struct DesignCase {
  std::string name;
  Result<ModelDesign> design;
};
std::vector<DesignCase> every_term_kind(const Matrix& x) {
  const linalg::MatrixView col0(x.data.data(), x.rows, 1, 4, 1);
  const linalg::MatrixView col2(x.data.data() + 2, x.rows, 1, 4, 1);
  using T = TermSpec;
  std::vector<DesignCase> cases;
  cases.push_back({"cr", build_single_cr_design(col0, 8)});
  cases.push_back({"cr_stable", build_single_cr_stable_design(col0, 8)});
  cases.push_back({"re", build_single_re_design(col2)});
  cases.push_back({"te", build_additive_design(x, std::vector<T>{{T::Te{0, 1, 5, 4}}})});
  cases.push_back({"mixed", build_additive_design(x, std::vector<T>{{T::Cr{0, 9}},
                                                                    {T::CrStable{1, 6}},
                                                                    {T::Re{2}},
                                                                    {T::Cr{3, 5}}})});
  cases.push_back({"mixed with te", build_additive_design(x, std::vector<T>{{T::Re{2}},
                                                                            {T::Cr{3, 7}},
                                                                            {T::Te{1, 0, 4, 6}}})});
  cases.push_back({"cr_stable, re and te", build_additive_design(x, std::vector<T>{{T::CrStable{0, 9}},
                                                                                   {T::Re{2}},
                                                                                   {T::Te{3, 1, 4, 6}}})});
  return cases;
}

TEST(CompactDesign, ProductsEqualTheDenseOnesForEveryTermKind) {
  const Matrix x = covariates(2500);
  std::vector<DesignCase> cases = every_term_kind(x);
  for (DesignCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.design.has_value()) << c.design.error().display();
    expect_products_agree(*c.design);
  }
}

// Along several β in shared passes, each β's products are those of a pass
// of its own, bit for bit, and so are the row forms and their sum formed in
// the first of those passes: a contract, since the criterion forms them
// either way. Six β fill one pass of four and leave two lanes of the next
// unused; with none the forms still take their pass. The rule's weights
// depend on the row and its form as well as on η.
TEST(CompactDesign, ProductsAlongEachBetaAreThoseAlongItAlone) {
  const Matrix x = covariates(2500);
  std::vector<DesignCase> cases = every_term_kind(x);
  struct Rule {
    const Vector* forms;
    double weight(std::size_t i, double eta) const {
      return (1.0 + 0.001 * static_cast<double>(i % 7)) * std::exp(-eta * eta);
    }
    double value(std::size_t i, double eta) const { return eta * (*forms)[i] - 0.5 * static_cast<double>(i % 5); }
  };
  for (DesignCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.design.has_value()) << c.design.error().display();
    const CompactDesign& d = *c.design->compact;
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const Matrix v = testing::random_spd(d.cols, 3);
    Vector s(d.rows);
    for (double& e : s) e = u(gen);
    CompactWorkspace ws;
    Vector forms_alone;
    const Vector sum_alone = compact_weighted_row_form_sum(d, v, s, ws, &forms_alone);
    for (const std::size_t count : {std::size_t{0}, std::size_t{6}}) {
      SCOPED_TRACE(count);
      std::vector<Vector> betas(count, Vector(d.cols));
      for (Vector& beta : betas)
        for (double& b : beta) b = u(gen);
      Vector forms;
      Rule shared{&forms};
      std::vector<Matrix> grams;
      std::vector<Vector> sums;
      const Vector sum = compact_row_form_sum_and_cross_products_along_each(
          d, v, s, forms, betas,
          {.fn =
               [](void* context, std::size_t first, std::size_t rows, std::size_t lanes, const double* eta,
                  double* w, double* vr) {
                 const Rule& rule = *static_cast<const Rule*>(context);
                 for (std::size_t l = 0; l < lanes; ++l)
                   for (std::size_t r = 0; r < rows; ++r) {
                     w[l * rows + r] = rule.weight(first + r, eta[l * rows + r]);
                     vr[l * rows + r] = rule.value(first + r, eta[l * rows + r]);
                   }
               },
           .context = &shared},
          grams, sums, ws);
      EXPECT_EQ(forms, forms_alone);
      EXPECT_EQ(sum, sum_alone);
      ASSERT_EQ(grams.size(), count);
      ASSERT_EQ(sums.size(), count);
      Rule alone{&forms_alone};
      for (std::size_t j = 0; j < count; ++j) {
        SCOPED_TRACE(j);
        Matrix gram;
        Vector xtv;
        compact_cross_products_along(
            d, betas[j],
            {.fn =
                 [](void* context, std::size_t first, std::size_t rows, const double* eta, double* w, double* vr) {
                   const Rule& rule = *static_cast<const Rule*>(context);
                   for (std::size_t r = 0; r < rows; ++r) {
                     w[r] = rule.weight(first + r, eta[r]);
                     vr[r] = rule.value(first + r, eta[r]);
                   }
                 },
             .context = &alone},
            gram, xtv, ws);
        EXPECT_EQ(grams[j].data, gram.data);
        EXPECT_EQ(sums[j], xtv);
      }
    }
  }
}

// X·B and X'·S over several columns in one pass are, column by column and
// bit for bit, the single-column products (themselves held to the dense
// ones above): a contract, since the criterion forms them either way. S is
// read through a view with strides, as a column of a row-major matrix is.
TEST(CompactDesign, ColumnsInOnePassAreTheSingleColumnProducts) {
  const Matrix x = covariates(2500);
  std::vector<DesignCase> cases = every_term_kind(x);
  for (DesignCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.design.has_value()) << c.design.error().display();
    const CompactDesign& d = *c.design->compact;
    std::mt19937 gen(23);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::size_t m = 3;
    Matrix b(d.cols, m), s(d.rows, m);
    for (double& v : b.data) v = u(gen);
    for (double& v : s.data) v = u(gen);
    CompactWorkspace ws;
    Matrix products;
    compact_times_columns(d, b, products, ws);
    const Matrix transposed = compact_transpose_times_columns(d, s, ws);
    ASSERT_EQ(products.rows, d.rows);
    ASSERT_EQ(transposed.rows, d.cols);
    for (std::size_t j = 0; j < m; ++j) {
      SCOPED_TRACE(j);
      Vector column_b(d.cols), column_s(d.rows), eta;
      for (std::size_t a = 0; a < d.cols; ++a) column_b[a] = b(a, j);
      for (std::size_t i = 0; i < d.rows; ++i) column_s[i] = s(i, j);
      compact_linear_predictor(d, column_b, eta, ws);
      const Vector xts = compact_transpose_times(d, column_s, ws);
      for (std::size_t i = 0; i < d.rows; ++i) ASSERT_EQ(products(i, j), eta[i]) << "row " << i;
      for (std::size_t a = 0; a < d.cols; ++a) ASSERT_EQ(transposed(a, j), xts[a]) << "column " << a;
    }
  }
}

TEST(CompactDesign, SplineRowsOutsideTheKnotsContinueLinearly) {
  // Knots inside the data: rows below the first and above the last knot
  // take the straight continuation, as the basis evaluator does.
  const Matrix x = covariates(1500);
  const linalg::MatrixView col0(x.data.data(), x.rows, 1, 4, 1);
  auto knots = basis::validate_cr_knots(Vector{0.2, 0.35, 0.5, 0.8});
  ASSERT_TRUE(knots.has_value());
  const Matrix transform = testing::random_matrix(4, 3, 4);
  std::vector<CompactTerm> terms;
  terms.push_back(compact_intercept());
  terms.push_back(compact_spline_term(compact_spline_margin(col0, 0, knots->knots), knots->knots, transform, 1));
  std::optional<CompactDesign> compact = compact_design(x.rows, 4, std::move(terms));
  ASSERT_TRUE(compact.has_value());
  ModelDesign d;
  d.model_matrix = prepend_intercept_column(linalg::multiply(basis::cr_basis_matrix(*knots, col0), transform));
  d.compact = std::move(compact);
  expect_products_agree(d);
}

// Rows [first, first + rows) of X from the compact form against the dense
// X's, by blocks that start anywhere and end anywhere, the last one short.
// An entry sums its 4 (16 for a tensor) local entries through G instead of
// its k raw entries through the centring: each a few ulps of the row's
// largest entries, and 1e-12 of X's largest entry leaves room for that while
// a misplaced column or a wrong interval shows as order one.
void expect_rows_agree(const CompactDesign& d, const Matrix& x) {
  ASSERT_EQ(d.rows, x.rows);
  ASSERT_EQ(d.cols, x.cols);
  const double tolerance = 1e-12 * testing::max_abs(x);
  Matrix rows;
  const std::size_t step = 333;
  for (std::size_t first = 0; first < x.rows; first += step) {
    const std::size_t count = std::min(step, x.rows - first);
    compact_rows(d, first, count, rows);
    ASSERT_EQ(rows.rows, count);
    ASSERT_EQ(rows.cols, x.cols);
    for (std::size_t r = 0; r < count; ++r)
      for (std::size_t j = 0; j < x.cols; ++j)
        ASSERT_NEAR(rows(r, j), x(first + r, j), tolerance) << "row " << first + r << ", column " << j;
  }
  // Storage of that shape already is reused.
  compact_rows(d, 0, step, rows);
  const double* storage = rows.data.data();
  compact_rows(d, x.rows - step, step, rows);
  EXPECT_EQ(rows.data.data(), storage);
}

TEST(CompactDesign, RowsFromTheCompactFormAreTheDenseRows) {
  const Matrix x = covariates(2500);
  std::vector<DesignCase> cases = every_term_kind(x);
  for (DesignCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.design.has_value()) << c.design.error().display();
    ASSERT_TRUE(c.design->compact.has_value());
    expect_rows_agree(*c.design->compact, c.design->model_matrix);
  }

  // Knots inside the data, so that rows lie below, inside and above them:
  // the straight continuation outside, for a spline and for either margin
  // of a tensor, against the basis evaluator's rows.
  auto knots_a = basis::validate_cr_knots(Vector{0.2, 0.35, 0.5, 0.8});
  auto knots_b = basis::validate_cr_knots(Vector{0.1, 0.3, 0.45, 0.6, 0.9});
  ASSERT_TRUE(knots_a.has_value() && knots_b.has_value());
  const linalg::MatrixView col0(x.data.data(), x.rows, 1, 4, 1);
  const linalg::MatrixView col3(x.data.data() + 3, x.rows, 1, 4, 1);
  const Matrix spline_map = testing::random_matrix(4, 3, 4);
  const Matrix tensor_map = testing::random_matrix(20, 19, 6);
  std::vector<CompactTerm> terms;
  terms.push_back(compact_intercept());
  terms.push_back(compact_spline_term(compact_spline_margin(col0, 0, knots_a->knots), knots_a->knots, spline_map, 1));
  terms.push_back(compact_tensor_term(compact_spline_margin(col3, 0, knots_a->knots),
                                      compact_spline_margin(col0, 0, knots_b->knots), knots_a->knots, knots_b->knots,
                                      tensor_map, 4));
  std::optional<CompactDesign> compact = compact_design(x.rows, 23, std::move(terms));
  ASSERT_TRUE(compact.has_value());
  const Matrix spline = linalg::multiply(basis::cr_basis_matrix(*knots_a, col0), spline_map);
  const Matrix tensor = linalg::multiply(
      row_kronecker(basis::cr_basis_matrix(*knots_a, col3), basis::cr_basis_matrix(*knots_b, col0)), tensor_map);
  Matrix dense(x.rows, 23);
  for (std::size_t i = 0; i < x.rows; ++i) {
    dense(i, 0) = 1.0;
    for (std::size_t j = 0; j < 3; ++j) dense(i, 1 + j) = spline(i, j);
    for (std::size_t j = 0; j < 19; ++j) dense(i, 4 + j) = tensor(i, j);
  }
  std::size_t outside = 0;
  for (std::size_t i = 0; i < x.rows; ++i) outside += x(i, 0) < 0.1 || x(i, 0) > 0.9 || x(i, 3) < 0.2 || x(i, 3) > 0.8;
  EXPECT_GT(outside, x.rows / 4);  // the fixture reaches both continuations
  expect_rows_agree(*compact, dense);
}

TEST(CompactDesign, TheMarginLocatesEachRowInTheIntervalTheBasisSearchFinds) {
  // Values at every knot and a few ulps either side. Just below a knot the
  // position's fraction can round up to the next integer; the interval read
  // off the margin must still be the one the evaluator counts, so that the
  // row built from it is the same row bit for bit.
  const Vector knot_sets[] = {{0.0, 0.1, 0.25, 0.3, 0.7, 1.0, 3.0, 7.0, 8.0, 9.5},
                              {-3.0, -2.5, -1.0, 0.125, 0.2, 0.3}};
  std::size_t rounded_up = 0;
  for (const Vector& t : knot_sets) {
    Vector column;
    for (double knot : t) {
      column.push_back(knot);
      double below = knot, above = knot;
      for (int step = 0; step < 3; ++step) {
        below = std::nextafter(below, -INFINITY);
        above = std::nextafter(above, INFINITY);
        column.push_back(below);
        column.push_back(above);
      }
    }
    const Matrix x(column.size(), 1, column);
    const CompactMargin margin = compact_spline_margin(x, 0, t);
    const basis::CrRowEvaluator evaluator(basis::validate_cr_knots(t).value());
    Vector searched(t.size()), located(t.size());
    for (std::size_t i = 0; i < column.size(); ++i) {
      const double v = column[i];
      if (v < t.front() || v > t.back()) continue;
      const std::size_t j = margin_interval(margin, t, i, v);
      if (static_cast<std::size_t>(margin.position[i]) > j && v < t.back()) ++rounded_up;
      evaluator.row(v, searched.data());
      evaluator.row_in_interval(v, j, located.data());
      for (std::size_t c = 0; c < t.size(); ++c)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(located[c]), std::bit_cast<std::uint64_t>(searched[c]))
            << "row " << i << " at " << v << ", entry " << c;
    }
  }
  // The fixture reaches the correction.
  EXPECT_GT(rounded_up, 0u);
}

TEST(CompactDesign, RunsOfLocatedBlocksAreTheRowByRowRuns) {
  // The products' passes build a block's runs from its located rows and
  // tabled interval factors, the model-matrix rebuild row by row from the
  // positions: the two must agree to the bit, so that a row's products and
  // its rebuilt row are the same numbers. Rows below, at and beside every
  // knot, inside, above and NaN reach each segment kind and both ends of
  // every interval; uneven spacings give each interval its own factor.
  const Vector knots{0.1, 0.15, 0.4, 0.45, 0.9};
  Vector column{-0.3, 0.0, 0.27, 0.95, 1.7, kNaN};
  for (double knot : knots)
    for (double v : {std::nextafter(knot, -INFINITY), knot, std::nextafter(knot, INFINITY)}) column.push_back(v);
  const std::size_t n = column.size();
  Matrix x(n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = column[i];
    x(i, 1) = column[n - 1 - i];  // the tensor's second margin in another order
  }
  const std::size_t k = knots.size();
  const CompactMargin a = compact_spline_margin(x, 0, knots), b = compact_spline_margin(x, 1, knots);
  const CompactTerm spline = compact_spline_term(a, knots, Matrix::identity(k), 0);
  const CompactTerm tensor = compact_tensor_term(a, b, knots, knots, Matrix::identity(k * k), 0);
  for (const CompactTerm* term : {&spline, &tensor}) {
    SCOPED_TRACE(term == &spline ? "spline" : "tensor");
    const detail::RunShape shape = detail::run_shape(*term);
    std::vector<std::uint32_t> pos(n * shape.runs), located_pos(n * shape.runs);
    Vector coef(n * shape.runs * shape.length), located_coef(coef.size());
    detail::fill_runs(*term, 0, n, pos.data(), coef.data());
    std::vector<std::uint32_t> segments[2];
    Vector locals[2], factors[2];
    detail::LocatedRows rows[2];
    for (std::size_t m = 0; m < term->margins.size(); ++m) {
      segments[m].resize(n);
      locals[m].resize(n);
      detail::locate_rows(term->margins[m], 0, n, segments[m].data(), locals[m].data());
      detail::interval_factors(term->margins[m], factors[m]);
      rows[m] = {segments[m].data(), locals[m].data(), factors[m].data()};
    }
    detail::fill_located_runs(*term, rows, 0, n, located_pos.data(), located_coef.data());
    EXPECT_EQ(located_pos, pos);
    for (std::size_t i = 0; i < coef.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(located_coef[i]), std::bit_cast<std::uint64_t>(coef[i]))
          << "row " << i / (shape.runs * shape.length) << ", coefficient " << i % (shape.runs * shape.length);
  }
}

TEST(CompactDesign, ARandomEffectWithVeryManyLevelsKeepsTheDensePath) {
  // Every row its own level: the tables would outgrow X itself.
  const Matrix x = covariates(2500);
  const linalg::MatrixView col0(x.data.data(), x.rows, 1, 4, 1);
  auto d = build_single_re_design(col0);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->compact.has_value());
  auto few = build_single_re_design(linalg::MatrixView(x.data.data() + 2, x.rows, 1, 4, 1));
  ASSERT_TRUE(few.has_value());
  EXPECT_TRUE(few->compact.has_value());
}

// ρ, edf and the criterion of a fit from the compact form against the fit
// of the same design without it. Where every smoothing parameter has a
// clear optimum the two differ by rounding only (about 1e-13 measured);
// 1e-6 is the bound the fits are held to. Where the criterion flattens
// towards ρ = ∞ the stopping point itself moves with any change of
// rounding, so the data give every term curvature to fit.
template <class F>
void expect_fits_agree(const F& family, const ModelDesign& design, const Vector& y) {
  ASSERT_TRUE(design.compact.has_value());
  ModelDesign dense = design;
  dense.compact.reset();
  const std::uint64_t n = y.size();
  auto a = fit::fit_family(family, design, n, y, std::nullopt);
  auto b = fit::fit_family(family, std::move(dense), n, y, std::nullopt);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(b.has_value()) << b.error().display();
  ASSERT_EQ(a->rho.size(), b->rho.size());

  for (std::size_t j = 0; j < a->rho.size(); ++j) testing::expect_close(a->rho[j], b->rho[j], 1e-6);
  testing::expect_close(a->edf_total, b->edf_total, 1e-6);
  testing::expect_close(a->reml_value, b->reml_value, 1e-6);
}

TEST(CompactDesign, FitsAgreeWithTheDensePath) {
  const Matrix x = covariates(1200);
  using T = TermSpec;
  auto design = build_additive_design(x, std::vector<T>{{T::Cr{0, 8}}, {T::Re{2}}, {T::Te{1, 3, 4, 4}}});
  ASSERT_TRUE(design.has_value());
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vector counts(x.rows), binary(x.rows), normal(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double eta = std::sin(3.0 * x(i, 0)) + 0.3 * std::cos(2.0 * x(i, 2)) +
                       std::sin(6.0 * x(i, 1)) * std::cos(5.0 * x(i, 3));
    counts[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(gen));
    binary[i] = u(gen) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    normal[i] = eta + 0.3 * std::normal_distribution<double>(0.0, 1.0)(gen);
  }
  {
    SCOPED_TRACE("poisson");
    expect_fits_agree(family::poisson_log(), *design, counts);
  }
  {
    SCOPED_TRACE("bernoulli");
    expect_fits_agree(family::bernoulli_logit(), *design, binary);
  }
  {
    SCOPED_TRACE("gaussian");
    expect_fits_agree(family::gaussian_identity(), *design, normal);
  }
}

}  // namespace
}  // namespace kavri::design
