// The traces behind the hypothesis tests, each computed once from shared Gram
// products, and the closed form of the cross trace tr(Sigma1^2 Sigma2).
//
// A test needs several traces of the same samples: tr(Sigma), tr(Sigma^2)
// and tr(Sigma^3) of each, and for two samples tr(Sigma1 Sigma2),
// tr(Sigma1^2 Sigma2) and tr(Sigma1 Sigma2^2). Called one by one, the
// estimators would form the same centred Gram matrix several times; here
// the U-centred Gram matrix of each sample, its square and the doubly centred
// cross-Gram matrix of the two samples are formed once and every trace is
// read off them. Each value is the estimator's own (A1_i, A3_i,
// C1_i_eq / (8 P(n, 6)), A2_ir) to rounding.
//
// tr(Sigma1^2 Sigma2) is the U-statistic of (1/8) <D,E> <E,F> <F,D> over
// ordered distinct (i, j, k, l) of sample 1 and a != b of sample 2, with
// D = X_i - X_j, E = X_k - X_l, F = Y_a - Y_b. With U the U-centred Gram
// matrix of sample 1 and C the doubly centred cross-Gram matrix Y1'Y2 of the
// centred samples, it is
//   sum_{i != j} U_ij (CC')_ij / ((n2 - 1) n1 (n1 - 3)),
// exactly translation invariant in both samples. For d < n1 (exactly centred
// Y1, K = Y1'Y1 with zero row sums, M1 = Y1 Y1', S2 the unbiased covariance
// matrix of sample 2, q_i = K_ii, h_i = Y1_i' S2 Y1_i, tau = sum_i q_i) the
// same numerator is
//   tr(M1^2 S2) - n1/(n1 - 2) sum_i q_i h_i + tau tr(M1 S2)/((n1 - 1)(n1 - 2)),
// which costs O(n d^2 + d^3) instead of O(n^2 d + n^2 n2).

#include <limits>

#include "blas.h"
#include "centred_gram.h"
#include "estimators.h"
#include "inner_product.h"
#include "messages.h"

namespace tavo {
namespace hypothesis {
namespace {

using namespace gram;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// n (n - 1) ... (n - m + 1) in double.
double falling(uword n, int m) {
  double p = 1.0;
  for (int k = 0; k < m; ++k) p *= static_cast<double>(n) - k;
  return p;
}

// One sample: its traces, and what the cross traces reuse.
struct Sample {
  uword n = 0;
  // The n x n forms: U (full) holds the U-centred Gram matrix.
  bool square = false;
  arma::mat Y;  // centred columns (n x n forms only)
  arma::mat U;
  double t1 = kNaN;
  double t2 = kNaN;
  double t3 = kNaN;
};

// tr(Sigma), tr(Sigma^2) and, when `cubic`, tr(Sigma^3) of the columns of X.
// The n x n forms share one U-centred Gram matrix; where the estimators take
// their d x d forms (d < n and enough columns), so does this.
Sample sample_traces(const arma::mat& X, bool cubic) {
  Sample s;
  const uword n = X.n_cols;
  const uword d = X.n_rows;
  const double nd = static_cast<double>(n);
  const double dd = static_cast<double>(d);
  s.n = n;
  s.t1 = closed_form::A1_i(X);
  if (n < 4) return s;
  if (d == 0) {
    s.t2 = 0.0;
    if (cubic && n >= 6) s.t3 = 0.0;
    return s;
  }
  // The rules of the closed forms: C1_i_eq's when tr(Sigma^3) is needed
  // (it implies A3_i's), A3_i's otherwise.
  s.square = n <= kFewColumns || (cubic ? dd * dd * (nd + dd) >= nd * nd * nd : d >= n);
  if (!s.square) {
    s.t2 = closed_form::A3_i(X);
    if (cubic && n >= 6) s.t3 = closed_form::C1_i_eq(X) / (8.0 * falling(n, 6));
    return s;
  }
  s.Y = centred_copy(X);
  s.U = u_centred_gram(s.Y, true);
  const arma::mat& U = s.U;
  s.t2 = 2.0 * sum_upper(n, [&U](uword i, uword j) { return U(i, j) * U(i, j); }) /
         (nd * (nd - 3.0));
  if (cubic && n >= 6) {
    // C1_i_eq = 8 (n^3 - 9n^2 + 26n - 22) tr(U^3) - 8 (3n^2 - 15n + 16) sum U_ij^3.
    const arma::mat U2 = gram_upper(U, true);  // U'U = U^2
    const double trace = 2.0 * sum_upper(n, [&](uword i, uword j) { return U2(i, j) * U(i, j); });
    const double cubes = 2.0 * sum_upper(n, [&U](uword i, uword j) {
      return U(i, j) * U(i, j) * U(i, j);
    });
    const double c1 = 8.0 * (((nd - 9.0) * nd + 26.0) * nd - 22.0) * trace -
                      8.0 * ((3.0 * nd - 15.0) * nd + 16.0) * cubes;
    s.t3 = c1 / (8.0 * falling(n, 6));
  }
  return s;
}

// Y1'Y2 with its row means, then its column means, taken off: exactly the
// cross-Gram matrix of the two samples centred by their exact means.
arma::mat doubly_centred_cross(const arma::mat& Y1, const arma::mat& Y2) {
  const uword n1 = Y1.n_cols;
  const uword n2 = Y2.n_cols;
  arma::mat C(n1, n2);
  gemm_tn(blas_int(n1), blas_int(n2), blas_int(Y1.n_rows), Y1.memptr(), Y2.memptr(), C.memptr());
  arma::vec row_sum(n1, arma::fill::zeros);
  for (uword j = 0; j < n2; ++j) row_sum += C.col(j);
  C.each_col() -= row_sum / static_cast<double>(n2);
  for (uword j = 0; j < n2; ++j) {
    double* c = C.colptr(j);
    const double mean = sum_over(n1, [c](uword i) { return c[i]; }) / static_cast<double>(n1);
    for (uword i = 0; i < n1; ++i) c[i] -= mean;
  }
  return C;
}

// sum_{i != j} U_ij (CC')_ij for the U-centred Gram matrix U of sample 1 and
// the doubly centred cross-Gram matrix C (n1 x n2); `transposed` uses C'C
// with U of sample 2 instead.
double cross_square_numerator(const arma::mat& U, const arma::mat& C, bool transposed) {
  const arma::mat H = gram_upper(C, transposed);
  return 2.0 * sum_upper(U.n_cols, [&](uword i, uword j) { return U(i, j) * H(i, j); });
}

// The unbiased covariance matrix of the columns of X (d x d, full), from the
// centred copy and its sum v: (YY' - vv'/n) / (n - 1).
arma::mat covariance(const arma::mat& X) {
  const arma::mat Y = centred_copy(X);
  arma::mat W = gram_upper(Y, false);
  subtract_outer(W, arma::sum(Y, 1), static_cast<double>(Y.n_cols));
  mirror_upper(W);
  return W / (static_cast<double>(Y.n_cols) - 1.0);
}

// The d x d form of sum_{i != j} U_ij (Y1' S2 Y1)_ij (see the top of the
// file), for d < n1.
double cross_square_numerator_small_d(const arma::mat& X1, const arma::mat& S2) {
  const uword d = X1.n_rows;
  const uword n = X1.n_cols;
  const double nd = static_cast<double>(n);
  const arma::mat Y = centred_copy(X1);
  arma::mat M = gram_upper(Y, false);
  mirror_upper(M);
  const arma::mat M2 = gram_upper(M, true);  // M'M = M^2
  arma::mat SY(d, n);
  symm_upper_left(blas_int(d), blas_int(n), S2.memptr(), Y.memptr(), SY.memptr());
  const double qh = sum_over(n, [&](uword i) {
    return dot(Y.colptr(i), Y.colptr(i), d) * dot(Y.colptr(i), SY.colptr(i), d);
  });
  const double tau = sum_over(n, [&](uword i) { return dot(Y.colptr(i), Y.colptr(i), d); });
  return symmetric_inner(M2, S2) - nd / (nd - 2.0) * qh +
         tau * symmetric_inner(M, S2) / ((nd - 1.0) * (nd - 2.0));
}

// Whether the d x d forms serve sample sizes n (for the cross terms).
bool small_d(uword d, uword n) { return n > kFewColumns && d < n; }

}  // namespace

// tr(Sigma_X^2 Sigma_Y) from samples X (n1 >= 4 columns) and Y (n2 >= 2).
// Too few columns give 0/0 whatever the row counts; differing row counts are
// otherwise the package's size-mismatch error; non-finite data give NaN.
double A21_ir(const arma::mat& X, const arma::mat& Y) {
  const uword n1 = X.n_cols;
  const uword n2 = Y.n_cols;
  const double n1d = static_cast<double>(n1);
  if (n1 < 4 || n2 < 2) return kNaN;
  if (X.n_rows != Y.n_rows) throw_length_mismatch();
  if (!X.is_finite() || !Y.is_finite()) return kNaN;
  const uword d = X.n_rows;
  if (d == 0) return 0.0;
  if (small_d(d, n1)) {
    return cross_square_numerator_small_d(X, covariance(Y)) / (n1d * (n1d - 3.0));
  }
  const arma::mat Y1 = centred_copy(X);
  const arma::mat U = u_centred_gram(Y1, true);
  const arma::mat C = doubly_centred_cross(Y1, centred_copy(Y));
  return cross_square_numerator(U, C, false) /
         ((static_cast<double>(n2) - 1.0) * n1d * (n1d - 3.0));
}

// c(tr Sigma, tr Sigma^2, tr Sigma^3) of the columns of X; tr Sigma^3 is
// computed only when cubic >= 1 (NaN otherwise). Too few columns give NaN
// for the traces that need more.
Rcpp::NumericVector one_sample_traces(const arma::mat& X, int cubic) {
  const Sample s = sample_traces(X, cubic >= 1);
  Rcpp::NumericVector out = {s.t1, s.t2, s.t3};
  out.names() = Rcpp::CharacterVector({"tr", "tr2", "tr3"});
  return out;
}

// The traces of two independent samples X (Sigma1) and Y (Sigma2): those of
// each sample (tr(Sigma^3) when cubic >= 1), tr(Sigma1 Sigma2), and, when
// cubic >= 2, tr(Sigma1^2 Sigma2) and tr(Sigma1 Sigma2^2).
Rcpp::NumericVector two_sample_traces(const arma::mat& X, const arma::mat& Y, int cubic) {
  const uword n1 = X.n_cols;
  const uword n2 = Y.n_cols;
  const uword d = X.n_rows;
  if (n1 >= 2 && n2 >= 2 && X.n_rows != Y.n_rows) throw_length_mismatch();
  const Sample a = sample_traces(X, cubic >= 1);
  const Sample b = sample_traces(Y, cubic >= 1);
  const bool cross_cubic = cubic >= 2;
  double t11 = kNaN;
  double t21 = kNaN;
  double t12 = kNaN;
  if (n1 >= 2 && n2 >= 2) {
    const double n1d = static_cast<double>(n1);
    const double n2d = static_cast<double>(n2);
    const bool want21 = cross_cubic && n1 >= 4;
    const bool want12 = cross_cubic && n2 >= 4;
    if (d == 0) {
      t11 = 0.0;
      if (want21) t21 = 0.0;
      if (want12) t12 = 0.0;
    } else {
      // The cross-Gram matrix serves tr(Sigma1 Sigma2) unless both samples
      // take the d x d forms, and each cubic cross trace whose first sample
      // has its U-centred Gram matrix at hand.
      const bool both_small = small_d(d, n1) && small_d(d, n2);
      const bool nn21 = want21 && a.square;
      const bool nn12 = want12 && b.square;
      if (both_small && !nn21 && !nn12) {
        t11 = closed_form::A2_ir(X, Y);
      } else {
        const arma::mat C = doubly_centred_cross(a.square ? a.Y : centred_copy(X),
                                                 b.square ? b.Y : centred_copy(Y));
        double total = 0.0;
        for (uword j = 0; j < n2; ++j) {
          const double* c = C.colptr(j);
          total += sum_over(n1, [c](uword i) { return c[i] * c[i]; });
        }
        t11 = total / ((n1d - 1.0) * (n2d - 1.0));
        if (nn21) t21 = cross_square_numerator(a.U, C, false) / ((n2d - 1.0) * n1d * (n1d - 3.0));
        if (nn12) t12 = cross_square_numerator(b.U, C, true) / ((n1d - 1.0) * n2d * (n2d - 3.0));
      }
      if (want21 && !nn21) {
        t21 = cross_square_numerator_small_d(X, covariance(Y)) / (n1d * (n1d - 3.0));
      }
      if (want12 && !nn12) {
        t12 = cross_square_numerator_small_d(Y, covariance(X)) / (n2d * (n2d - 3.0));
      }
    }
  }
  Rcpp::NumericVector out = {a.t1, a.t2, a.t3, b.t1, b.t2, b.t3, t11, t21, t12};
  out.names() = Rcpp::CharacterVector(
      {"tr_x", "tr_x2", "tr_x3", "tr_y", "tr_y2", "tr_y3", "tr_xy", "tr_x2y", "tr_xy2"});
  return out;
}

}  // namespace hypothesis
}  // namespace tavo
