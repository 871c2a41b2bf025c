// The Gram matrix of data that R reads block by block (sparse, delayed or
// on-disk matrices): each block's centred rows are added a chunk at a time
// to one accumulator, so that no centred copy of a whole block is ever held.
#include "blas.h"
#include "estimators.h"

namespace tavo {
namespace blocks {

void add_crossprod(Rcpp::NumericMatrix& gram, const Rcpp::NumericMatrix& chunk) {
  const int N = gram.ncol();
  if (gram.nrow() != N || chunk.ncol() != N) {
    Rcpp::stop("add_crossprod needs an N x N accumulator and a chunk of N columns, not %d x %d and %d",
               gram.nrow(), N, chunk.ncol());
  }
  const int rows = chunk.nrow();
  if (N == 0 || rows == 0) return;
  syrk_upper_add(true, N, rows, chunk.begin(), rows, gram.begin());
}

}  // namespace blocks
}  // namespace tavo
