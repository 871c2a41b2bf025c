#include "centred_gram.h"

#include <algorithm>

#include "blas.h"

namespace tavo {
namespace gram {

// AA' is summed over blocks of about 512 KB of columns of A, each block's
// product added to the total: a reference BLAS streams all of A from memory
// once per row of the result, a block stays in cache. Needs k >= 1 unless
// the result is empty.
arma::mat gram_upper(const arma::mat& A, bool crossed) {
  const int p = blas_int(crossed ? A.n_cols : A.n_rows);
  const int k = blas_int(crossed ? A.n_rows : A.n_cols);
  const int lda = blas_int(A.n_rows);
  arma::mat C(p, p, arma::fill::zeros);
  if (p == 0) return C;
  if (crossed) {
    syrk_upper(true, p, k, A.memptr(), lda, C.memptr());
    return C;
  }
  const int block = std::max(64, (1 << 16) / p);
  if (k <= block) {
    syrk_upper(false, p, k, A.memptr(), lda, C.memptr());
    return C;
  }
  arma::mat part(p, p, arma::fill::zeros);
  for (int first = 0; first < k; first += block) {
    const int width = std::min(block, k - first);
    syrk_upper(false, p, width, A.colptr(first), lda, part.memptr());
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i <= j; ++i) C(i, j) += part(i, j);
    }
  }
  return C;
}

void subtract_outer(arma::mat& A, const arma::vec& v, double count) {
  for (uword j = 0; j < A.n_cols; ++j) {
    for (uword i = 0; i <= j; ++i) A(i, j) -= v[i] * v[j] / count;
  }
}

void mirror_upper(arma::mat& A) {
  const uword n = A.n_cols;
  for (uword j = 1; j < n; ++j) {
    for (uword i = 0; i < j; ++i) A(j, i) = A(i, j);
  }
}

double symmetric_inner(const arma::mat& A, const arma::mat& B) {
  const double diagonal = sum_over(A.n_cols, [&](uword i) { return A(i, i) * B(i, i); });
  return diagonal + 2.0 * sum_upper(A.n_cols, [&](uword i, uword j) { return A(i, j) * B(i, j); });
}

MeanColumn two_pass_mean(const arma::mat& X) {
  const uword n = X.n_cols;
  const double nd = static_cast<double>(n);
  MeanColumn mean{arma::vec(X.n_rows, arma::fill::zeros), arma::vec(X.n_rows, arma::fill::zeros)};
  for (uword i = 0; i < n; ++i) mean.plain += X.col(i);
  mean.plain /= nd;
  for (uword i = 0; i < n; ++i) mean.residual += X.col(i) - mean.plain;
  mean.residual /= nd;
  return mean;
}

arma::mat centred_copy(const arma::mat& X) {
  const MeanColumn mean = two_pass_mean(X);
  arma::mat Y = X;
  Y.each_col() -= mean.plain;
  Y.each_col() -= mean.residual;
  return Y;
}

arma::mat u_centred_gram(const arma::mat& Y, bool full) {
  const uword n = Y.n_cols;
  arma::mat U = gram_upper(Y, true);
  arma::vec row_sum(n, arma::fill::zeros);
  for (uword j = 1; j < n; ++j) {
    for (uword i = 0; i < j; ++i) {
      row_sum[i] += U(i, j);
      row_sum[j] += U(i, j);
    }
  }
  const double nd = static_cast<double>(n);
  const double total = sum_over(n, [&](uword i) { return row_sum[i]; });
  const double grand = total / ((nd - 1.0) * (nd - 2.0));
  const arma::vec shift = row_sum / (nd - 2.0);
  for (uword j = 0; j < n; ++j) {
    for (uword i = 0; i < j; ++i) U(i, j) = U(i, j) - (shift[i] + shift[j]) + grand;
    U(j, j) = 0.0;
  }
  if (full) mirror_upper(U);
  return U;
}

}  // namespace gram
}  // namespace tavo
