// Small matrix products whose every entry is summed term by term in the
// order of the inner index, from zero: the order in which a reference BLAS
// forms each entry of dsyrk and dgemm, whichever of its loop forms it takes.
// So where R links a BLAS that sums in that order (blas.cpp checks, once),
// these return its very doubles, and they are faster: a reference BLAS
// computes an entry at a time (a dot product, bound by the latency of its
// additions) or updates a column in memory for every term, while here a
// block of 4 x 4 entries stays in registers, two lanes at a time, over all
// the terms.
//
// It assumes that the compiler does not contract a product and the sum it
// is added to into one fused multiply-add (C++ allows that contraction;
// GCC and Clang make it only where the target has the instruction and the
// flags ask for it, which R's default flags for x86-64 do not). Both sides
// of that assumption are checked: blas.cpp takes the kernel only after its
// doubles have matched the BLAS's on fixtures that fused multiply-adds
// change, and the package's tests compare the kernel with sums written out
// in R, term by term.
//
// Entry (i, j) of a product is sum_l a(i, l) b(j, l), with the operands read
// through strides (a(i, l) = p[i * step + l * stride]), so one kernel serves
// A'A, AA', A'B and AB. The operands are copied into panels first, which also
// checks that they are finite: the kernel declines non-finite operands (a
// reference BLAS skips some terms whose factor is zero, which only shows
// when the other factor is not finite), and the caller takes the BLAS.
#ifndef TAVO_ORDERED_PRODUCTS_H
#define TAVO_ORDERED_PRODUCTS_H

#include <cstddef>

namespace tavo {
namespace ordered {

// a(i, l) = p[i * step + l * stride].
struct Operand {
  const double* p;
  std::ptrdiff_t step;
  std::ptrdiff_t stride;
};

// Where each entry's sum starts: from zero; from the entry of C already
// there, the terms then added to it one by one (dgemm and dsyrk "N" with
// beta = 1); or from zero with C's entry added last (dsyrk "T" with
// beta = 1).
enum class Start { kZero, kAfter, kBefore };

// Whether a product of this shape is taken here: big enough to gain and
// small enough for its panels to stay in cache.
bool fits(int rows, int cols, int k);

// C(i, j) for i < rows, j < cols (i <= j only when `upper`; no other entry
// of C is written), C column-major with leading dimension ldc. Returns false,
// writing nothing, when an operand is not finite, or when C holds a negative
// zero that the sums would start from.
bool products(int rows, int cols, int k, Operand a, Operand b, bool upper, Start start,
              double* C, int ldc);

}  // namespace ordered
}  // namespace tavo

#endif
