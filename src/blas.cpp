// Pass the hidden lengths of the character arguments, as Fortran expects.
#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

#include "blas.h"

#include <cstring>
#include <vector>

#include "ordered_products.h"

namespace tavo {

double blas_ddot(int n, const double* u, const double* v) {
  const int one = 1;
  return F77_CALL(ddot)(&n, u, &one, v, &one);
}

namespace {

using ordered::Operand;
using ordered::Start;

void syrk(bool crossed, int p, int k, const double* A, int lda, double beta, double* C) {
  const double one = 1.0;
  F77_CALL(dsyrk)("U", crossed ? "T" : "N", &p, &k, &one, A, &lda, &beta, C, &p FCONE FCONE);
}

void gemm(bool transposed, int m, int n, int k, const double* A, int lda, const double* B,
          int ldb, double beta, double* C) {
  const double one = 1.0;
  F77_CALL(dgemm)(transposed ? "T" : "N", "N", &m, &n, &k, &one, A, &lda, B, &ldb, &beta, C,
                  &m FCONE FCONE);
}

// The operands of the products as the ordered kernel reads them: A'A and
// A'B read A (k x p) a column per row of the result, AA' and AB a row.
Operand left(bool crossed, const double* A, int lda) {
  return crossed ? Operand{A, lda, 1} : Operand{A, 1, lda};
}
Operand right_of_product(const double* B, int ldb) { return Operand{B, ldb, 1}; }

Start start_of(bool crossed, double beta) {
  return beta == 0.0 ? Start::kZero : crossed ? Start::kBefore : Start::kAfter;
}

bool ordered_syrk(bool crossed, int p, int k, const double* A, int lda, double beta, double* C) {
  const Operand a = left(crossed, A, lda);
  return ordered::products(p, p, k, a, a, true, start_of(crossed, beta), C, p);
}

bool ordered_gemm(bool transposed, int m, int n, int k, const double* A, int lda,
                  const double* B, int ldb, double beta, double* C) {
  return ordered::products(m, n, k, left(transposed, A, lda), right_of_product(B, ldb), false,
                           start_of(transposed, beta), C, m);
}

// Whether R's BLAS forms every entry of dsyrk and dgemm in order, as the
// ordered kernel does, so that the kernel returns its doubles: compared once
// per session on fixtures of inexact entries of mixed magnitudes, whose
// sums change with any other order of the terms and with fused
// multiply-adds, in every form the package calls (A'A and AA', A'B and AB,
// each from zero and added to C). The shapes span the products that
// ordered::fits() lets through: few terms, the longest sums (8192 terms of
// a product of 8 x 8 entries, 14563 of one of 8 x 1, the bound of
// (rows + cols) x terms <= 2^17 at its corners), and many entries of a
// medium sum; a BLAS that splits the sum of an entry into blocks of terms,
// or forms its entries by other kernels at other sizes, fails one of them.
// An optimised BLAS fails them, and then every product is the BLAS's own.
bool compare_on_fixture() {
  unsigned state = 12345u;
  const auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return static_cast<double>((state >> 8) % 20011u) / 37.0 - 270.0;
  };
  const auto same = [](const std::vector<double>& x, const std::vector<double>& y, int rows,
                       int cols, bool upper) {
    for (int j = 0; j < cols; ++j) {
      for (int i = 0; i < (upper ? j + 1 : rows); ++i) {
        const std::size_t at = i + static_cast<std::size_t>(j) * rows;
        if (std::memcmp(&x[at], &y[at], sizeof(double)) != 0) return false;
      }
    }
    return true;
  };
  // p x p for the symmetric products, p x m for the others, k terms.
  struct Shape {
    int p, m, k;
  };
  for (const Shape shape : {Shape{9, 7, 37}, Shape{8, 1, 14563}, Shape{8, 8, 8192},
                            Shape{256, 8, 256}, Shape{64, 48, 1170}, Shape{600, 8, 200}}) {
    const int p = shape.p, m = shape.m, k = shape.k;
    std::vector<double> A(static_cast<std::size_t>(k) * p), B(static_cast<std::size_t>(k) * m);
    std::vector<double> C0(static_cast<std::size_t>(p) * p);
    for (std::size_t e = 0; e < A.size(); ++e) A[e] = next() * (e % 11 == 3 ? 1e9 : 1.0);
    for (double& e : B) e = next();
    for (double& e : C0) e = next() * 1e6;
    for (const double beta : {0.0, 1.0}) {
      for (const bool crossed : {true, false}) {
        // A'A of A (k x p), AA' of A read as p x k.
        const int lda = crossed ? k : p;
        if (ordered::fits(p, p, k)) {
          std::vector<double> blas = C0, own = C0;
          syrk(crossed, p, k, A.data(), lda, beta, blas.data());
          if (!ordered_syrk(crossed, p, k, A.data(), lda, beta, own.data()) ||
              !same(blas, own, p, p, true)) {
            return false;
          }
        }
        // A'B of A (k x p) and B (k x m), AB of A (p x k) and B (k x m).
        std::vector<double> blas2(C0.begin(), C0.begin() + static_cast<std::size_t>(p) * m);
        std::vector<double> own2 = blas2;
        gemm(crossed, p, m, k, A.data(), lda, B.data(), k, beta, blas2.data());
        if (!ordered_gemm(crossed, p, m, k, A.data(), lda, B.data(), k, beta, own2.data()) ||
            !same(blas2, own2, p, m, false)) {
          return false;
        }
      }
    }
  }
  return true;
}

// Every product below: the ordered kernel where it is taken and accepts the
// operands, the BLAS otherwise.
void any_syrk(bool crossed, int p, int k, const double* A, int lda, double beta, double* C) {
  if (ordered::fits(p, p, k) && blas_sums_in_order() &&
      ordered_syrk(crossed, p, k, A, lda, beta, C)) {
    return;
  }
  syrk(crossed, p, k, A, lda, beta, C);
}

void any_gemm(bool transposed, int m, int n, int k, const double* A, int lda, const double* B,
              int ldb, double beta, double* C) {
  if (ordered::fits(m, n, k) && blas_sums_in_order() &&
      ordered_gemm(transposed, m, n, k, A, lda, B, ldb, beta, C)) {
    return;
  }
  gemm(transposed, m, n, k, A, lda, B, ldb, beta, C);
}

}  // namespace

bool blas_sums_in_order() {
  static const bool in_order = compare_on_fixture();
  return in_order;
}

void syrk_upper(bool crossed, int p, int k, const double* A, int lda, double* C) {
  any_syrk(crossed, p, k, A, lda, 0.0, C);
}

void syrk_upper_add(bool crossed, int p, int k, const double* A, int lda, double* C) {
  any_syrk(crossed, p, k, A, lda, 1.0, C);
}

void gemm_tn(int m, int n, int k, const double* A, int lda, const double* B, int ldb,
             double* C) {
  any_gemm(true, m, n, k, A, lda, B, ldb, 0.0, C);
}

void gemm_nn(int m, int n, int k, const double* A, int lda, const double* B, int ldb,
             double* C) {
  any_gemm(false, m, n, k, A, lda, B, ldb, 0.0, C);
}

void gemm_nn_add(int m, int n, int k, const double* A, int lda, const double* B, int ldb,
                 double* C) {
  any_gemm(false, m, n, k, A, lda, B, ldb, 1.0, C);
}

void symm_upper_left(int m, int n, const double* S, const double* B, double* C) {
  const double one = 1.0;
  const double zero = 0.0;
  F77_CALL(dsymm)("L", "U", &m, &n, &one, S, &m, B, &m, &zero, C, &m FCONE FCONE);
}

}  // namespace tavo
