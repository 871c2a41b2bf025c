// Differences of column pairs and the tables built from them, for the sums
// over pairs of columns (A1_i, A1_i_eq, A2_ir, A2_i_eq, C1_i_eq).
//
// Pairs {k, l} with k < l are numbered in the loop order (0,1), (0,2), ...,
// (0,n-1), (1,2), ... The difference of a pair is X_k - X_l. Swapping the
// columns of a pair negates its difference exactly, and so every inner
// product taken with it, since IEEE rounding is symmetric about zero.
#ifndef TAVO_PAIR_DIFFERENCES_H
#define TAVO_PAIR_DIFFERENCES_H

#include "inner_product.h"
#include "fast_path.h"
#include "packed_columns.h"
#include <algorithm>
#include <vector>

namespace tavo {

// Sum of ||X_i - X_j||^2 over i < j in pair order, each distance reduced in
// the two-partial-sum order straight from the columns, four pairs at a time
// (the same doubles as reducing each stored difference). Serves data with
// NaN.
inline double pair_distance_sum_rows(const arma::mat& X, InterruptPoll& poll) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  for (int i = 0; i < n - 1; ++i) {
    const double* xi = X.colptr(i);
    int j = i + 1;
    double terms[4];
    for (; j + 4 <= n; j += 4) {
      const double* x0 = X.colptr(j);
      row_reduce4(d, [xi, x0, d](int l, arma::uword r) {
        const double diff = xi[r] - x0[l * d + r];
        return diff * diff;
      }, terms);
      for (int l = 0; l < 4; ++l) S += terms[l];
    }
    for (; j < n; ++j) {
      const double* xj = X.colptr(j);
      S += row_reduce(d, [xi, xj](arma::uword r) {
        const double diff = xi[r] - xj[r];
        return diff * diff;
      });
    }
    poll.add(static_cast<double>(n - i) * (static_cast<double>(d) + 4.0));
  }
  return S;
}

// Sum over the pairs i < j of n columns, in pair order, of terms computed
// eight columns i at a time: start_tile(i0, w) prepares the tile of columns
// i0 .. i0+w-1, and terms(i0, w, j, out) writes out[l] for the pairs
// (i0 + l, j) with l < w and i0 + l < j. Each column j is thus read once per
// eight pairs (the data of a large sample live beyond the caches); the terms
// of a tile are kept and added in pair order. work_per_pair: rough
// nanoseconds, for the interrupt poll.
template <typename StartTile, typename Terms>
inline double tiled_pair_sum(int n, StartTile start_tile, Terms terms,
                             double work_per_pair, InterruptPoll& poll) {
  std::vector<double> kept(static_cast<size_t>(kLanes) * n);
  double S = 0.0;
  for (int i0 = 0; i0 < n - 1; i0 += kLanes) {
    const int w = n - i0 < kLanes ? n - i0 : kLanes;
    start_tile(i0, w);
    for (int j = i0 + 1; j < n; ++j) {
      double out[kLanes];
      terms(i0, w, j, out);
      const int lanes = j - i0 < w ? j - i0 : w;
      for (int l = 0; l < lanes; ++l) kept[static_cast<size_t>(l) * n + j] = out[l];
    }
    for (int l = 0; l < w; ++l) {
      const int from = i0 + l + 1;
      S = add_terms(S, kept.data() + static_cast<size_t>(l) * n + from, n - from);
    }
    poll.add(static_cast<double>(w) * (n - i0) * work_per_pair);
  }
  return S;
}

// The same sum on NaN-free data, the eight distances of a tile advancing
// together in packed lanes.
inline double pair_distance_sum(const arma::mat& X, InterruptPoll& poll) {
  if (any_nan(X)) return pair_distance_sum_rows(X, poll);
  const arma::uword d = X.n_rows;
  PackedColumns tile(0, d, [](arma::uword, double*) {});
  return tiled_pair_sum(
      static_cast<int>(X.n_cols),
      [&X, &tile, d](int i0, int w) {
        tile = PackedColumns(w, d, [&X, i0, d](arma::uword c, double* out) {
          const double* xi = X.colptr(i0 + c);
          std::copy(xi, xi + d, out);
        });
      },
      [&tile, &X, d](int, int, int j, double* out) {
        const double* t = tile.block(0);
        const double* xj = X.colptr(j);
        row_reduce_lanes(d, [t, xj](int g, arma::uword r) {
          const lanes::Pair diff = lanes::Two::load(t + r * kLanes + 2 * g) - lanes::pair(xj[r]);
          return diff * diff;
        }, out);
      },
      (static_cast<double>(d) + 4.0) / 4.0, poll);
}

// The pairs k < l of n columns in loop order, with the index of each
// ordered pair (m, u), m != u: index[m * n + u] = index of {m, u}.
struct PairIndex {
  explicit PairIndex(int n) : n(n), index(static_cast<size_t>(n) * n, -1) {
    for (int k = 0; k < n; ++k) {
      for (int l = k + 1; l < n; ++l) {
        const int p = static_cast<int>(first.size());
        first.push_back(k);
        second.push_back(l);
        index[static_cast<size_t>(k) * n + l] = p;
        index[static_cast<size_t>(l) * n + k] = p;
      }
    }
  }
  int size() const { return static_cast<int>(first.size()); }

  int n;
  std::vector<int> first, second, index;
};

// Column p of the result is X_k - X_l for the p-th pair {k, l}, k < l.
inline arma::mat pair_differences(const arma::mat& X, const PairIndex& pairs) {
  arma::mat D(X.n_rows, pairs.size());
  for (int p = 0; p < pairs.size(); ++p) {
    const double* xk = X.colptr(pairs.first[p]);
    const double* xl = X.colptr(pairs.second[p]);
    double* dp = D.colptr(p);
    for (arma::uword r = 0; r < X.n_rows; ++r) dp[r] = xk[r] - xl[r];
  }
  return D;
}

// The same differences, packed eight pairs to a block.
inline PackedColumns packed_pair_differences(const arma::mat& X,
                                             const PairIndex& pairs) {
  return PackedColumns(pairs.size(), X.n_rows, [&X, &pairs](arma::uword p, double* out) {
    const double* xk = X.colptr(pairs.first[p]);
    const double* xl = X.colptr(pairs.second[p]);
    for (arma::uword r = 0; r < X.n_rows; ++r) out[r] = xk[r] - xl[r];
  });
}

// Row p of the symmetric table of the packed differences, from column p on:
// out[q] = row_reduce(d, D_p[r] * D_q[r]) for q >= p, where u holds D_p.
// out must hold 8 blocks() doubles; entries before p are left as they are.
inline void packed_product_row(const PackedColumns& D, arma::uword p,
                               const double* u, double* out) {
  for (arma::uword b = p / kLanes; b < D.blocks(); ++b) {
    double v[kLanes];
    D.reduce_products(u, b, v);
    const arma::uword q0 = b * kLanes;
    const int w = D.lanes(b);
    for (int l = 0; l < w; ++l) {
      if (q0 + l >= p) out[q0 + l] = v[l];
    }
  }
}

// Symmetric table T(p, q) = row_reduce of D_p[r] * D_q[r] over the rows, for
// every length. Callers keep data with NaN away (see packed_columns.h).
inline arma::mat pair_product_table(const PackedColumns& D, InterruptPoll& poll) {
  const arma::uword m = D.size();
  const arma::uword d = D.rows();
  arma::mat T(m, m);
  std::vector<double> u(d);
  for (arma::uword p = 0; p < m; ++p) {
    double* tp = T.colptr(p);
    D.column(p, u.data());
    packed_product_row(D, p, u.data(), tp);
    for (arma::uword q = p + 1; q < m; ++q) T(p, q) = tp[q];
    poll.add(static_cast<double>(m - p) * (static_cast<double>(d) + 4.0) / 4.0);
  }
  return T;
}

// Symmetric table T(p, q) = dot(D_p, D_q): R's BLAS beyond 32 rows.
inline arma::mat pair_dot_table(const arma::mat& D, InterruptPoll& poll) {
  const arma::uword m = D.n_cols;
  const arma::uword d = D.n_rows;
  arma::mat T(m, m);
  std::vector<const double*> cols(m);
  for (arma::uword q = 0; q < m; ++q) cols[q] = D.colptr(q);
  for (arma::uword p = 0; p < m; ++p) {
    double* tp = T.colptr(p);
    dot_many(D.colptr(p), cols.data() + p, m - p, d, tp + p);
    for (arma::uword q = p + 1; q < m; ++q) T(p, q) = tp[q];
    poll.add(static_cast<double>(m - p) * (static_cast<double>(d) + 4.0));
  }
  return T;
}

}  // namespace tavo

#endif
