// The traces behind the hypothesis tests, read off the samples' products
// (sample_products.h), and the closed form of the cross trace
// tr(Sigma1^2 Sigma2).
//
// A test of K samples with weight matrix W needs, per sample k, tr(Sigma_k),
// tr(Sigma_k^2) and tr(Sigma_k^3); per pair, tr(Sigma_k Sigma_l) and
// tr(Sigma_k^2 Sigma_l); and, for K >= 3, the triangle term (triangles.h).
// W says which: a sample's own traces where W_kk != 0, a pair's where
// W_kl != 0. One sample is K = 1 with W = 1; two samples K = 2. Each sample
// takes the closed forms' route for its own shape, except that three or
// more samples that all suit the d x d forms take them together where that
// costs less (routes_of()).
//
// Each sample is brought to unit scale by its own power of two
// (unit_scale.h), and its traces are returned at that scale: with e_k its
// exponent, tr1, tr2 and tr3 of sample k are those of the data times
// 2^(-2 e_k), 2^(-4 e_k), 2^(-6 e_k), tr11[k, l] times 2^(-2 e_k - 2 e_l),
// tr21[k, l] times 2^(-4 e_k - 2 e_l), the means times 2^(-e_k), and the
// triangle term (which mixes three samples) times 2^(-6E), E the largest
// e_k. So every trace is a double whatever the data's scale, and the caller
// brings them to one scale.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "closed_forms.h"
#include "conversion.h"
#include "estimators.h"
#include "messages.h"
#include "row_sets.h"
#include "sample_products.h"
#include "scratch.h"
#include "triangles.h"
#include "unit_scale.h"

namespace tavo {
namespace traces {
namespace {

using closed_form::kUndefined;

// The samples as matrices of doubles: a view of a double matrix, a copy of
// any other storage (with the checks and errors of Rcpp's conversion).
std::vector<arma::mat> sample_matrices(const Rcpp::List& samples) {
  std::vector<arma::mat> out;
  out.reserve(samples.size());
  for (R_xlen_t k = 0; k < samples.size(); ++k) {
    SEXP x = VECTOR_ELT(samples, k);
    if (TYPEOF(x) != REALSXP) {
      out.push_back(copy_as_double_matrix(x));
      continue;
    }
    SEXP dims = Rf_getAttrib(x, R_DimSymbol);
    if (Rf_isNull(dims) || Rf_length(dims) != 2) throw Rcpp::not_a_matrix();
    out.emplace_back(REAL(x), INTEGER(dims)[0], INTEGER(dims)[1], false, true);
  }
  return out;
}

}  // namespace

// tr(Sigma_X^2 Sigma_Y) from samples X (n1 >= 4 columns) and Y (n2 >= 2).
// Too few columns give 0/0 whatever the row counts; differing row counts are
// otherwise the package's size-mismatch error; non-finite data give NaN.
double A21_ir(const arma::mat& X, const arma::mat& Y) {
  if (X.n_cols < 4 || Y.n_cols < 2) return kUndefined;
  if (X.n_rows != Y.n_rows) throw_length_mismatch();
  const UnitScale x(X), y(Y);
  SampleProducts a(x.data(), Use::kGram);
  SampleProducts b(y.data(), Use::kColumns);
  const double value =
      X.n_rows == 0 ? 0.0
                    : scale_back(SamplePair(a, b).cross_square_trace(true),
                                 4 * x.exponent() + 2 * y.exponent());
  // A non-finite entry makes the plain mean of its row non-finite, so the
  // entries need a scan of their own only when a mean is not finite.
  if (!(a.mean_is_finite() && b.mean_is_finite()) && !(X.is_finite() && Y.is_finite())) {
    return kUndefined;
  }
  return value;
}

namespace {

// W is symmetric: its upper triangle is read. NaN counts as nonzero.
double weight(const arma::mat& W, uword k, uword l) { return W(std::min(k, l), std::max(k, l)); }

void check_weights(const arma::mat& W, uword K) {
  if (W.n_rows != K || W.n_cols != K) {
    Rcpp::stop("sample_traces needs a %d x %d weight matrix, one row and one column per "
               "sample, not %d x %d", static_cast<int>(K), static_cast<int>(K),
               static_cast<int>(W.n_rows), static_cast<int>(W.n_cols));
  }
}

// What W and the degree ask of each sample.
std::vector<Use> sample_uses(const arma::mat& W, Degree degree) {
  std::vector<Use> uses(W.n_rows);
  for (uword k = 0; k < W.n_rows; ++k) {
    uses[k] = weight(W, k, k) == 0.0      ? Use::kColumns
              : degree != Degree::kSquares ? Use::kCubes
                                           : Use::kSquares;
  }
  return uses;
}

// Multiply-adds of the products of the traces of a test's samples held as
// data, by route, for routes_of() below.
class RouteCosts {
 public:
  RouteCosts(uword d, const std::vector<arma::mat>& data, const std::vector<Use>& uses,
             const arma::mat& W, Degree degree)
      : d_(static_cast<double>(d)), K_(data.size()), uses_(uses), W_(W),
        cross_cubes_(degree == Degree::kCrossCubes) {
    for (const arma::mat& x : data) n_.push_back(x.n_cols);
  }

  // Whether sample k suits the d x d forms whatever its own shape asks.
  bool can_be_small(uword k) const { return n_[k] > gram::kFewColumns && d_ <= nd(k); }

  // The cost with each sample on the closed forms' route (`small` false) or
  // every sample on the d x d forms.
  double total(bool small) const {
    double cost = 0.0;
    std::vector<bool> on_small(K_);
    for (uword k = 0; k < K_; ++k) {
      on_small[k] = small || closed_form_small(k);
      cost += own(k, on_small[k]);
    }
    std::vector<bool> weighted(K_, false);  // first sample of a tr(Sigma_k^2 Sigma_l)
    for (uword k = 0; k < K_; ++k) {
      for (uword l = k + 1; l < K_; ++l) {
        if (weight(W_, k, l) == 0.0) continue;
        const bool both = on_small[k] && on_small[l];
        if (!both) cost += nd(k) * nd(l) * d_;  // their cross-Gram block
        for (const uword first : {k, l}) {
          const uword second = first == k ? l : k;
          if (!cross_cube(first)) continue;
          if (on_small[first]) {
            weighted[first] = true;
          } else {
            cost += nd(first) * nd(first) * nd(second) / 2.0;
          }
        }
      }
    }
    for (uword k = 0; k < K_; ++k) {
      if (weighted[k]) cost += d_ * d_ * nd(k) / 2.0;
    }
    if (cross_cubes_) {
      bool all_small_triangle = false;
      for (uword k = 0; k < K_; ++k) {
        for (uword l = k + 1; l < K_; ++l) {
          for (uword m = l + 1; m < K_; ++m) {
            if (weight(W_, k, l) * weight(W_, l, m) * weight(W_, k, m) == 0.0) continue;
            if (on_small[k] && on_small[l] && on_small[m]) {
              all_small_triangle = true;
            } else {
              cost += nd(k) * nd(l) * nd(m);
            }
          }
        }
      }
      // One product of the sum of the small samples' M (triangles.h), or
      // one per pair where the weights do not factorise.
      if (all_small_triangle) cost += d_ * d_ * d_ * (factorises(W_) ? 0.5 : static_cast<double>(K_));
    }
    return cost;
  }

 private:
  const double d_;
  const uword K_;
  std::vector<uword> n_;
  const std::vector<Use>& uses_;
  const arma::mat& W_;
  const bool cross_cubes_;

  double nd(uword k) const { return static_cast<double>(n_[k]); }
  bool own_traces(uword k) const { return uses_[k] == Use::kSquares || uses_[k] == Use::kCubes; }
  bool cubes(uword k) const { return uses_[k] == Use::kCubes && n_[k] >= 6; }
  bool cross_cube(uword k) const {
    return cross_cubes_ && weight(W_, k, k) != 0.0 && n_[k] >= 4;
  }
  bool closed_form_small(uword k) const {
    if (!own_traces(k) || n_[k] < 4) return false;
    const uword d = static_cast<uword>(d_);
    return !(cubes(k) ? closed_form::c1_square(d, n_[k]) : closed_form::pairs_square(d, n_[k]));
  }
  // A sample's own products: its Gram matrix (and U^2 for tr(Sigma^3)), or
  // M = YY' (and Y'Y and M^2).
  double own(uword k, bool small) const {
    const double n = nd(k);
    if (!own_traces(k)) return small ? d_ * d_ * n / 2.0 : 0.0;
    if (small) {
      // The C1 sum's off-diagonal cubes from the n x n Gram matrix, or Q
      // beyond their budget.
      const double cube_sum = closed_form::cube_sum_in_budget(static_cast<uword>(d_), n_[k])
                                  ? n * n * d_ / 2.0
                                  : d_ * d_ * n / 2.0;
      return d_ * d_ * n / 2.0 + (cubes(k) ? cube_sum + d_ * d_ * d_ / 2.0 : 0.0);
    }
    return n * n * d_ / 2.0 + (cubes(k) ? n * n * n / 2.0 : 0.0);
  }
};

// The routes of a test's samples held as data: the closed forms' choice for
// each sample, except that a test of three or more samples takes the d x d
// forms for all of them when every sample suits them and that costs less:
// its pairs and triangles then cost O(d^2) and O(d^3) instead of the
// n_k n_l d of the samples' cross-Gram blocks, which dominate from three
// samples on. With one or two samples the closed forms' own choice stands,
// so that their traces are the estimators' doubles.
std::vector<Route> routes_of(const std::vector<arma::mat>& data, const std::vector<Use>& uses,
                             const arma::mat& W, Degree degree) {
  const uword K = data.size();
  std::vector<Route> routes(K, Route::kClosedForm);
  if (K < 3 || data[0].n_rows == 0) return routes;
  const RouteCosts costs(data[0].n_rows, data, uses, W, degree);
  for (uword k = 0; k < K; ++k) {
    if (!costs.can_be_small(k)) return routes;
  }
  if (costs.total(true) < costs.total(false)) std::fill(routes.begin(), routes.end(), Route::kSmall);
  return routes;
}

// The traces of `samples` that W and the degree ask for, with the samples'
// scale exponents, as the routines return them. `own_trace(k)` gives
// tr(Sigma_k) of a sample formed for its columns alone.
template <typename OwnTrace>
Rcpp::List read_traces(Samples& samples, const arma::mat& W, Degree degree,
                       const std::vector<Use>& uses, const std::vector<int>& exponents,
                       OwnTrace own_trace) {
  const uword K = samples.size();
  const uword d = samples.d();
  const bool cross_cubes = degree == Degree::kCrossCubes;
  const auto w = [&W](uword k, uword l) { return weight(W, k, l); };
  Rcpp::NumericVector tr1(K), tr2(K), tr3(K);
  Rcpp::LogicalVector large_sample(K);
  Rcpp::NumericMatrix tr11(K, K), tr21(K, K), means(d, K);
  std::fill(tr11.begin(), tr11.end(), kUndefined);
  std::fill(tr21.begin(), tr21.end(), kUndefined);
  for (uword k = 0; k < K; ++k) {
    SampleProducts& s = samples.sample(k);
    tr1[k] = uses[k] == Use::kColumns ? own_trace(k) : s.tr1;
    tr2[k] = s.tr2;
    tr3[k] = s.tr3;
    large_sample[k] = s.large_sample();
  }
  const auto n = [&samples](uword k) { return samples.sample(k).n(); };
  for (uword k = 0; k < K; ++k) {
    for (uword l = k + 1; l < K; ++l) {
      if (w(k, l) == 0.0 || n(k) < 2 || n(l) < 2) continue;
      if (d == 0) {
        tr11(k, l) = tr11(l, k) = 0.0;
        if (cross_cubes && w(k, k) != 0.0 && n(k) >= 4) tr21(k, l) = 0.0;
        if (cross_cubes && w(l, l) != 0.0 && n(l) >= 4) tr21(l, k) = 0.0;
        continue;
      }
      SamplePair& pair = samples.pair(k, l);
      tr11(k, l) = tr11(l, k) = pair.cross_trace();
      if (cross_cubes && w(k, k) != 0.0 && n(k) >= 4) tr21(k, l) = pair.cross_square_trace(true);
      if (cross_cubes && w(l, l) != 0.0 && n(l) >= 4) tr21(l, k) = pair.cross_square_trace(false);
    }
  }
  const double triangle = cross_cubes ? triangle_term(samples, W, exponents) : kUndefined;
  for (uword k = 0; k < K; ++k) {
    const arma::vec m = samples.sample(k).mean();
    std::copy(m.begin(), m.end(), means.begin() + k * d);
  }
  return Rcpp::List::create(Rcpp::Named("tr1") = tr1, Rcpp::Named("tr2") = tr2,
                            Rcpp::Named("tr3") = tr3, Rcpp::Named("tr11") = tr11,
                            Rcpp::Named("tr21") = tr21, Rcpp::Named("triangle") = triangle,
                            Rcpp::Named("means") = means,
                            Rcpp::Named("exponents") = Rcpp::wrap(exponents),
                            Rcpp::Named("large_sample") = large_sample);
}

}  // namespace

Rcpp::List sample_traces(const Rcpp::List& samples, const arma::mat& W, Degree degree) {
  const uword K = samples.size();
  if (K == 0) {
    Rcpp::stop("sample_traces needs a list of at least one sample matrix, not an empty list");
  }
  const std::vector<arma::mat> data = sample_matrices(samples);
  check_weights(W, K);
  const uword d = data[0].n_rows;
  for (const arma::mat& x : data) {
    if (x.n_rows != d) throw_length_mismatch();
  }
  std::vector<std::unique_ptr<UnitScale>> units;
  std::vector<arma::mat> scaled;
  std::vector<int> exponents;
  scaled.reserve(data.size());  // Samples keeps references to its elements
  for (const arma::mat& x : data) {
    units.emplace_back(new UnitScale(x));
    const arma::mat& u = units.back()->data();
    scaled.emplace_back(const_cast<double*>(u.memptr()), u.n_rows, u.n_cols, false, true);
    exponents.push_back(units.back()->exponent());
  }
  const std::vector<Use> uses = sample_uses(W, degree);
  Samples products(scaled, uses, routes_of(scaled, uses, W, degree));
  return read_traces(products, W, degree, uses, exponents,
                     [&scaled](uword k) { return closed_form::A1_i(scaled[k]); });
}

Rcpp::List gram_traces(const arma::mat& gram, const arma::mat& sizes,
                       const arma::mat& means, const arma::mat& W, Degree degree, int exponent) {
  const uword K = sizes.n_elem;
  if (K == 0) Rcpp::stop("gram_traces needs at least one sample, not none");
  uword N = 0;
  for (const double n : sizes) {
    if (!(n >= 0.0 && n <= 2147483647.0 && n == std::floor(n))) {
      Rcpp::stop("gram_traces needs whole sample sizes of 0 or more");
    }
    N += static_cast<uword>(n);
  }
  if (gram.n_rows != N || gram.n_cols != N) {
    Rcpp::stop("gram_traces needs a %d x %d Gram matrix, one row and one column per column of "
               "the samples, not %d x %d", static_cast<int>(N), static_cast<int>(N),
               static_cast<int>(gram.n_rows), static_cast<int>(gram.n_cols));
  }
  if (means.n_cols != K) {
    Rcpp::stop("gram_traces needs one mean column per sample (%d), not %d",
               static_cast<int>(K), static_cast<int>(means.n_cols));
  }
  check_weights(W, K);
  std::vector<GivenGram> given;
  uword offset = 0;
  for (uword k = 0; k < K; ++k) {
    const uword n = static_cast<uword>(sizes[k]);
    given.push_back(GivenGram{gram.memptr(), N, offset, n, means.n_rows, means.col(k)});
    offset += n;
  }
  const std::vector<Use> uses = sample_uses(W, degree);
  Samples products(given, uses);
  const std::vector<int> exponents(K, exponent);
  return read_traces(products, W, degree, uses, exponents,
                     [&products](uword k) { return products.sample(k).tr1; });
}

Rcpp::List products_traces(const Rcpp::List& products, const arma::mat& W, Degree degree,
                           int exponent) {
  const uword K = products.size();
  if (K == 0) Rcpp::stop("products_traces needs at least one sample, not none");
  check_weights(W, K);
  const bool cubes = degree != Degree::kSquares;
  std::vector<GivenProducts> given;
  uword d = 0;
  for (uword k = 0; k < K; ++k) {
    const Rcpp::List g(VECTOR_ELT(products, k));
    const double n = Rcpp::as<double>(g["n"]);
    const Rcpp::NumericMatrix M = g["M"];
    const Rcpp::NumericVector w = g["w"], mean = g["mean"];
    if (k == 0) d = M.nrow();
    const Rcpp::NumericMatrix Q = g["Q"];
    const bool with_cubes = Q.nrow() == static_cast<int>(d) && Q.ncol() == static_cast<int>(d);
    if (!(n >= 0.0 && n <= 2147483647.0 && n == std::floor(n)) ||
        M.nrow() != static_cast<int>(d) || M.ncol() != static_cast<int>(d) ||
        w.size() != static_cast<R_xlen_t>(d) || mean.size() != static_cast<R_xlen_t>(d) ||
        (cubes && !with_cubes && d > 0)) {
      Rcpp::stop("products_traces needs each sample's products: a whole n, d x d M (and Q for "
                 "the cubic traces), and w and the mean of d values, on the same d rows");
    }
    given.push_back(GivenProducts{static_cast<uword>(n), d, M.begin(),
                                  with_cubes ? Q.begin() : nullptr, Rcpp::as<double>(g["t"]),
                                  Rcpp::as<double>(g["qq"]), Rcpp::as<double>(g["q3"]),
                                  Rcpp::as<arma::vec>(w), Rcpp::as<arma::vec>(mean)});
  }
  const std::vector<Use> uses = sample_uses(W, degree);
  Samples samples(given, uses);
  const std::vector<int> exponents(K, exponent);
  return read_traces(samples, W, degree, uses, exponents,
                     [&samples](uword k) { return samples.sample(k).tr1; });
}

namespace {

// The rows `rows` of X, gathered into the contiguous matrix `out` from Xt,
// the transpose of X, whose columns are X's rows: each row is read in one
// piece rather than an entry per column of X.
void gather_rows(const arma::mat& Xt, const std::vector<uword>& rows, arma::mat& out) {
  const uword m = rows.size();
  const uword n = Xt.n_rows;
  for (uword i = 0; i < m; ++i) {
    const double* from = Xt.colptr(rows[i]);
    double* to = out.memptr() + i;
    for (uword j = 0; j < n; ++j) to[j * m] = from[j];
  }
}

}  // namespace

Rcpp::List collection_traces(const Rcpp::List& samples, const Rcpp::List& rows,
                             const arma::mat& W, Degree degree) {
  const uword K = samples.size();
  if (K == 0) {
    Rcpp::stop("collection_traces needs a list of at least one sample matrix, not an empty list");
  }
  const std::vector<arma::mat> data = sample_matrices(samples);
  check_weights(W, K);
  const uword d = data[0].n_rows;
  for (const arma::mat& x : data) {
    if (x.n_rows != d) throw_length_mismatch();
  }
  const R_xlen_t S = rows.size();
  std::vector<std::vector<uword>> indices;  // 0-based
  indices.reserve(S);
  uword total = 0;
  for (R_xlen_t s = 0; s < S; ++s) {
    indices.push_back(set_rows(VECTOR_ELT(rows, s), s, d, "collection_traces"));
    total += indices.back().size();
  }
  const std::vector<Use> uses = sample_uses(W, degree);
  // Each sample's rows made contiguous once (a copy of the data), so that
  // gathering a set's rows reads each row in one piece.
  std::vector<std::unique_ptr<Scratch>> transposed;
  for (uword k = 0; k < K; ++k) {
    transposed.emplace_back(new Scratch(data[k].n_cols, d));
    transposed.back()->m = data[k].t();
  }
  Rcpp::NumericMatrix tr1(K, S), tr2(K, S), tr3(K, S), means(total, K);
  Rcpp::NumericVector tr11(K * K * S), tr21(K * K * S), triangle(S);
  Rcpp::IntegerMatrix exponents(K, S);
  uword offset = 0;
  for (R_xlen_t s = 0; s < S; ++s) {
    Rcpp::checkUserInterrupt();
    const uword m = indices[s].size();
    // Each sample's rows of the set, contiguous, then as sample_traces.
    std::vector<std::unique_ptr<Scratch>> gathered;
    std::vector<std::unique_ptr<UnitScale>> units;
    std::vector<arma::mat> scaled;
    std::vector<int> e;
    scaled.reserve(K);  // Samples keeps references to its elements
    for (uword k = 0; k < K; ++k) {
      gathered.emplace_back(new Scratch(m, data[k].n_cols));
      gather_rows(transposed[k]->m, indices[s], gathered.back()->m);
      units.emplace_back(new UnitScale(gathered.back()->m));
      const arma::mat& u = units.back()->data();
      scaled.emplace_back(const_cast<double*>(u.memptr()), u.n_rows, u.n_cols, false, true);
      e.push_back(units.back()->exponent());
    }
    Samples products(scaled, uses, routes_of(scaled, uses, W, degree));
    const Rcpp::List r = read_traces(products, W, degree, uses, e,
                                     [&scaled](uword k) { return closed_form::A1_i(scaled[k]); });
    const Rcpp::NumericVector r1 = r["tr1"], r2 = r["tr2"], r3 = r["tr3"];
    const Rcpp::NumericMatrix r11 = r["tr11"], r21 = r["tr21"], rm = r["means"];
    for (uword k = 0; k < K; ++k) {
      tr1(k, s) = r1[k];
      tr2(k, s) = r2[k];
      tr3(k, s) = r3[k];
      exponents(k, s) = e[k];
      std::copy(rm.begin() + k * m, rm.begin() + (k + 1) * m, means.begin() + k * total + offset);
    }
    std::copy(r11.begin(), r11.end(), tr11.begin() + s * K * K);
    std::copy(r21.begin(), r21.end(), tr21.begin() + s * K * K);
    triangle[s] = Rcpp::as<double>(r["triangle"]);
    offset += m;
  }
  const Rcpp::IntegerVector cube = Rcpp::IntegerVector::create(K, K, S);
  tr11.attr("dim") = cube;
  tr21.attr("dim") = Rcpp::clone(cube);
  return Rcpp::List::create(Rcpp::Named("tr1") = tr1, Rcpp::Named("tr2") = tr2,
                            Rcpp::Named("tr3") = tr3, Rcpp::Named("tr11") = tr11,
                            Rcpp::Named("tr21") = tr21, Rcpp::Named("triangle") = triangle,
                            Rcpp::Named("means") = means,
                            Rcpp::Named("exponents") = exponents);
}

}  // namespace traces
}  // namespace tavo
