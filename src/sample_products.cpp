#include "sample_products.h"

#include <algorithm>
#include <cmath>

#include "blas.h"
#include "centred_gram.h"
#include "estimators.h"
#include "lanes.h"
#include "tuple_counts.h"

namespace tavo {
namespace traces {

using namespace gram;
using closed_form::Bordered;

SampleProducts::SampleProducts(const arma::mat& X, Use use, Route route)
    : X_(&X), n_(X.n_cols), d_(X.n_rows) {
  const uword n = n_;
  const uword d = d_;
  const bool traces = use == Use::kSquares || use == Use::kCubes;
  const bool cubes = use == Use::kCubes && n >= 6;
  const bool small = route == Route::kSmall;
  if ((use == Use::kColumns && !small) || n < 4 || d == 0) {
    if (traces) {
      tr1 = closed_form::A1_i(X);
      if (n >= 4) tr2 = 0.0;
      if (cubes) tr3 = 0.0;
    }
    return;
  }
  // The closed forms' choice: C1_i_eq's when tr(Sigma^3) is needed (it
  // implies A3_i's), A3_i's otherwise.
  if (!small && (cubes ? closed_form::c1_square(d, n) : closed_form::pairs_square(d, n))) {
    // One pass writes the columns less the plain mean, their sum and their
    // norms, which give tr(Sigma) as A1_i's own pass does.
    arma::vec q(n);
    columns_.reset(new Bordered(X, false, q.memptr()));
    gram_.reset(new Scratch(n, n));
    gram_upper_into(columns_->body, true, gram_->m);
    if (!traces) return;
    double norms = 0.0;
    for (uword i = 0; i < n; ++i) norms += q[i];
    tr1 = closed_form::distance_total(n, norms, columns_->sum, d) / falling_factorial(n, 2);
    square_traces(cubes);
    return;
  }
  small_.reset(new closed_form::SmallForms(X));
  if (!traces) return;
  const Bordered& Y = small_->Y;
  tr1 = closed_form::A1_i(X);
  tr2 = closed_form::disjoint_pairs_small(Y.body, Y.sum, small_->M.m) / falling_factorial(n, 4);
  if (cubes) {
    M2_.reset(new Scratch(d, d));
    if (closed_form::cube_sum_in_budget(d, n)) {
      tr3 = closed_form::c1_small(Y.body, small_->M.m, M2_->m) / (8.0 * falling_factorial(n, 6));
    } else {
      mirror_upper(small_->M.m);
      gram_upper_into(small_->M.m, false, M2_->m);  // MM' = M^2
      tr3 = closed_form::c1_large_sample(Y.body, small_->M.m, M2_->m, weighted_outer()) /
            (8.0 * falling_factorial(n, 6));
      large_sample_ = true;
    }
    mirrored_ = true;  // c1_small() mirrors M
  }
}

// The columns of a given Gram matrix are centred exactly: their sum is 0,
// and tr(Sigma) is sum_i K_ii / (n - 1), A1_i's form with v = 0.
SampleProducts::SampleProducts(const GivenGram& given, Use use)
    : X_(nullptr), given_(new GivenGram(given)), n_(given.n), d_(given.d) {
  const uword n = n_;
  const bool traces = use == Use::kSquares || use == Use::kCubes;
  const bool cubes = use == Use::kCubes && n >= 6;
  gram_.reset(new Scratch(n, n));
  const double* block = given.pooled + given.offset * given.N + given.offset;
  for (uword j = 0; j < n; ++j) {
    std::copy(block + j * given.N, block + j * given.N + n, gram_->m.colptr(j));
  }
  double norms = 0.0;
  for (uword i = 0; i < n; ++i) norms += gram_->m(i, i);
  tr1 = n < 2      ? closed_form::kUndefined
        : d_ == 0 ? 0.0
                  : static_cast<double>(n) * norms / falling_factorial(n, 2);
  if (!traces || n < 4) return;
  if (d_ == 0) {
    tr2 = 0.0;
    if (cubes) tr3 = 0.0;
    return;
  }
  square_traces(cubes);
}

// Products of exactly centred columns: v = 0, so A1_i is t / (n - 1), A2_i_eq
// the d x d form without its terms in v, and tr(Sigma^3) the large-sample
// form with sum_i q_i h_i = <Q, M>.
SampleProducts::SampleProducts(const GivenProducts& given, Use use)
    : X_(nullptr), products_(new GivenProducts(given)), zero_sum_(given.d, arma::fill::zeros),
      n_(given.n), d_(given.d) {
  const uword n = n_;
  const uword d = d_;
  const bool traces = use == Use::kSquares || use == Use::kCubes;
  const bool cubes = use == Use::kCubes && n >= 6;
  given_M_ = arma::mat(const_cast<double*>(given.M), d, d, false, true);
  if (given.Q != nullptr) given_Q_ = arma::mat(const_cast<double*>(given.Q), d, d, false, true);
  mirrored_ = true;
  const double nd = static_cast<double>(n);
  tr1 = n < 2 ? closed_form::kUndefined : d == 0 ? 0.0 : given.t / (nd - 1.0);
  if (!traces || n < 4) return;
  if (d == 0) {
    tr2 = 0.0;
    if (cubes) tr3 = 0.0;
    return;
  }
  const double mm = symmetric_inner(given_M_, given_M_);
  tr2 = closed_form::disjoint_pairs_from_sums(n, mm, given.qq, 0.0, 0.0, given.t, 0.0) /
        falling_factorial(n, 4);
  if (!cubes) return;
  if (given.Q == nullptr) Rcpp::stop("internal: tr(Sigma^3) of given products needs Q");
  closed_form::C1Terms terms;
  terms.tau = given.t;
  terms.trace_m3 = symmetric_inner(m_squared(), given_M_);
  terms.q3 = given.q3;
  terms.cubes = given.q3;
  terms.qh = symmetric_inner(given_Q_, given_M_);
  terms.qq = given.qq;
  terms.ww = sum_over(d, [&given](uword a) { return given.w[a] * given.w[a]; });
  terms.mm = mm;
  tr3 = closed_form::c1_from_terms(n, terms) / (8.0 * falling_factorial(n, 6));
  large_sample_ = true;
}

// tr(Sigma^2), and tr(Sigma^3) when `cubes`, from the Gram matrix: U^2 and
// the sums of U's entries for the cubes (U-centring K in place), or the
// squares of U's entries formed as they are summed.
void SampleProducts::square_traces(bool cubes) {
  const uword n = n_;
  if (cubes) {
    spare_.reset(new Scratch(n, n));
    const UpperMoments sums = closed_form::u_cube_sums(gram_->m, spare_->m);
    u_ = true;
    tr2 = closed_form::disjoint_pairs(n, sums.squares) / falling_factorial(n, 4);
    tr3 = closed_form::c1_total(n, sums) / (8.0 * falling_factorial(n, 6));
  } else {
    const double squares = closed_form::u_squares(gram_->m);
    tr2 = closed_form::disjoint_pairs(n, squares) / falling_factorial(n, 4);
  }
}

arma::vec SampleProducts::mean() const {
  if (given_) return given_->mean;
  if (products_) return products_->mean;
  if (bordered() != nullptr) return bordered()->column_mean();
  const MeanColumn two_pass = two_pass_mean(*X_);
  return two_pass.plain + two_pass.residual;
}

const Bordered& SampleProducts::columns() {
  if (given_ || products_) Rcpp::stop("internal: a sample with given products has no columns");
  if (bordered() == nullptr) columns_.reset(new Bordered(*X_, false, nullptr));
  return *bordered();
}

const arma::mat& SampleProducts::u_centred() {
  if (!u_) u_centre(gram_->m, false);
  u_ = true;
  return gram_->m;
}

arma::mat& SampleProducts::spare() {
  if (!spare_) spare_.reset(new Scratch(n_, n_));
  return spare_->m;
}

const arma::mat& SampleProducts::m_full() {
  if (products_) return given_M_;
  if (!mirrored_) mirror_upper(small_->M.m);
  mirrored_ = true;
  return small_->M.m;
}

const double* SampleProducts::column_sum() {
  if (products_) return zero_sum_.memptr();
  return columns().sum;
}

double SampleProducts::column_square_sum() {
  if (products_) return products_->t;
  const arma::mat& Y = columns().body;
  arma::vec q(n_);
  column_norms(Y, q.memptr());
  return sum_over(n_, [&q](uword i) { return q[i]; });
}

const arma::mat& SampleProducts::m_squared() {
  if (!M2_) {
    M2_.reset(new Scratch(d_, d_));
    gram_upper_into(m_full(), false, M2_->m);  // MM' = M^2, as u_centred_cube_sums() forms U^2
  }
  return M2_->m;
}

// (YY' - vv'/n) / (n - 1) for any shift of the columns, from M = YY' where a
// small sample has it.
const arma::mat& SampleProducts::covariance() {
  if (covariance_) return covariance_->m;
  covariance_.reset(new Scratch(d_, d_));
  arma::mat& S = covariance_->m;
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
  return S;
}

const arma::mat& SampleProducts::weighted_outer() {
  if (products_) {
    if (given_Q_.n_elem == 0 && d_ > 0) Rcpp::stop("internal: given products without Q");
    return given_Q_;
  }
  if (Q_) return Q_->m;
  const arma::mat& Y = columns().body;
  Scratch Z(d_, n_);
  for (uword i = 0; i < n_; ++i) {
    const double* y = Y.colptr(i);
    double* z = Z.m.colptr(i);
    const double root = std::sqrt(lanes::squares(y, d_));
    lanes::each(d_, [=](auto t, uword a) {
      using W = decltype(t);
      W::store(z + a, root * W::load(y + a));
    });
  }
  Q_.reset(new Scratch(d_, d_));
  gram_upper_into(Z.m, false, Q_->m);
  return Q_->m;
}

namespace {

// sum_{i != j} U_ij (Y1' S2 Y1)_ij, U the U-centred Gram matrix of the first
// sample and S2 the unbiased covariance matrix of the second, for a small
// first sample (exactly centred Y1, K = Y1'Y1 with zero row sums,
// M1 = Y1 Y1', q_i = K_ii, Q1 = sum_i q_i Y1_i Y1_i', tau = sum_i q_i):
//   tr(M1^2 S2) - n1/(n1 - 2) tr(Q1 S2) + tau tr(M1 S2)/((n1 - 1)(n1 - 2)),
// which costs O(d^2) once the first sample has M1^2 and Q1 (n d^2 / 2 each,
// for all its pairs) and the second S2, instead of the n x n form's
// O(n^2 d + n^2 n2).
double cross_square_numerator_small(SampleProducts& first, SampleProducts& second) {
  const uword n = first.n();
  const double nd = static_cast<double>(n);
  // <A, S> for the second sample's covariance matrix S: given products are
  // exactly centred, S = M / (n - 1), and no copy of it is made.
  const double divisor = second.has_columns() ? 1.0 : static_cast<double>(second.n()) - 1.0;
  const arma::mat& S = second.has_columns() ? second.covariance() : second.m();
  const double tau = first.column_square_sum();
  return symmetric_inner(first.m_squared(), S) / divisor -
         nd / (nd - 2.0) * symmetric_inner(first.weighted_outer(), S) / divisor +
         tau * symmetric_inner(first.m(), S) / divisor / ((nd - 1.0) * (nd - 2.0));
}

}  // namespace

// Given Gram matrices hold the block C of the two samples; it is bordered by
// its column sums (first row), row sums (last column) and total, as the
// cross-Gram matrix of bordered columns is, and doubly centred alike.
const double* SamplePair::centred_block() {
  if (C_) return C_->m.colptr(0) + 1;
  const uword n1 = a_.n();
  const uword n2 = b_.n();
  C_.reset(new Scratch(n1 + 1, n2 + 1));
  arma::mat& C = C_->m;
  const GivenGram* ga = a_.given();
  const GivenGram* gb = b_.given();
  if (ga != nullptr && gb != nullptr) {
    const double* block = ga->pooled + gb->offset * ga->N + ga->offset;
    double* rows = C.colptr(n2);
    std::fill(rows, rows + n1 + 1, 0.0);
    for (uword j = 0; j < n2; ++j) {
      const double* from = block + j * ga->N;
      double* c = C.colptr(j);
      std::copy(from, from + n1, c + 1);
      c[0] = sum_over(n1, [from](uword i) { return from[i]; });
      lanes::add_to(rows + 1, from, n1);
    }
    rows[0] = sum_over(n1, [rows](uword i) { return rows[i + 1]; });
  } else {
    closed_form::cross_gram(a_.columns(), b_.columns(), C);
  }
  squares_ = closed_form::double_centred_squares(C, true);
  return C.colptr(0) + 1;
}

// Two small samples give it from their d x d products, the cross-Gram matrix
// otherwise.
double SamplePair::cross_trace() {
  const uword n1 = a_.n();
  const uword n2 = b_.n();
  const double divisor = (static_cast<double>(n1) - 1.0) * (static_cast<double>(n2) - 1.0);
  if (a_.small() && b_.small()) {
    return closed_form::centred_inner(a_.m(), a_.column_sum(), n1, b_.m(), b_.column_sum(),
                                      n2) / divisor;
  }
  centred_block();
  return squares_ / divisor;
}

// The n x n form when the first sample is square,
//   sum_{i != j} U_ij (CC')_ij / ((n2 - 1) n1 (n1 - 3)),
// exactly translation invariant in both samples; the d x d form otherwise.
double SamplePair::cross_square_trace(bool a_first) {
  SampleProducts& first = a_first ? a_ : b_;
  SampleProducts& second = a_first ? b_ : a_;
  const double n1 = static_cast<double>(first.n());
  const double n2 = static_cast<double>(second.n());
  if (!first.square()) return cross_square_numerator_small(first, second) / (n1 * (n1 - 3.0));
  const double* C = centred_block();
  arma::mat& H = first.spare();
  // C C' (the first sample's rows of C), or C'C as the rows' product of C'
  // (the same terms in the same order, and faster from a reference BLAS).
  if (a_first) {
    gram_upper_into(C, a_.n(), b_.n(), block_stride(), false, H);
  } else {
    const arma::mat Ct = C_->m(arma::span(1, a_.n()), arma::span(0, b_.n() - 1)).t();
    gram_upper_into(Ct, false, H);
  }
  return 2.0 * upper_products(first.u_centred(), H) / ((n2 - 1.0) * n1 * (n1 - 3.0));
}

Samples::Samples(const std::vector<arma::mat>& data, const std::vector<Use>& uses,
                 const std::vector<Route>& routes)
    : d_(data.empty() ? 0 : data[0].n_rows), pairs_(data.size() * data.size()) {
  samples_.reserve(data.size());
  for (size_t k = 0; k < data.size(); ++k) {
    samples_.emplace_back(new SampleProducts(data[k], uses[k], routes[k]));
  }
}

Samples::Samples(const std::vector<GivenGram>& given, const std::vector<Use>& uses)
    : d_(given.empty() ? 0 : given[0].d), pairs_(given.size() * given.size()) {
  samples_.reserve(given.size());
  for (size_t k = 0; k < given.size(); ++k) {
    samples_.emplace_back(new SampleProducts(given[k], uses[k]));
  }
}

Samples::Samples(const std::vector<GivenProducts>& given, const std::vector<Use>& uses)
    : d_(given.empty() ? 0 : given[0].d), pairs_(given.size() * given.size()) {
  samples_.reserve(given.size());
  for (size_t k = 0; k < given.size(); ++k) {
    samples_.emplace_back(new SampleProducts(given[k], uses[k]));
  }
}

SamplePair& Samples::pair(uword k, uword l) {
  std::unique_ptr<SamplePair>& p = pairs_[k * samples_.size() + l];
  if (!p) p.reset(new SamplePair(*samples_[k], *samples_[l]));
  return *p;
}

}  // namespace traces
}  // namespace tavo
