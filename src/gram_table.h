// Tables of inner products of raw columns, <X_i, X_j>, under the package's
// inner-product convention. Each entry is the very double that dot() returns
// for the pair, in either argument order, so a loop that reads the table
// instead of recomputing gives identical results on NaN-free data.
#ifndef TAVO_GRAM_TABLE_H
#define TAVO_GRAM_TABLE_H

#include "inner_product.h"
#include "fast_path.h"
#include <vector>

namespace tavo {

// Rows of inner products <X_row, X_k>, X_row first, computed on demand. The
// column pointers are gathered once, not for every row.
class GramRows {
 public:
  explicit GramRows(const arma::mat& X) : X_(X), cols_(X.n_cols) {
    for (arma::uword k = 0; k < X.n_cols; ++k) cols_[k] = X.colptr(k);
  }

  // out[k - from] = <X_row, X_k> for k = from .. n-1.
  void operator()(arma::uword row, arma::uword from, double* out,
                  InterruptPoll& poll) const {
    const arma::uword n = X_.n_cols;
    if (from >= n) return;
    const arma::uword m = n - from;
    dot_many(X_.colptr(row), cols_.data() + from, m, X_.n_rows, out);
    poll.add(static_cast<double>(m) * (static_cast<double>(X_.n_rows) + 4.0));
  }

 private:
  const arma::mat& X_;
  std::vector<const double*> cols_;
};

// The full symmetric n x n table; column i holds <X_i, X_k> for every k.
inline arma::mat gram_table(const arma::mat& X, InterruptPoll& poll) {
  const arma::uword n = X.n_cols;
  const GramRows gram_row(X);
  arma::mat G(n, n);
  for (arma::uword i = 0; i < n; ++i) {
    double* gi = G.colptr(i);
    gram_row(i, i, gi + i, poll);
    for (arma::uword k = i + 1; k < n; ++k) G(i, k) = gi[k];
  }
  return G;
}

}  // namespace tavo

#endif
