// Calls into R's BLAS. They live in their own unit so that R's BLAS
// declarations, with the hidden lengths of the character arguments, never
// meet Armadillo's own declarations of the same routines.
#ifndef TAVO_BLAS_H
#define TAVO_BLAS_H

namespace tavo {

// The products below are taken, where they are small, by the ordered kernel
// of ordered_products.h when R's BLAS sums their entries in the same order
// (checked once per session), which returns the BLAS's very doubles faster;
// by the BLAS otherwise.
bool blas_sums_in_order();

// ddot(n, u, 1, v, 1): u first, unit strides.
double blas_ddot(int n, const double* u, const double* v);

// Upper triangle of A'A (`crossed`; A is k x p) or of AA' (A is p x k), A
// with leading dimension lda, into the p x p array C; the strictly lower
// triangle of C is not written. Needs p, k >= 1.
void syrk_upper(bool crossed, int p, int k, const double* A, int lda, double* C);

// The same added to the upper triangle of C (beta = 1): C += A'A or AA'.
void syrk_upper_add(bool crossed, int p, int k, const double* A, int lda, double* C);

// C = A'B for A (k x m, columns lda doubles apart) and B (k x n, columns ldb
// apart); C is m x n, contiguous. Needs m, n, k >= 1.
void gemm_tn(int m, int n, int k, const double* A, int lda, const double* B, int ldb,
             double* C);

// C = A B for A (m x k, columns lda doubles apart) and B (k x n, columns ldb
// apart); C is m x n, contiguous. Needs m, n, k >= 1.
void gemm_nn(int m, int n, int k, const double* A, int lda, const double* B, int ldb,
             double* C);

// The same added to C (beta = 1): C += A B.
void gemm_nn_add(int m, int n, int k, const double* A, int lda, const double* B, int ldb,
                 double* C);

// C = S B for the symmetric m x m matrix S, of which only the upper triangle
// is read, and B (m x n); C is m x n. Needs m, n >= 1.
void symm_upper_left(int m, int n, const double* S, const double* B, double* C);

}  // namespace tavo

#endif
