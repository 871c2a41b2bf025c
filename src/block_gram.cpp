// The Gram matrix of the centred columns of a block of whole rows of data
// that R reads block by block (sparse, delayed or on-disk matrices). The
// rows are centred a chunk at a time into a small scratch matrix and each
// chunk is added to the result, so that no centred copy of the block is
// ever held.
#include <algorithm>
#include <vector>

#include "blas.h"
#include "centred_gram.h"
#include "estimators.h"

namespace tavo {
namespace blocks {

namespace {
// Rows per chunk: about 256 kB of scratch, and at least 64 rows, so that
// each addition is a product of useful size however many columns there are.
int chunk_rows(int N) {
  const int by_bytes = static_cast<int>((1 << 18) / (8.0 * std::max(1, N)));
  return std::max(64, by_bytes);
}
}  // namespace

Rcpp::NumericMatrix centred_crossprod(SEXP block, SEXP columns, SEXP by, SEXP plain,
                                      SEXP residual) {
  // Taken as they are, never converted: the block is large, and a caller
  // that passes anything else has made a mistake.
  auto double_matrix = [](SEXP x) { return TYPEOF(x) == REALSXP && Rf_isMatrix(x); };
  bool ok = double_matrix(block) && TYPEOF(columns) == INTSXP && TYPEOF(by) == INTSXP &&
            double_matrix(plain) && double_matrix(residual);
  const int r = ok ? Rf_nrows(block) : 0;
  const int N = ok ? Rf_length(columns) : 0;
  const int S = ok ? Rf_ncols(plain) : 0;
  ok = ok && Rf_length(by) == N && Rf_nrows(plain) == r && Rf_nrows(residual) == r &&
       Rf_ncols(residual) == S;
  const int* col = ok ? INTEGER(columns) : nullptr;
  const int* centre = ok ? INTEGER(by) : nullptr;
  for (int j = 0; ok && j < N; ++j) {
    ok = col[j] >= 1 && col[j] <= Rf_ncols(block) && centre[j] >= 1 && centre[j] <= S;
  }
  if (!ok) {
    Rcpp::stop("centred_crossprod needs a double matrix, integer indices of its columns and "
               "of their centres, in range, and double matrices of centres, one row per row");
  }
  Rcpp::NumericMatrix gram(N, N);
  if (N == 0 || r == 0) return gram;
  const int step = std::min(r, chunk_rows(N));
  std::vector<double> chunk(static_cast<size_t>(step) * N);
  const double* x = REAL(block);
  const double* p = REAL(plain);
  const double* q = REAL(residual);
  for (int first = 0; first < r; first += step) {
    const int rows = std::min(step, r - first);
    for (int j = 0; j < N; ++j) {
      const double* xj = x + static_cast<size_t>(col[j] - 1) * r + first;
      const double* pj = p + static_cast<size_t>(centre[j] - 1) * r + first;
      const double* qj = q + static_cast<size_t>(centre[j] - 1) * r + first;
      double* cj = chunk.data() + static_cast<size_t>(j) * rows;
      // As (x - plain) - residual, the centring of the dense samples.
      for (int i = 0; i < rows; ++i) cj[i] = (xj[i] - pj[i]) - qj[i];
    }
    syrk_upper_add(true, N, rows, chunk.data(), rows, gram.begin());
  }
  arma::mat view(gram.begin(), N, N, false, true);
  tavo::gram::mirror_upper(view);
  return gram;
}

}  // namespace blocks
}  // namespace tavo
