// Draws of the Gaussian null law of the one-sample covariance statistics.
//
// The statistics of the identity and sphericity tests are functions of
// tr(Sigma)-hat (A1_i) and tr(Sigma^2)-hat (A3_i), which depend on the data
// only through the Gram matrix of the columns, and do not change when every
// column is shifted by the same vector: the U-centring of the closed forms
// removes any common shift exactly. So for Gaussian data with Sigma = I (for
// sphericity, sigma^2 I with sigma = 1, as the statistic is scale-free) and
// any mean, their law is that of the same traces of G = Z'Z for d x n
// standard normal Z: G is Wishart with d degrees of freedom on n dimensions.
// Drawn by the Bartlett decomposition G = T T' (T lower triangular n x n,
// T_jj^2 ~ chi^2_{d - j} for j = 0, ..., n - 1, T_ij ~ N(0, 1) below the
// diagonal) when d >= n: O(n^3) per draw whatever d; from Z itself when
// d < n.
//
// Every deviate comes from R's random stream, in a fixed order, so
// set.seed() reproduces every draw: for each draw, with d >= n, column by
// column of T, the chi-square of the diagonal entry (by inversion of one
// uniform, qchisq(U, d - j)) and then the normal deviates below it, from top
// to bottom; with d < n the d n normal deviates of Z in column-major order.

#include <cmath>

#include "blas.h"
#include "centred_gram.h"
#include "closed_forms.h"
#include "estimators.h"
#include "messages.h"
#include "lanes.h"
#include "resampling.h"
#include "tuple_counts.h"

namespace tavo {
namespace resampling {
namespace {

using gram::uword;

// The upper triangle of a draw of G into G (n x n).
void draw_gram(uword n, uword d, arma::mat& draw, arma::mat& G) {
  double* t = draw.memptr();
  if (d >= n) {
    for (uword j = 0; j < n; ++j) {
      double* col = t + j * n;
      std::fill(col, col + j, 0.0);
      col[j] = std::sqrt(R::qchisq(unif_rand(), static_cast<double>(d - j), 1, 0));
      for (uword i = j + 1; i < n; ++i) col[i] = norm_rand();
    }
    gram::gram_upper_into(draw, false, G);  // T T'
  } else {
    for (uword e = 0; e < d * n; ++e) t[e] = norm_rand();
    gram::gram_upper_into(draw, true, G);  // Z'Z
  }
}

}  // namespace

Rcpp::NumericMatrix wishart_traces(int n, int d, int B) {
  if (n < 4) Rcpp::stop("wishart_traces needs n >= 4 columns, not %d", n);
  if (d < 1) Rcpp::stop("wishart_traces needs d >= 1 rows, not %d", d);
  const uword columns = static_cast<uword>(n);
  const uword rows = static_cast<uword>(d);
  const bool bartlett = rows >= columns;
  const double nd = static_cast<double>(n);
  if (nd * nd > kMaxElements || (!bartlett && nd * d > kMaxElements)) throw_too_large();
  const uword draws = B > 0 ? static_cast<uword>(B) : 0;
  Rcpp::NumericMatrix out(2, draws);
  out.attr("dimnames") = Rcpp::List::create(Rcpp::CharacterVector::create("tr", "tr2"),
                                            R_NilValue);
  if (draws == 0) return out;
  Scratch draw(bartlett ? columns : rows, columns), G(columns, columns);
  const double divisor = falling_factorial(columns, 4);
  Progress progress("simulating", false);
  for (uword b = 0; b < draws; ++b) {
    draw_gram(columns, rows, draw.m, G.m);
    const arma::mat& g = G.m;
    // sum_{i<j} ||X_i - X_j||^2 = n tr(G) - 1'G1, over n(n - 1).
    const double diagonal = gram::sum_over(columns, [&g](uword i) { return g.at(i, i); });
    double off = 0.0;
    for (uword j = 1; j < columns; ++j) off += lanes::sum(j, [c = g.colptr(j)](auto w, uword i, auto* acc) {
      acc[0] += decltype(w)::load(c + i);
    });
    out(0, b) = (nd * diagonal - (diagonal + 2.0 * off)) / (nd * (nd - 1.0));
    out(1, b) = closed_form::disjoint_pairs(columns, closed_form::u_squares(g)) / divisor;
    progress.add(0.5 * nd * nd * (bartlett ? nd : static_cast<double>(d)),
                 static_cast<double>(b + 1) / draws);
  }
  return out;
}

}  // namespace resampling
}  // namespace tavo
