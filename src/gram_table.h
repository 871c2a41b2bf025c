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

// Rows of the table for a loop that reads them one or two at a time: the
// columns of the whole table when the data hold no NaN and it fits the
// budget, else rows computed on demand (little memory, and every inner
// product in the order <X_row, X_k>, so NaN payloads come out as in the
// plain loop).
class GramSource {
 public:
  GramSource(const arma::mat& X, InterruptPoll& poll)
      : rows_(X),
        poll_(poll),
        tabled_(!any_nan(X) &&
                table_fits(static_cast<double>(X.n_cols) * X.n_cols)),
        table_(tabled_ ? gram_table(X, poll) : arma::mat()) {}

  bool tabled() const { return tabled_; }

  // <X_i, X_k> for k = 0 .. n-1: a column of the table, or the row computed
  // into `buffer` (n doubles).
  const double* row(arma::uword i, double* buffer) const {
    if (tabled_) return table_.colptr(i);
    rows_(i, 0, buffer, poll_);
    return buffer;
  }

 private:
  GramRows rows_;
  InterruptPoll& poll_;
  bool tabled_;
  arma::mat table_;
};

}  // namespace tavo

#endif
