#include "centred_gram.h"

#include <algorithm>

#include "blas.h"
#include "lanes.h"

namespace tavo {
namespace gram {
namespace {

// Side of the square tiles in which a symmetric matrix is mirrored: a tile
// and its transpose (2 x 8 KB) stay in the first-level cache, so the
// transposed writes, a matrix row apart, cost no more than the direct ones.
constexpr uword kTile = 32;

// For every entry of the strict upper triangle of the square matrix A, in
// tiles: set(col, i0, len, j) updates A_ij for i0 <= i < i0 + len (col points
// to A_{i0, j}), then A_ji = A_ij. The diagonal is zeroed when
// `zero_diagonal` and otherwise left alone.
template <typename Set>
void set_upper_mirrored(arma::mat& A, bool zero_diagonal, Set set) {
  const uword n = A.n_cols;
  double* a = A.memptr();
  for (uword j0 = 0; j0 < n; j0 += kTile) {
    const uword j1 = std::min(n, j0 + kTile);
    for (uword i0 = 0; i0 <= j0; i0 += kTile) {
      const uword i1 = std::min(n, i0 + kTile);
      for (uword j = j0; j < j1; ++j) {
        double* col = a + j * n + i0;
        const uword end = std::min(i1, j);
        if (end > i0) set(col, i0, end - i0, j);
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

}  // namespace

namespace {

// Y_i = value(w, x, r) entry by entry (x the column X_i), v += Y_i unless v
// is null, and norms[i] = ||Y_i||^2 unless norms is null.
template <typename Value>
void centre_columns(const arma::mat& X, arma::mat& Y, double* v, double* norms, Value value) {
  const uword d = X.n_rows;
  for (uword i = 0; i < X.n_cols; ++i) {
    const double* x = X.colptr(i);
    double* y = Y.colptr(i);
    if (norms != nullptr) {
      norms[i] = lanes::sum(d, [=](auto w, uword r, auto* acc) {
        using W = decltype(w);
        const auto e = value(w, x, r);
        W::store(y + r, e);
        if (v != nullptr) W::store(v + r, W::load(v + r) + e);
        acc[0] += e * e;
      });
    } else if (v == nullptr) {
      lanes::each(d, [=](auto w, uword r) { decltype(w)::store(y + r, value(w, x, r)); });
    } else {
      lanes::each(d, [=](auto w, uword r) {
        using W = decltype(w);
        const auto e = value(w, x, r);
        W::store(y + r, e);
        W::store(v + r, W::load(v + r) + e);
      });
    }
  }
}

}  // namespace

void subtract_mean(const arma::mat& X, const MeanColumn& mean, arma::mat& Y, double* v,
                   double* norms) {
  const double* m = mean.plain.memptr();
  if (mean.residual.is_empty()) {
    centre_columns(X, Y, v, norms, [m](auto w, const double* x, uword r) {
      using W = decltype(w);
      return W::load(x + r) - W::load(m + r);
    });
    return;
  }
  const double* c = mean.residual.memptr();
  centre_columns(X, Y, v, norms, [m, c](auto w, const double* x, uword r) {
    using W = decltype(w);
    return (W::load(x + r) - W::load(m + r)) - W::load(c + r);
  });
}

void centre_into(const arma::mat& X, arma::mat& Y, double* v) {
  subtract_mean(X, two_pass_mean(X), Y, v, nullptr);
}

void subtract_plain_mean(const arma::mat& X, arma::mat& Y, double* v) {
  subtract_mean(X, MeanColumn{plain_mean(X), arma::vec()}, Y, v, nullptr);
}

// AA' of a wide A is summed over blocks of about 512 KB of columns of A, the
// BLAS adding each block's product into C: a reference BLAS streams all of A
// from memory once per row of the result, a block stays in cache. Measured
// at p = 50 to 1000 and k = 2000 to 100000: the reference BLAS 1.1 to 2.8
// times faster in blocks, OpenBLAS the same within its noise (2 %).
void gram_upper_into(const double* A, uword rows, uword cols, uword lda, bool crossed,
                     arma::mat& C) {
  const int p = blas_int(crossed ? cols : rows);
  const int k = blas_int(crossed ? rows : cols);
  C.set_size(p, p);
  if (p == 0) return;
  if (k == 0) {
    C.zeros();
    return;
  }
  if (crossed) {
    syrk_upper(true, p, k, A, blas_int(lda), C.memptr());
    return;
  }
  const int block = std::max(64, (1 << 16) / p);
  syrk_upper(false, p, std::min(block, k), A, blas_int(lda), C.memptr());
  for (int first = block; first < k; first += block) {
    syrk_upper_add(false, p, std::min(block, k - first), A + first * lda, blas_int(lda),
                   C.memptr());
  }
}

void gram_upper_into(const arma::mat& A, bool crossed, arma::mat& C) {
  gram_upper_into(A.memptr(), A.n_rows, A.n_cols, A.n_rows, crossed, C);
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
  set_upper_mirrored(A, false, [](double*, uword, uword, uword) {});
}

void offdiagonal_full(arma::mat& A) {
  set_upper_mirrored(A, true, [](double*, uword, uword, uword) {});
}

double upper_products(const arma::mat& A, const arma::mat& B) {
  double total = 0.0;
  for (uword j = 1; j < A.n_cols; ++j) {
    const double* a = A.colptr(j);
    const double* b = B.colptr(j);
    total += lanes::dot(a, b, j);
  }
  return total;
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
  arma::vec plain(d, arma::fill::zeros);
  double* m = plain.memptr();
  for (uword i = 0; i < X.n_cols; ++i) {
    lanes::add_to(m, X.colptr(i), d);
  }
  const double nd = static_cast<double>(X.n_cols);
  for (uword r = 0; r < d; ++r) m[r] /= nd;
  return plain;
}

MeanColumn two_pass_mean(const arma::mat& X) {
  const uword d = X.n_rows;
  MeanColumn mean{plain_mean(X), arma::vec(d, arma::fill::zeros)};
  const double* m = mean.plain.memptr();
  double* c = mean.residual.memptr();
  for (uword i = 0; i < X.n_cols; ++i) {
    const double* x = X.colptr(i);
    lanes::each(d, [=](auto w, uword r) {
      using W = decltype(w);
      W::store(c + r, W::load(c + r) + (W::load(x + r) - W::load(m + r)));
    });
  }
  const double nd = static_cast<double>(X.n_cols);
  for (uword r = 0; r < d; ++r) c[r] /= nd;
  return mean;
}

UCentring u_centring(const arma::mat& K) {
  const uword n = K.n_cols;
  arma::vec row_sum(n, arma::fill::zeros);
  double* r = row_sum.memptr();
  // Column j gives r_i += K_ij for i < j, and all of r_j's terms from above
  // the diagonal; r_j's terms right of the diagonal come with later columns.
  for (uword j = 1; j < n; ++j) {
    const double* col = K.colptr(j);
    r[j] = lanes::sum(j, [=](auto w, uword i, auto* acc) {
      using W = decltype(w);
      const auto k = W::load(col + i);
      W::store(r + i, W::load(r + i) + k);
      acc[0] += k;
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
  // K_ij - (shift_i + shift_j) + grand for i0 <= i < i0 + len.
  const auto set = [shift, grand](double* col, uword i0, uword len, uword j) {
    const double* s = shift + i0;
    const double sj = shift[j];
    lanes::each(len, [=](auto w, uword i) {
      using W = decltype(w);
      W::store(col + i, (W::load(col + i) - (W::load(s + i) + sj)) + grand);
    });
  };
  if (full) {
    set_upper_mirrored(K, true, set);
    return;
  }
  for (uword j = 0; j < n; ++j) {
    double* col = K.colptr(j);
    set(col, 0, j, j);
    col[j] = 0.0;
  }
}

UpperMoments upper_moments(const arma::mat& A, const arma::mat& B) {
  UpperMoments total{0.0, 0.0, 0.0};
  for (uword j = 1; j < A.n_cols; ++j) {
    const double* a = A.colptr(j);
    const double* b = B.colptr(j);
    double column[3];
    lanes::sums<3>(j, [=](auto w, uword i, auto* acc) {
      using W = decltype(w);
      const auto u = W::load(b + i);
      const auto u2 = u * u;
      acc[0] += W::load(a + i) * u;
      acc[1] += u2;
      acc[2] += u2 * u;
    }, column);
    total.products += column[0];
    total.squares += column[1];
    total.cubes += column[2];
  }
  return total;
}

UpperSums upper_products_and_cubes(const arma::mat& A, const arma::mat& B) {
  const UpperMoments sums = upper_moments(A, B);
  return UpperSums{sums.products, sums.cubes};
}

void column_norms_and_products(const arma::mat& Y, const double* B, uword stride, double* q,
                               double* p) {
  const uword d = Y.n_rows;
  for (uword i = 0; i < Y.n_cols; ++i) {
    const double* y = Y.colptr(i);
    const double* b = B + i * stride;
    double qp[2];
    lanes::sums<2>(d, [=](auto w, uword a, auto* acc) {
      using W = decltype(w);
      const auto e = W::load(y + a);
      acc[0] += e * e;
      acc[1] += e * W::load(b + a);
    }, qp);
    q[i] = qp[0];
    p[i] = qp[1];
  }
}

void column_norms(const arma::mat& X, double* q) {
  const uword d = X.n_rows;
  for (uword i = 0; i < X.n_cols; ++i) {
    q[i] = lanes::squares(X.colptr(i), d);
  }
}

}  // namespace gram
}  // namespace tavo
