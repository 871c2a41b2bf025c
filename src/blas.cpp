// Pass the hidden lengths of the character arguments, as Fortran expects.
#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

#include "blas.h"

namespace tavo {

double blas_ddot(int n, const double* u, const double* v) {
  const int one = 1;
  return F77_CALL(ddot)(&n, u, &one, v, &one);
}

namespace {
void syrk(bool crossed, int p, int k, const double* A, int lda, double beta, double* C) {
  const double one = 1.0;
  F77_CALL(dsyrk)("U", crossed ? "T" : "N", &p, &k, &one, A, &lda, &beta, C, &p FCONE FCONE);
}
}  // namespace

void syrk_upper(bool crossed, int p, int k, const double* A, int lda, double* C) {
  syrk(crossed, p, k, A, lda, 0.0, C);
}

void syrk_upper_add(bool crossed, int p, int k, const double* A, int lda, double* C) {
  syrk(crossed, p, k, A, lda, 1.0, C);
}

void gemm_tn(int m, int n, int k, const double* A, int lda, const double* B, int ldb,
             double* C) {
  const double one = 1.0;
  const double zero = 0.0;
  F77_CALL(dgemm)("T", "N", &m, &n, &k, &one, A, &lda, B, &ldb, &zero, C, &m FCONE FCONE);
}

namespace {
void gemm(int m, int n, int k, const double* A, int lda, const double* B, int ldb, double beta,
          double* C) {
  const double one = 1.0;
  F77_CALL(dgemm)("N", "N", &m, &n, &k, &one, A, &lda, B, &ldb, &beta, C, &m FCONE FCONE);
}
}  // namespace

void gemm_nn(int m, int n, int k, const double* A, int lda, const double* B, int ldb,
             double* C) {
  gemm(m, n, k, A, lda, B, ldb, 0.0, C);
}

void gemm_nn_add(int m, int n, int k, const double* A, int lda, const double* B, int ldb,
                 double* C) {
  gemm(m, n, k, A, lda, B, ldb, 1.0, C);
}

void symm_upper_left(int m, int n, const double* S, const double* B, double* C) {
  const double one = 1.0;
  const double zero = 0.0;
  F77_CALL(dsymm)("L", "U", &m, &n, &one, S, &m, B, &m, &zero, C, &m FCONE FCONE);
}

}  // namespace tavo
