// The traces behind the hypothesis tests, each computed once from shared Gram
// products, and the closed form of the cross trace tr(Sigma1^2 Sigma2).
//
// A test needs several traces of the same samples: tr(Sigma), tr(Sigma^2)
// and tr(Sigma^3) of each, and for two samples tr(Sigma1 Sigma2),
// tr(Sigma1^2 Sigma2) and tr(Sigma1 Sigma2^2). Each sample's columns are
// centred once and their Gram matrix formed once (n x n, or d x d where the
// closed forms take their d x d forms), and every trace is read off them by
// the closed forms' own code (closed_forms.h): a sample's traces are the
// estimators' doubles (A1_i, A3_i, C1_i_eq / (8 P(n, 6))) wherever both take
// the same form. The cross-Gram matrix of the two samples, formed once,
// serves tr(Sigma1 Sigma2) and both cubic cross traces.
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
//
// Every matrix of n d, n^2 or d^2 doubles is a Scratch matrix, and the
// n x n scratch of a sample's U^2 is reused for the cross products.

#include <limits>
#include <memory>

#include "blas.h"
#include "centred_gram.h"
#include "closed_forms.h"
#include "estimators.h"
#include "lanes.h"
#include "messages.h"

namespace tavo {
namespace hypothesis {
namespace {

using namespace gram;
using closed_form::Bordered;
using closed_form::falling_factorial;
using closed_form::kUndefined;

// What a sample is formed for: its columns alone (formed when a cross trace
// asks), its Gram matrix for a cross trace, or that and its traces up to
// tr(Sigma^2) or tr(Sigma^3).
enum class Use { kColumns, kGram, kQuadratic, kCubic };

// One sample: its traces, and what the cross traces read. Square samples keep
// their columns less the plain mean and their n x n Gram matrix (U-centred
// once a trace needs it); the others keep exactly centred columns and the
// upper triangle of M = YY'.
class Sample {
 public:
  // `first`: the sample whose sum comes first in its bordered columns.
  Sample(const arma::mat& X, bool first, Use use);

  uword n() const { return n_; }
  bool square() const { return static_cast<bool>(gram_); }
  bool small() const { return static_cast<bool>(small_); }
  double t1 = kUndefined;
  double t2 = kUndefined;
  double t3 = kUndefined;

  // The mean column (two-pass: the mean taken off the columns plus the mean
  // of what is left).
  Rcpp::NumericVector mean() const;
  // Whether the plain mean of every row is finite.
  bool mean_is_finite() { return columns().mean.plain.is_finite(); }
  // The bordered columns, formed with the plain mean if not yet at hand.
  const Bordered& columns();
  // The U-centred Gram matrix (upper triangle at least): square samples.
  const arma::mat& u_centred();
  // An n x n scratch matrix for a cross product: square samples.
  arma::mat& spare();
  // M (upper) and the upper triangle of M^2: small samples.
  const arma::mat& m() const { return small_->M.m; }
  const arma::mat& m_squared();
  // The upper triangle of the unbiased covariance matrix into S (d x d).
  void covariance_upper(arma::mat& S);

 private:
  const arma::mat& X_;
  const uword n_, d_;
  const bool first_;
  bool u_ = false;  // gram_ holds U
  // The bordered columns: small_->Y for small samples, else Y_.
  const Bordered* bordered() const { return small_ ? &small_->Y : Y_.get(); }
  std::unique_ptr<Bordered> Y_;
  std::unique_ptr<closed_form::SmallForms> small_;
  std::unique_ptr<Scratch> gram_, spare_, M2_;
};

Sample::Sample(const arma::mat& X, bool first, Use use)
    : X_(X), n_(X.n_cols), d_(X.n_rows), first_(first) {
  const uword n = n_;
  const uword d = d_;
  const double nd = static_cast<double>(n);
  const bool traces = use == Use::kQuadratic || use == Use::kCubic;
  const bool cubic = use == Use::kCubic && n >= 6;
  if (use == Use::kColumns || n < 4 || d == 0) {
    if (traces) {
      t1 = closed_form::A1_i(X);
      if (n >= 4) t2 = 0.0;
      if (cubic) t3 = 0.0;
    }
    return;
  }
  // The closed forms' choice: C1_i_eq's when tr(Sigma^3) is needed (it
  // implies A3_i's), A3_i's otherwise.
  if (cubic ? closed_form::c1_square(d, n) : closed_form::pairs_square(d, n)) {
    // One pass writes the columns less the plain mean, their sum and their
    // norms, which give tr(Sigma) as A1_i's own pass does.
    arma::vec q(n);
    Y_.reset(new Bordered(X, first, false, q.memptr()));
    gram_.reset(new Scratch(n, n));
    gram_upper_into(Y_->body, true, gram_->m);
    if (!traces) return;
    double norms = 0.0;
    for (uword i = 0; i < n; ++i) norms += q[i];
    t1 = closed_form::distance_total(n, norms, Y_->sum, d) / (nd * (nd - 1.0));
    if (cubic) {
      spare_.reset(new Scratch(n, n));
      const UpperMoments sums = closed_form::u_cube_sums(gram_->m, spare_->m);
      u_ = true;
      t2 = closed_form::disjoint_pairs(n, sums.squares) / falling_factorial(n, 4);
      t3 = closed_form::c1_total(n, sums) / (8.0 * falling_factorial(n, 6));
    } else {
      const double squares = closed_form::u_squares(gram_->m);
      t2 = closed_form::disjoint_pairs(n, squares) / falling_factorial(n, 4);
    }
    return;
  }
  small_.reset(new closed_form::SmallForms(X, first));
  if (!traces) return;
  const Bordered& Y = small_->Y;
  t1 = closed_form::A1_i(X);
  t2 = closed_form::disjoint_pairs_small(Y.body, Y.sum, small_->M.m) / falling_factorial(n, 4);
  if (cubic) {
    M2_.reset(new Scratch(d, d));
    t3 = closed_form::c1_small(Y.body, small_->M.m, M2_->m) / (8.0 * falling_factorial(n, 6));
  }
}

Rcpp::NumericVector Sample::mean() const {
  arma::vec m;
  if (bordered() != nullptr) {
    m = bordered()->column_mean();
  } else {
    const MeanColumn two_pass = two_pass_mean(X_);
    m = two_pass.plain + two_pass.residual;
  }
  return Rcpp::NumericVector(m.begin(), m.end());
}

const Bordered& Sample::columns() {
  if (bordered() == nullptr) Y_.reset(new Bordered(X_, first_, false, nullptr));
  return *bordered();
}

const arma::mat& Sample::u_centred() {
  if (!u_) u_centre(gram_->m, false);
  u_ = true;
  return gram_->m;
}

arma::mat& Sample::spare() {
  if (!spare_) spare_.reset(new Scratch(n_, n_));
  return spare_->m;
}

const arma::mat& Sample::m_squared() {
  if (!M2_) {
    M2_.reset(new Scratch(d_, d_));
    mirror_upper(small_->M.m);
    gram_upper_into(small_->M.m, true, M2_->m);  // M'M = M^2
  }
  return M2_->m;
}

// (YY' - vv'/n) / (n - 1) for any shift of the columns, from M = YY' where a
// small sample has it.
void Sample::covariance_upper(arma::mat& S) {
  const Bordered& Y = columns();
  if (small_) {
    S = small_->M.m;
  } else {
    gram_upper_into(Y.body, false, S);
  }
  subtract_outer(S, arma::vec(Y.sum, d_, false, true), static_cast<double>(n_));
  const double divisor = static_cast<double>(n_) - 1.0;
  for (uword j = 0; j < d_; ++j) {
    double* col = S.colptr(j);
    for (uword i = 0; i <= j; ++i) col[i] /= divisor;
  }
}

// The d x d form of sum_{i != j} U_ij (Y1' S2 Y1)_ij (see the top of the
// file), for a small sample 1.
double cross_square_numerator_small(Sample& first, Sample& second) {
  const arma::mat& Y = first.columns().body;
  const uword d = Y.n_rows;
  const uword n = Y.n_cols;
  const double nd = static_cast<double>(n);
  Scratch S(d, d), SY(d, n);
  second.covariance_upper(S.m);
  symm_upper_left(blas_int(d), blas_int(n), S.m.memptr(), Y.memptr(), SY.m.memptr());
  arma::vec q(n), h(n);
  column_norms_and_products(Y, SY.m.memptr(), d, q.memptr(), h.memptr());
  const double qh = sum_over(n, [&](uword i) { return q[i] * h[i]; });
  const double tau = sum_over(n, [&q](uword i) { return q[i]; });
  return symmetric_inner(first.m_squared(), S.m) - nd / (nd - 2.0) * qh +
         tau * symmetric_inner(first.m(), S.m) / ((nd - 1.0) * (nd - 2.0));
}

// tr(Sigma1 Sigma2), tr(Sigma1^2 Sigma2) and tr(Sigma1 Sigma2^2), those
// wanted, of samples with equal row counts d (NaN for the others).
struct CrossTraces {
  double t11 = kUndefined;
  double t21 = kUndefined;
  double t12 = kUndefined;
};
CrossTraces cross_traces(Sample& a, Sample& b, uword d, bool want11, bool want21, bool want12) {
  CrossTraces t;
  if (d == 0) {
    if (want11) t.t11 = 0.0;
    if (want21) t.t21 = 0.0;
    if (want12) t.t12 = 0.0;
    return t;
  }
  const uword n1 = a.n();
  const uword n2 = b.n();
  const double n1d = static_cast<double>(n1);
  const double n2d = static_cast<double>(n2);
  // Two small samples give tr(Sigma1 Sigma2) from their d x d products; the
  // cross-Gram matrix serves it otherwise, and each cubic cross trace whose
  // first sample has its U-centred Gram matrix.
  const bool small11 = a.small() && b.small();
  const bool square21 = want21 && a.square();
  const bool square12 = want12 && b.square();
  if ((want11 && !small11) || square21 || square12) {
    Scratch C(n1 + 1, n2 + 1);
    closed_form::cross_gram(a.columns(), b.columns(), C.m);
    const double squares = closed_form::double_centred_squares(C.m, square21 || square12);
    if (want11) t.t11 = squares / ((n1d - 1.0) * (n2d - 1.0));
    const double* body = C.m.colptr(0) + 1;
    if (square21) {
      arma::mat& H = a.spare();
      gram_upper_into(body, n1, n2, n1 + 1, false, H);  // C C'
      t.t21 = 2.0 * upper_products(a.u_centred(), H) / ((n2d - 1.0) * n1d * (n1d - 3.0));
    }
    if (square12) {
      arma::mat& H = b.spare();
      gram_upper_into(body, n1, n2, n1 + 1, true, H);  // C'C
      t.t12 = 2.0 * upper_products(b.u_centred(), H) / ((n1d - 1.0) * n2d * (n2d - 3.0));
    }
  }
  if (want11 && small11) {
    t.t11 = closed_form::centred_inner(a.m(), a.columns().sum, n1, b.m(), b.columns().sum, n2) /
            ((n1d - 1.0) * (n2d - 1.0));
  }
  if (want21 && !square21) t.t21 = cross_square_numerator_small(a, b) / (n1d * (n1d - 3.0));
  if (want12 && !square12) t.t12 = cross_square_numerator_small(b, a) / (n2d * (n2d - 3.0));
  return t;
}

}  // namespace

// tr(Sigma_X^2 Sigma_Y) from samples X (n1 >= 4 columns) and Y (n2 >= 2).
// Too few columns give 0/0 whatever the row counts; differing row counts are
// otherwise the package's size-mismatch error; non-finite data give NaN.
double A21_ir(const arma::mat& X, const arma::mat& Y) {
  if (X.n_cols < 4 || Y.n_cols < 2) return kUndefined;
  if (X.n_rows != Y.n_rows) throw_length_mismatch();
  Sample a(X, true, Use::kGram);
  Sample b(Y, false, Use::kColumns);
  const double t21 = cross_traces(a, b, X.n_rows, false, true, false).t21;
  // A non-finite entry makes the plain mean of its row non-finite, so the
  // entries need a scan of their own only when a mean is not finite.
  if (!(a.mean_is_finite() && b.mean_is_finite()) && !(X.is_finite() && Y.is_finite())) {
    return kUndefined;
  }
  return t21;
}

// c(tr Sigma, tr Sigma^2, tr Sigma^3) of the columns of X, with the mean
// column as the attribute "mean"; tr Sigma^3 is computed only when
// cubic >= 1 (NaN otherwise). Too few columns give NaN for the traces that
// need more.
Rcpp::NumericVector one_sample_traces(const arma::mat& X, int cubic) {
  const Sample s(X, true, cubic >= 1 ? Use::kCubic : Use::kQuadratic);
  Rcpp::NumericVector out = {s.t1, s.t2, s.t3};
  out.names() = Rcpp::CharacterVector({"tr", "tr2", "tr3"});
  out.attr("mean") = s.mean();
  return out;
}

// The traces of two independent samples X (Sigma1) and Y (Sigma2): those of
// each sample (tr(Sigma^3) when cubic >= 1), tr(Sigma1 Sigma2), and, when
// cubic >= 2, tr(Sigma1^2 Sigma2) and tr(Sigma1 Sigma2^2); the mean columns
// as the attributes "mean_x" and "mean_y".
Rcpp::NumericVector two_sample_traces(const arma::mat& X, const arma::mat& Y, int cubic) {
  const uword n1 = X.n_cols;
  const uword n2 = Y.n_cols;
  const bool pairs = n1 >= 2 && n2 >= 2;
  if (pairs && X.n_rows != Y.n_rows) throw_length_mismatch();
  const Use use = cubic >= 1 ? Use::kCubic : Use::kQuadratic;
  Sample a(X, true, use);
  Sample b(Y, false, use);
  CrossTraces t;
  if (pairs) {
    t = cross_traces(a, b, X.n_rows, true, cubic >= 2 && n1 >= 4, cubic >= 2 && n2 >= 4);
  }
  Rcpp::NumericVector out = {a.t1, a.t2, a.t3, b.t1, b.t2, b.t3, t.t11, t.t21, t.t12};
  out.names() = Rcpp::CharacterVector(
      {"tr_x", "tr_x2", "tr_x3", "tr_y", "tr_y2", "tr_y3", "tr_xy", "tr_x2y", "tr_xy2"});
  out.attr("mean_x") = a.mean();
  out.attr("mean_y") = b.mean();
  return out;
}

}  // namespace hypothesis
}  // namespace tavo
