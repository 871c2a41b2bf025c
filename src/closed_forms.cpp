// Closed forms of the full-sample sums.
//
// Every full-sample estimator is a U-statistic whose tuple-by-tuple sum costs
// up to n^6 d. The same sums are polynomials in the entries of the centred
// Gram matrix K = Y'Y (Y the columns minus their mean), or of M = YY' when
// d < n, so one or two level-3 BLAS calls give them in O(n^2 d + n^3) or
// O(n d^2 + d^3). The results agree with the tuple-by-tuple routines to about
// 1e-14 relative but not to the last bit: the order of summation differs.
//
// Besides the rules of centred_gram.h:
//  * the d x d forms are used only for d < n (for d >= n their terms cancel
//    and lose digits), and only beyond a few dozen columns;
//  * small samples are answered by explicit guards, so every edge size gives
//    exactly what the tuple-by-tuple routine gives: 0 for the undivided sums
//    and 0/0 (NaN) for the divided ones.
//
// Non-finite entries are not handled here: the R layer sends such data to the
// tuple-by-tuple routines, whose NaN and Inf results these forms would not
// reproduce (an infinite entry turns into NaN through the mean).

#include "closed_forms.h"

#include <algorithm>

#include "blas.h"
#include "centred_gram.h"
#include "estimators.h"
#include "lanes.h"
#include "messages.h"
#include "unit_scale.h"

namespace tavo {
namespace closed_form {

using namespace gram;

bool pairs_square(uword d, uword n) { return n <= kFewColumns || d >= n; }

// Both forms need the n x n Gram matrix; beyond it the d x d form costs
// n d^2/2 + d^3/2 and the n x n form n^3/2 multiply-adds. The d x d form is
// accurate only for d < n, which this choice implies.
bool c1_square(uword d, uword n) {
  const double nd = static_cast<double>(n);
  const double dd = static_cast<double>(d);
  return n <= kFewColumns || dd * dd * (nd + dd) >= nd * nd * nd;
}

double distance_total(uword n, double norms, const double* v, uword d) {
  return static_cast<double>(n) * norms - sum_over(d, [v](uword r) { return v[r] * v[r]; });
}

Bordered::Bordered(const arma::mat& X, bool exact, double* norms)
    : all(X.n_rows, X.n_cols + 2),
      body(all.m.colptr(1), X.n_rows, X.n_cols, false, true),
      sum(all.m.colptr(0)),
      mean(exact ? two_pass_mean(X) : MeanColumn{plain_mean(X), arma::vec()}),
      leading_(all.m.colptr(0), X.n_rows, X.n_cols + 1, false, true),
      trailing_(all.m.colptr(1), X.n_rows, X.n_cols + 1, false, true) {
  const uword d = X.n_rows;
  std::fill(sum, sum + d, 0.0);
  subtract_mean(X, mean, body, sum, norms);
  std::copy(sum, sum + d, all.m.colptr(X.n_cols + 1));
}

arma::vec Bordered::column_mean() const {
  arma::vec m = mean.plain;
  if (!mean.residual.is_empty()) m += mean.residual;
  const double nd = static_cast<double>(body.n_cols);
  for (uword r = 0; r < m.n_elem; ++r) m[r] += sum[r] / nd;
  return m;
}

SmallForms::SmallForms(const arma::mat& X) : Y(X, true, nullptr), M(X.n_rows, X.n_rows) {
  gram_upper_into(Y.body, false, M.m);
}

double disjoint_pairs(uword n, double squares) {
  const double nd = static_cast<double>(n);
  return (nd - 1.0) * (nd - 2.0) * 2.0 * squares;
}

double u_squares(const arma::mat& K) {
  const uword n = K.n_cols;
  const UCentring u = u_centring(K);
  const double* shift = u.shift.memptr();
  const double grand = u.grand;
  double squares = 0.0;
  for (uword j = 1; j < n; ++j) {
    const double* k = K.colptr(j);
    const double sj = shift[j];
    squares += lanes::sum(j, [=](auto w, uword i, auto* acc) {
      using W = decltype(w);
      const auto e = (W::load(k + i) - (W::load(shift + i) + sj)) + grand;
      acc[0] += e * e;
    });
  }
  return squares;
}

UpperMoments u_cube_sums(arma::mat& K, arma::mat& U2) {
  u_centre(K, true);
  return u_centred_cube_sums(K, U2);
}

UpperMoments u_centred_cube_sums(const arma::mat& U, arma::mat& U2) {
  // UU' = U^2: U is symmetric and held in full. The product of rows sums
  // the same terms in the same order as that of columns (U'U), and a
  // reference BLAS forms it as updates of whole columns of the result rather
  // than as dot products, which is faster.
  gram_upper_into(U, false, U2);
  // tr(U^3) = sum_{i,j} (U^2)_ij U_ij; the diagonal of U is zero.
  return upper_moments(U2, U);
}

namespace {

// The coefficients of tr(U^3) and of sum_{i,j} U_ij^3 in the C1 sum, which
// the d x d form shares.
struct C1Coefficients {
  explicit C1Coefficients(uword n)
      : nd(static_cast<double>(n)),
        trace(8.0 * (((nd - 9.0) * nd + 26.0) * nd - 22.0)),
        cubes(8.0 * ((3.0 * nd - 15.0) * nd + 16.0)) {}
  double nd, trace, cubes;
};

}  // namespace

double c1_total(uword n, const UpperMoments& sums) {
  const C1Coefficients coef(n);
  return coef.trace * 2.0 * sums.products - coef.cubes * 2.0 * sums.cubes;
}

// With q_i = ||Y_i||^2 and r_i = <Y_i, v>; the r terms and s = ||v||^2
// vanish for an exact mean and keep the form exact for any error in it.
double disjoint_pairs_small(const arma::mat& Y, const double* v, const arma::mat& M) {
  const uword d = Y.n_rows;
  const uword n = Y.n_cols;
  arma::vec q(n), r(n);
  column_norms_and_products(Y, v, 0, q.memptr(), r.memptr());
  const double t = sum_over(n, [&q](uword i) { return q[i]; });
  const double s = sum_over(d, [v](uword a) { return v[a] * v[a]; });
  const double qq = sum_over(n, [&q](uword i) { return q[i] * q[i]; });
  const double qr = sum_over(n, [&](uword i) { return q[i] * r[i]; });
  const double rr = sum_over(n, [&r](uword i) { return r[i] * r[i]; });
  return disjoint_pairs_from_sums(n, symmetric_inner(M, M), qq, qr, rr, t, s);
}

double disjoint_pairs_from_sums(uword n, double mm, double qq, double qr, double rr, double t,
                                double s) {
  const double nd = static_cast<double>(n);
  return (nd - 1.0) * (nd - 2.0) * mm - nd * (nd - 1.0) * qq + 4.0 * (nd - 1.0) * qr -
         2.0 * (nd - 1.0) * rr + (t - s) * (t - s);
}

bool c1_exact(uword d, uword n) { return c1_square(d, n) || cube_sum_in_budget(d, n); }

// With K = Y'Y, q_i = K_ii, h_i = (K^2)_ii, w = sum_i q_i Y_i and
// tau = sum_i q_i. It assumes that the rows of K sum to zero; with the
// two-pass mean the neglected terms stay below rounding.
double c1_small(const arma::mat& Y, arma::mat& M, arma::mat& M2) {
  const uword n = Y.n_cols;
  Scratch K(n, n);
  gram_upper_into(Y, true, K.m);
  mirror_upper(K.m);
  mirror_upper(M);
  gram_upper_into(M, false, M2);  // MM' = M^2, as u_centred_cube_sums() forms U^2
  return c1_small_terms(Y, K.m, M, M2);
}

namespace {

// The terms of the C1 sum that come from the columns alone: tau, sum_i q_i^3,
// sum_i q_i^2 and ||w||^2, w = sum_i q_i Y_i, for the squared norms q.
C1Terms column_terms(const arma::mat& Y, const arma::vec& q) {
  const uword d = Y.n_rows;
  const uword n = Y.n_cols;
  arma::vec w_sum(d, arma::fill::zeros);
  double* w = w_sum.memptr();
  for (uword i = 0; i < n; ++i) {
    const double* y = Y.colptr(i);
    const double qi = q[i];
    lanes::each(d, [=](auto t, uword a) {
      using W = decltype(t);
      W::store(w + a, W::load(w + a) + qi * W::load(y + a));
    });
  }
  C1Terms terms;
  terms.tau = sum_over(n, [&q](uword i) { return q[i]; });
  terms.q3 = sum_over(n, [&q](uword i) { return q[i] * q[i] * q[i]; });
  terms.qq = sum_over(n, [&q](uword i) { return q[i] * q[i]; });
  terms.ww = sum_over(d, [w](uword a) { return w[a] * w[a]; });
  return terms;
}

}  // namespace

double c1_small_terms(const arma::mat& Y, const arma::mat& K, const arma::mat& M,
                      const arma::mat& M2) {
  const uword n = Y.n_cols;
  arma::vec q(n), h(n);
  for (uword i = 0; i < n; ++i) {
    const double* k = K.colptr(i);
    q[i] = k[i];
    h[i] = lanes::squares(k, n);
  }
  C1Terms terms = column_terms(Y, q);
  terms.trace_m3 = symmetric_inner(M2, M);
  terms.cubes = terms.q3 + 2.0 * upper_products_and_cubes(K, K).cubes;
  terms.qh = sum_over(n, [&](uword i) { return q[i] * h[i]; });
  terms.mm = symmetric_inner(M, M);
  return c1_from_terms(n, terms);
}

double c1_from_terms(uword n, const C1Terms& t) {
  const C1Coefficients coef(n);
  const double nd = coef.nd;
  const double tau = t.tau;
  return coef.trace * t.trace_m3 - coef.cubes * t.cubes -
         8.0 * (((3.0 * nd - 21.0) * nd + 54.0) * nd - 48.0) * t.qh -
         8.0 * ((3.0 * nd - 15.0) * nd + 24.0) * t.ww +
         16.0 * nd * (nd - 1.0) * (nd - 2.0) * t.q3 - 48.0 * (nd - 2.0) * tau * t.qq +
         24.0 * (nd - 3.0) * tau * t.mm + 8.0 * tau * tau * tau;
}

bool cube_sum_in_budget(uword d, uword n) {
  const double nd = static_cast<double>(n);
  return n <= kCubeSumColumns && nd * nd * static_cast<double>(d) / 2.0 <= kCubeSumBudget;
}

double c1_large_sample(const arma::mat& Y, const arma::mat& M, const arma::mat& M2,
                       const arma::mat& Q) {
  arma::vec q(Y.n_cols);
  column_norms(Y, q.memptr());
  C1Terms terms = column_terms(Y, q);
  terms.trace_m3 = symmetric_inner(M2, M);
  terms.cubes = terms.q3;
  // sum_i q_i (K^2)_ii = sum_i q_i Y_i'M Y_i = <Q, M>.
  terms.qh = symmetric_inner(Q, M);
  terms.mm = symmetric_inner(M, M);
  return c1_from_terms(Y.n_cols, terms);
}

// a'b as the product of a's transpose with b ("N","N"): each entry sums the
// same terms in the same order as the dot products of a'b ("T","N"), and a
// reference BLAS forms it by updates of whole columns, which is faster. The
// transpose is taken a chunk of rows of a at a time (about 256 kB), each
// chunk's product added to C, so that no copy of a is held.
void cross_gram(const Bordered& first, const Bordered& second, arma::mat& C) {
  const arma::mat& a = first.leading();
  const arma::mat& b = second.trailing();
  const uword d = a.n_rows;
  const uword m = a.n_cols;
  C.set_size(m, b.n_cols);
  if (d == 0) {
    C.zeros();
    return;
  }
  const uword step = std::min<uword>(d, std::max<uword>(64, (uword(1) << 15) / m));
  arma::mat at(m, step);
  for (uword first_row = 0; first_row < d; first_row += step) {
    const uword rows = std::min(step, d - first_row);
    for (uword i = 0; i < m; ++i) {
      const double* column = a.colptr(i) + first_row;
      for (uword r = 0; r < rows; ++r) at.at(i, r) = column[r];
    }
    const auto product = first_row == 0 ? gemm_nn : gemm_nn_add;
    product(blas_int(m), blas_int(b.n_cols), blas_int(rows), at.memptr(), blas_int(m),
            b.memptr() + first_row, blas_int(d), C.memptr());
  }
}

// C's first row holds v1'Y2 (n1 times the column means of Y1'Y2), its last
// column Y1'v2 (n2 times the row means), its corner v1'v2: the entries are
// (Y1'Y2)_ij - a_i - b_j + g, with a, b the row and column means and g the
// grand mean, squared and summed column by column.
double double_centred_squares(arma::mat& C, bool write) {
  const uword n1 = C.n_rows - 1;
  const uword n2 = C.n_cols - 1;
  const double n1d = static_cast<double>(n1);
  const double n2d = static_cast<double>(n2);
  const double* border = C.colptr(n2);
  arma::vec row_mean(n1);
  double* a = row_mean.memptr();
  for (uword i = 0; i < n1; ++i) a[i] = border[i + 1] / n2d;
  const double grand = border[0] / (n1d * n2d);
  double total = 0.0;
  for (uword j = 0; j < n2; ++j) {
    double* c = C.colptr(j) + 1;
    const double shift = c[-1] / n1d - grand;
    if (write) {
      total += lanes::sum(n1, [=](auto w, uword i, auto* acc) {
        using W = decltype(w);
        const auto e = (W::load(c + i) - W::load(a + i)) - shift;
        W::store(c + i, e);
        acc[0] += e * e;
      });
    } else {
      total += lanes::sum(n1, [=](auto w, uword i, auto* acc) {
        using W = decltype(w);
        const auto e = (W::load(c + i) - W::load(a + i)) - shift;
        acc[0] += e * e;
      });
    }
  }
  return total;
}

// symmetric_inner() of W1 and W2, each entry of W formed as it is read.
double centred_inner(const arma::mat& M1, const double* v1, uword n1, const arma::mat& M2,
                     const double* v2, uword n2) {
  const uword d = M1.n_cols;
  const double c1 = static_cast<double>(n1);
  const double c2 = static_cast<double>(n2);
  const double* m1 = M1.memptr();
  const double* m2 = M2.memptr();
  const double diagonal = sum_over(d, [=](uword a) {
    const uword at = a * (d + 1);
    return (m1[at] - v1[a] * v1[a] / c1) * (m2[at] - v2[a] * v2[a] / c2);
  });
  double upper = 0.0;
  for (uword j = 1; j < d; ++j) {
    const double* a1 = M1.colptr(j);
    const double* a2 = M2.colptr(j);
    const double u1 = v1[j];
    const double u2 = v2[j];
    upper += lanes::sum(j, [=](auto w, uword i, auto* acc) {
      using W = decltype(w);
      acc[0] += (W::load(a1 + i) - W::load(v1 + i) * u1 / c1) *
                (W::load(a2 + i) - W::load(v2 + i) * u2 / c2);
    });
  }
  return diagonal + 2.0 * upper;
}

namespace {

// sum_{i<j} ||X_j - X_i||^2 = n sum_i ||Z_i||^2 - ||v||^2 with Z_i = X_i - m,
// m the plain mean, and v = sum_i Z_i: exact for any m, and v is the second
// pass of the two-pass mean, so the whole sum takes two passes over X.
// O(n d), no Gram matrix.
double distance_sum(const arma::mat& X) {
  const uword d = X.n_rows;
  const uword n = X.n_cols;
  if (n < 2 || d == 0) return 0.0;
  const arma::vec mean = plain_mean(X);
  const double* m = mean.memptr();
  arma::vec column_sum(d, arma::fill::zeros);
  double* v = column_sum.memptr();
  double norms = 0.0;
  for (uword i = 0; i < n; ++i) {
    const double* x = X.colptr(i);
    norms += lanes::sum(d, [=](auto w, uword r, auto* acc) {
      using W = decltype(w);
      const auto z = W::load(x + r) - W::load(m + r);
      W::store(v + r, W::load(v + r) + z);
      acc[0] += z * z;
    });
  }
  return distance_total(n, norms, v, d);
}

// The upper triangle of the Gram matrix of the columns of X less their plain
// mean, into the n x n matrix K: for the U-centred forms, which remove any
// common shift exactly.
void shifted_gram_upper(const arma::mat& X, arma::mat& K) {
  Scratch Y(X.n_rows, X.n_cols);
  subtract_plain_mean(X, Y.m);
  gram_upper_into(Y.m, true, K);
}

// sum over ordered pairs of disjoint pairs, each unordered pair once per
// role: sum_{i<j} sum_{k<l, {k,l} disjoint from {i,j}} <X_i - X_j, X_k - X_l>^2,
// = (n - 1)(n - 2) sum_{i,j} U_ij^2.
double disjoint_pair_sum(const arma::mat& X) {
  const uword d = X.n_rows;
  const uword n = X.n_cols;
  if (n < 4 || d == 0) return 0.0;
  if (pairs_square(d, n)) {
    Scratch K(n, n);
    shifted_gram_upper(X, K.m);
    return disjoint_pairs(n, u_squares(K.m));
  }
  SmallForms f(X);
  return disjoint_pairs_small(f.Y.body, f.Y.sum, f.M.m);
}

// sum over ordered six-tuples of distinct columns of the C1 kernel, from the
// U-centred Gram matrix U (c1_total()). When d is small enough the n^3
// product U^2 is replaced by d x d products.
double c1_sum(const arma::mat& X) {
  const uword d = X.n_rows;
  const uword n = X.n_cols;
  if (n < 6 || d == 0) return 0.0;
  if (c1_square(d, n)) {
    Scratch U(n, n), U2(n, n);
    shifted_gram_upper(X, U.m);
    return c1_total(n, u_cube_sums(U.m, U2.m));
  }
  SmallForms f(X);
  Scratch M2(d, d);
  return c1_small(f.Y.body, f.M.m, M2.m);
}

// sum_{i != j} <X_i, X_j>^2 over the raw columns.
double offdiagonal_square_sum(const arma::mat& X) {
  const uword d = X.n_rows;
  const uword n = X.n_cols;
  if (n < 2 || d == 0) return 0.0;
  if (n <= kFewColumns || d >= n) {
    // Square the off-diagonal entries directly: ||G||_F^2 - sum_i G_ii^2
    // would cancel, the diagonal dominating when d >> n.
    Scratch G(n, n);
    gram_upper_into(X, true, G.m);
    return 2.0 * upper_products(G.m, G.m);
  }
  // d < n: ||XX'||_F^2 - sum_i ||X_i||^4, accurate there.
  Scratch M(d, d);
  gram_upper_into(X, false, M.m);
  arma::vec g(n);
  column_norms(X, g.memptr());
  return symmetric_inner(M.m, M.m) - sum_over(n, [&g](uword i) { return g[i] * g[i]; });
}

// sum over ordered triples of distinct columns of
// <X_i, X_j> <X_j, X_k> <X_k, X_i> = tr(O^3), O = X'X without its diagonal.
double triangle_sum(const arma::mat& X) {
  const uword d = X.n_rows;
  const uword n = X.n_cols;
  if (n < 3 || d == 0) return 0.0;
  const double nd = static_cast<double>(n);
  const double dd = static_cast<double>(d);
  // n x n form: n^2 d/2 + n^3/2 multiply-adds; d x d form: 3 n d^2/2 + d^3/2,
  // used only when cheaper, which implies d < n, where it is accurate.
  if (n <= kFewColumns || 3.0 * nd * dd * dd + dd * dd * dd >= nd * nd * dd + nd * nd * nd) {
    Scratch O(n, n), O2(n, n);
    gram_upper_into(X, true, O.m);
    offdiagonal_full(O.m);
    gram_upper_into(O.m, true, O2.m);  // O'O = O^2
    return 2.0 * upper_products(O2.m, O.m);
  }
  // tr(M^3) - 3 sum_i g_i X_i'M X_i + 2 sum_i g_i^3 with M = XX', g_i = ||X_i||^2.
  Scratch M(d, d), M2(d, d), MX(d, n);
  gram_upper_into(X, false, M.m);
  symm_upper_left(blas_int(d), blas_int(n), M.m.memptr(), X.memptr(), MX.m.memptr());
  mirror_upper(M.m);
  gram_upper_into(M.m, true, M2.m);  // M'M = M^2
  const double trace_m3 = symmetric_inner(M2.m, M.m);
  arma::vec g(n), h(n);
  column_norms(X, g.memptr());
  for (uword i = 0; i < n; ++i) h[i] = lanes::dot(X.colptr(i), MX.m.colptr(i), d);
  const double ghg = sum_over(n, [&](uword i) { return g[i] * h[i]; });
  const double g3 = sum_over(n, [&g](uword i) { return g[i] * g[i] * g[i]; });
  return trace_m3 - 3.0 * ghg + 2.0 * g3;
}

// sum_{i<j} sum_{k<l} <X_j - X_i, Y_l - Y_k>^2 / (4 C(n1,2) C(n2,2)), the
// mean over pairs of pairs, is ||C||_F^2 / ((n1 - 1)(n2 - 1)) with C the
// doubly centred cross-Gram matrix of the two samples: tr(S1 S2) for their
// unbiased sample covariance matrices. Needs n1, n2 >= 2 and equal row
// counts.
double cross_group_trace(const arma::mat& X, const arma::mat& Z) {
  const uword d = X.n_rows;
  const uword n1 = X.n_cols;
  const uword n2 = Z.n_cols;
  const double divisor = (static_cast<double>(n1) - 1.0) * (static_cast<double>(n2) - 1.0);
  if (d == 0) return 0.0 / divisor;
  if (!pairs_square(d, std::min(n1, n2))) {
    SmallForms f1(X), f2(Z);
    return centred_inner(f1.M.m, f1.Y.sum, n1, f2.M.m, f2.Y.sum, n2) / divisor;
  }
  Scratch C(n1 + 1, n2 + 1);
  {
    Bordered Y1(X, false, nullptr), Y2(Z, false, nullptr);
    cross_gram(Y1, Y2, C.m);
  }
  return double_centred_squares(C.m, false) / divisor;
}

// Every form is computed on the data at unit scale (unit_scale.h) and scaled
// back by the power of two that its degree in the data gives: `degree` 2
// (sums of squared distances), 4 (sums of squared inner products) or 6 (sums
// of products of three inner products).
template <typename Form>
double at_unit_scale(const arma::mat& X, int degree, Form form) {
  const UnitScale unit(X);
  return scale_back(form(unit.data()), degree * unit.exponent());
}

}  // namespace

// Sum of squared distances over all pairs of distinct columns, divided by
// n(n - 1), in O(n d).
double A1_i(const arma::mat& X) {
  return at_unit_scale(X, 2, [](const arma::mat& Z) {
    return distance_sum(Z) / falling_factorial(Z.n_cols, 2);
  });
}

// Two-group estimate of tr(Sigma1 Sigma2). Too few columns in either group
// gives 0/0 whatever the row counts; differing row counts are otherwise the
// same error as in the pair-by-pair routine.
double A2_ir(const arma::mat& X, const arma::mat& Y) {
  const double c1 = Rf_choose(static_cast<double>(X.n_cols), 2.0);
  const double c2 = Rf_choose(static_cast<double>(Y.n_cols), 2.0);
  if (X.n_cols < 2 || Y.n_cols < 2) return 0.0 / ((4.0 * c1) * c2);
  if (X.n_rows != Y.n_rows) throw_length_mismatch();
  const UnitScale x(X), y(Y);
  return scale_back(cross_group_trace(x.data(), y.data()), 2 * (x.exponent() + y.exponent()));
}

// Sum over ordered quadruples of distinct columns of
// <X_i - X_j, X_k - X_l>^2 / 4, divided by n(n - 1)(n - 2)(n - 3).
double A3_i(const arma::mat& X) {
  return at_unit_scale(X, 4, [](const arma::mat& Z) {
    return disjoint_pair_sum(Z) / falling_factorial(Z.n_cols, 4);
  });
}

// Undivided sum of squared distances over all pairs of distinct columns.
double A1_i_eq(const arma::mat& X) { return at_unit_scale(X, 2, distance_sum); }

// Undivided sum of <X_i - X_j, X_k - X_l>^2 over pairs i < j and disjoint
// pairs k < l.
double A2_i_eq(const arma::mat& X) { return at_unit_scale(X, 4, disjoint_pair_sum); }

// Undivided sum of the C1 kernel over ordered six-tuples of distinct columns.
double C1_i_eq(const arma::mat& X) { return at_unit_scale(X, 6, c1_sum); }

// Mean of <X_i, X_j>^2 over ordered pairs of distinct raw columns.
double B2(const arma::mat& X) {
  return at_unit_scale(X, 4, [](const arma::mat& Z) {
    return offdiagonal_square_sum(Z) / falling_factorial(Z.n_cols, 2);
  });
}

// Mean of <X_i, X_j> <X_j, X_k> <X_k, X_i> over triples i < j < k of raw
// columns (each triple is counted six times in the ordered sum).
double B3(const arma::mat& X) {
  return at_unit_scale(X, 6, [](const arma::mat& Z) {
    return triangle_sum(Z) / falling_factorial(Z.n_cols, 3);
  });
}

}  // namespace closed_form
}  // namespace tavo
