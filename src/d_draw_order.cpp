// The column draw's ordering of given keys, so that tests can compare it with
// std::sort on many key vectors without going through R's random stream.
#include "column_draw.h"

// 1-based indices of the first k packets of `keys` (in index order) as the
// draw sorts them.
// [[Rcpp::export]]
Rcpp::IntegerVector draw_order_cpp(Rcpp::IntegerVector keys, int k) {
  const arma::uword n = keys.size();
  if (k < 0) Rcpp::stop("`k` must not be negative");
  std::vector<arma::uword> first(k);
  tavo::ColumnDraw draw;
  arma::uword next = 0;
  draw.first_k(n, k, first.data(), [&keys, &next] { return keys[next++]; });
  Rcpp::IntegerVector out(k);
  for (int j = 0; j < k; ++j) out[j] = static_cast<int>(first[j]) + 1;
  return out;
}
