#include "centred_gram.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#if defined(MADV_HUGEPAGE)
#define TAVO_HUGE_PAGES
#endif
#endif

#include "blas.h"

namespace tavo {
namespace gram {
namespace {

// Side of the square tiles in which a symmetric matrix is mirrored: a tile
// and its transpose (2 x 8 KB) stay in the first-level cache, so the
// transposed writes, a matrix row apart, cost no more than the direct ones.
constexpr uword kTile = 32;

// For every entry of the strict upper triangle of the square matrix A, in
// tiles: A_ij = set(A_ij, i, j), then A_ji = A_ij. The diagonal is zeroed
// when `zero_diagonal` and otherwise left alone.
template <typename Set>
void set_upper_mirrored(arma::mat& A, bool zero_diagonal, Set set) {
  const uword n = A.n_cols;
  double* a = A.memptr();
  for (uword j0 = 0; j0 < n; j0 += kTile) {
    const uword j1 = std::min(n, j0 + kTile);
    for (uword i0 = 0; i0 <= j0; i0 += kTile) {
      const uword i1 = std::min(n, i0 + kTile);
      for (uword j = j0; j < j1; ++j) {
        double* col = a + j * n;
        const uword end = std::min(i1, j);
        for (uword i = i0; i < end; ++i) col[i] = set(col[i], i, j);
      }
      for (uword i = i0; i < i1; ++i) {
        double* col = a + i * n;
        for (uword j = std::max(j0, i + 1); j < j1; ++j) col[j] = a[i + j * n];
      }
    }
    if (zero_diagonal) {
      for (uword j = j0; j < j1; ++j) a[j + j * n] = 0.0;
    }
  }
}

// Zeroes the strictly lower triangle of a square matrix.
void zero_lower(arma::mat& A) {
  const uword n = A.n_cols;
  for (uword j = 0; j + 1 < n; ++j) {
    double* col = A.colptr(j);
    std::fill(col + j + 1, col + n, 0.0);
  }
}

constexpr size_t kHugePage = size_t(2) << 20;

// The first address in `block` aligned to a huge page.
void* huge_aligned(void* block) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(block);
  return reinterpret_cast<void*>((a + kHugePage - 1) & ~(kHugePage - 1));
}

}  // namespace

// Below a huge page, or where huge pages are not available, malloc();
// otherwise an anonymous mapping of whole huge pages, one more than the
// matrix needs, so that the matrix can start on a huge-page boundary.
Scratch::Scratch(uword rows, uword cols)
    : block_(nullptr), bytes_(0), m(allocate(rows, cols), rows, cols, false, true) {}

double* Scratch::allocate(uword rows, uword cols) {
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(double);
  double* start = nullptr;
#if defined(TAVO_HUGE_PAGES)
  if (bytes >= kHugePage) {
    // Whole huge pages, or the tail of the matrix would fault page by page.
    const size_t pages = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* block = mmap(nullptr, pages + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    block_ = block;
    bytes_ = pages + kHugePage;
    start = static_cast<double*>(huge_aligned(block));
    madvise(start, pages, MADV_HUGEPAGE);
  }
#endif
  if (start == nullptr) {
    block_ = std::malloc(std::max(bytes, sizeof(double)));
    if (block_ == nullptr) throw std::bad_alloc();
    start = static_cast<double*>(block_);
  }
  return start;
}

Scratch::~Scratch() {
#if defined(TAVO_HUGE_PAGES)
  if (bytes_ > 0) {
    munmap(block_, bytes_);
    return;
  }
#endif
  std::free(block_);
}

void centre_into(const arma::mat& X, arma::mat& Y, double* v) {
  const uword d = X.n_rows;
  const uword n = X.n_cols;
  const MeanColumn mean = two_pass_mean(X);
  const double* m = mean.plain.memptr();
  const double* c = mean.residual.memptr();
  for (uword i = 0; i < n; ++i) {
    const double* x = X.colptr(i);
    double* y = Y.colptr(i);
    for (uword r = 0; r < d; ++r) y[r] = (x[r] - m[r]) - c[r];
    if (v != nullptr) {
      for (uword r = 0; r < d; ++r) v[r] += y[r];
    }
  }
}

// AA' of a wide A is summed over blocks of about 512 KB of columns of A, each
// block's product added to the total: a reference BLAS streams all of A from
// memory once per row of the result, a block stays in cache.
void gram_upper_into(const arma::mat& A, bool crossed, arma::mat& C) {
  const int p = blas_int(crossed ? A.n_cols : A.n_rows);
  const int k = blas_int(crossed ? A.n_rows : A.n_cols);
  const int lda = blas_int(A.n_rows);
  C.set_size(p, p);
  if (p == 0) return;
  if (k == 0) {
    C.zeros();
    return;
  }
  if (crossed) {
    syrk_upper(true, p, k, A.memptr(), lda, C.memptr());
    return;
  }
  const int block = std::max(64, (1 << 16) / p);
  syrk_upper(false, p, std::min(block, k), A.memptr(), lda, C.memptr());
  for (int first = block; first < k; first += block) {
    syrk_upper_add(false, p, std::min(block, k - first), A.colptr(first), lda, C.memptr());
  }
}

arma::mat gram_upper(const arma::mat& A, bool crossed) {
  arma::mat C(crossed ? A.n_cols : A.n_rows, crossed ? A.n_cols : A.n_rows, arma::fill::none);
  gram_upper_into(A, crossed, C);
  zero_lower(C);
  return C;
}

void subtract_outer(arma::mat& A, const arma::vec& v, double count) {
  const uword n = A.n_cols;
  const double* w = v.memptr();
  for (uword j = 0; j < n; ++j) {
    double* col = A.colptr(j);
    const double wj = w[j];
    for (uword i = 0; i <= j; ++i) col[i] -= w[i] * wj / count;
  }
}

void mirror_upper(arma::mat& A) {
  set_upper_mirrored(A, false, [](double a, uword, uword) { return a; });
}

void offdiagonal_full(arma::mat& A) {
  set_upper_mirrored(A, true, [](double a, uword, uword) { return a; });
}

double upper_products(const arma::mat& A, const arma::mat& B) {
  const uword n = A.n_cols;
  const double* a = A.memptr();
  const double* b = B.memptr();
  return sum_upper(n, [a, b, n](uword i, uword j) { return a[i + j * n] * b[i + j * n]; });
}

double symmetric_inner(const arma::mat& A, const arma::mat& B) {
  const uword n = A.n_cols;
  const double* a = A.memptr();
  const double* b = B.memptr();
  const double diagonal = sum_over(n, [a, b, n](uword i) { return a[i * (n + 1)] * b[i * (n + 1)]; });
  return diagonal + 2.0 * upper_products(A, B);
}

arma::vec plain_mean(const arma::mat& X) {
  const uword d = X.n_rows;
  const uword n = X.n_cols;
  arma::vec plain(d, arma::fill::zeros);
  double* m = plain.memptr();
  for (uword i = 0; i < n; ++i) {
    const double* x = X.colptr(i);
    for (uword r = 0; r < d; ++r) m[r] += x[r];
  }
  const double nd = static_cast<double>(n);
  for (uword r = 0; r < d; ++r) m[r] /= nd;
  return plain;
}

MeanColumn two_pass_mean(const arma::mat& X) {
  const uword d = X.n_rows;
  const uword n = X.n_cols;
  MeanColumn mean{plain_mean(X), arma::vec(d, arma::fill::zeros)};
  const double* m = mean.plain.memptr();
  double* c = mean.residual.memptr();
  for (uword i = 0; i < n; ++i) {
    const double* x = X.colptr(i);
    for (uword r = 0; r < d; ++r) c[r] += x[r] - m[r];
  }
  const double nd = static_cast<double>(n);
  for (uword r = 0; r < d; ++r) c[r] /= nd;
  return mean;
}

arma::mat centred_copy(const arma::mat& X) {
  arma::mat Y(X.n_rows, X.n_cols, arma::fill::none);
  centre_into(X, Y, nullptr);
  return Y;
}

UCentring u_centring(const arma::mat& K) {
  const uword n = K.n_cols;
  arma::vec row_sum(n, arma::fill::zeros);
  double* r = row_sum.memptr();
  // Column j gives r_i += K_ij for i < j, and all of r_j's terms from above
  // the diagonal; r_j's terms right of the diagonal come with later columns.
  for (uword j = 1; j < n; ++j) {
    const double* col = K.colptr(j);
    r[j] = sum_range(0, j, [col, r](uword i) {
      r[i] += col[i];
      return col[i];
    });
  }
  const double nd = static_cast<double>(n);
  const double total = sum_over(n, [r](uword i) { return r[i]; });
  UCentring centring{row_sum / (nd - 2.0), total / ((nd - 1.0) * (nd - 2.0))};
  return centring;
}

void u_centre(arma::mat& K, bool full) {
  const uword n = K.n_cols;
  const UCentring centring = u_centring(K);
  const double* shift = centring.shift.memptr();
  const double grand = centring.grand;
  if (full) {
    set_upper_mirrored(K, true, [shift, grand](double k, uword i, uword j) {
      return k - (shift[i] + shift[j]) + grand;
    });
    return;
  }
  for (uword j = 0; j < n; ++j) {
    double* col = K.colptr(j);
    const double sj = shift[j];
    for (uword i = 0; i < j; ++i) col[i] = col[i] - (shift[i] + sj) + grand;
    col[j] = 0.0;
  }
}

arma::mat u_centred_gram(const arma::mat& Y, bool full) {
  arma::mat U(Y.n_cols, Y.n_cols, arma::fill::none);
  gram_upper_into(Y, true, U);
  u_centre(U, full);
  if (!full) zero_lower(U);
  return U;
}

UpperSums upper_products_and_cubes(const arma::mat& A, const arma::mat& B) {
  const uword n = A.n_cols;
  UpperSums sums{0.0, 0.0};
  for (uword j = 1; j < n; ++j) {
    const double* a = A.colptr(j);
    const double* b = B.colptr(j);
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
    double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0;
    uword i = 0;
    for (; i + 4 <= j; i += 4) {
      p0 += a[i] * b[i];
      p1 += a[i + 1] * b[i + 1];
      p2 += a[i + 2] * b[i + 2];
      p3 += a[i + 3] * b[i + 3];
      c0 += b[i] * b[i] * b[i];
      c1 += b[i + 1] * b[i + 1] * b[i + 1];
      c2 += b[i + 2] * b[i + 2] * b[i + 2];
      c3 += b[i + 3] * b[i + 3] * b[i + 3];
    }
    for (; i < j; ++i) {
      p0 += a[i] * b[i];
      c0 += b[i] * b[i] * b[i];
    }
    sums.products += (p0 + p1) + (p2 + p3);
    sums.cubes += (c0 + c1) + (c2 + c3);
  }
  return sums;
}

void column_norms(const arma::mat& X, double* q) {
  const uword d = X.n_rows;
  for (uword i = 0; i < X.n_cols; ++i) {
    const double* x = X.colptr(i);
    q[i] = sum_range(0, d, [x](uword r) { return x[r] * x[r]; });
  }
}

}  // namespace gram
}  // namespace tavo
