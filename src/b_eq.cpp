// Eq family: undivided sums over tuples of distinct columns. They return the
// raw sum; the caller divides by the number of tuples to get an estimate, and
// too few columns give 0, not NaN.
#include "c1_kernel.h"
#include "column_draw.h"
#include "pair_differences.h"
#include <algorithm>

// Sum of ||X_i - X_j||^2 over the pairs i < j. Each distance is reduced
// straight from the columns, without a stored difference and never by BLAS,
// so for d <= 32 every term is the same double as in A1_i_cpp.
// [[Rcpp::export]]
double A1_i_eq_cpp(arma::mat& X) {
  tavo::InterruptPoll poll;
  return tavo::pair_distance_sum(X, poll);
}

namespace {

// A2_i_eq by its loops, every reduction formed afresh. Serves data holding
// NaN, whose payloads depend on operand order, and inputs too large for the
// tables.
double a2_i_eq_plain(const arma::mat& X, tavo::InterruptPoll& poll) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  for (int i = 0; i < n - 1; ++i) {
    const double* a = X.colptr(i);
    for (int j = i + 1; j < n; ++j) {
      const double* b = X.colptr(j);
      for (int k = 0; k < n - 1; ++k) {
        if (k == i || k == j) continue;
        const double* c = X.colptr(k);
        for (int l = k + 1; l < n; ++l) {
          if (l == i || l == j) continue;
          const double* xl = X.colptr(l);
          const double t = tavo::row_reduce(d, [a, b, c, xl](arma::uword r) {
            return (c[r] - xl[r]) * (a[r] - b[r]);
          });
          S += t * t;
        }
      }
      poll.add(static_cast<double>(n) * n * (static_cast<double>(d) + 2.0) / 2.0);
    }
  }
  return S;
}

// C1_i_eq by its loops, with the work hoisted to the outermost loop that
// determines it.
double c1_i_eq_plain(const arma::mat& X, tavo::InterruptPoll& poll) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  arma::vec a(d), b(d), c(d);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      a = X.col(i) - X.col(j);
      for (int k = 0; k < n; ++k) {
        if (k == i || k == j) continue;
        for (int l = 0; l < n; ++l) {
          if (l == i || l == j || l == k) continue;
          b = X.col(k) - X.col(l);
          const double ab = tavo::dot(a, b);
          for (int m = 0; m < n; ++m) {
            if (m == i || m == j || m == k || m == l) continue;
            for (int u = 0; u < n; ++u) {
              if (u == i || u == j || u == k || u == l || u == m) continue;
              c = X.col(m) - X.col(u);
              S += tavo::c1_kernel(ab, a, b, c);
            }
          }
          poll.add(static_cast<double>(n) * n * 3.0 * (static_cast<double>(d) + 1.0));
        }
      }
    }
  }
  return S;
}

// S plus tA[B]^2 over the pairs B = {k, l} disjoint from {i, j}, in pair
// order; out of line so that the sum stays in a register (see add_terms).
TAVO_NOINLINE double disjoint_square_sum(double S, const double* tA,
                                         const tavo::PairIndex& pairs, int i,
                                         int j) {
  const int* first = pairs.first.data();
  const int* second = pairs.second.data();
  const int P = pairs.size();
  for (int B = 0; B < P; ++B) {
    const int k = first[B], l = second[B];
    if (k == i || k == j || l == i || l == j) continue;
    S += tA[B] * tA[B];
  }
  return S;
}

// C1_i_eq from the pair table T expanded to one n x n block per pair:
// column A of E holds E_A(m, u) = T[A, {m, u}] at m n + u, with 0 where
// m = u. For the pairs A = {i, j} and B = {k, l} the terms over (m, u) in
// loop order are then (ab * E_B(m, u)) * E_A(m, u), read from two
// contiguous rows with one index list of the columns outside {i, j, k, l}.
// The list also visits u = m, whose term is a zero: with a finite table,
// (ab * 0) * x is +0 or -0, and adding either leaves the sum as it is (a sum
// that starts at +0 never becomes -0). So each m runs a loop of fixed length
// with no test inside, and the added zeros change no bit.
// The terms of one (A, B) step of c1_i_eq_expanded, added to S. Kept out of
// line: in the caller's loop nest the running sum lives across calls (the
// interrupt poll), which costs no register only if it goes through memory,
// and a store and reload on every add would double the length of the chain.
TAVO_NOINLINE double c1_block(double S, double ab, const double* eA,
                              const double* eB, const int* R, int r, int n) {
  for (int mi = 0; mi < r; ++mi) {
    const double* ra = eA + R[mi] * n;
    const double* rb = eB + R[mi] * n;
    for (int ui = 0; ui < r; ++ui) {
      const int u = R[ui];
      S += (ab * rb[u]) * ra[u];
    }
  }
  return S;
}

double c1_i_eq_expanded(arma::mat& T, const tavo::PairIndex& pairs,
                        tavo::InterruptPoll& poll) {
  const int n = pairs.n;
  const int P = pairs.size();
  const int* index = pairs.index.data();
  arma::mat E(static_cast<arma::uword>(n) * n, P);
  for (int A = 0; A < P; ++A) {
    const double* tA = T.colptr(A);
    double* eA = E.colptr(A);
    for (int m = 0; m < n; ++m) {
      for (int u = 0; u < n; ++u) eA[m * n + u] = m == u ? 0.0 : tA[index[m * n + u]];
    }
  }
  T.reset();

  // The columns outside {i, j}, outside {i, j, k} and outside
  // {i, j, k, l}, each in increasing order; k and l run over the lists
  // themselves.
  std::vector<int> rest2(n), rest3(n), rest4(n);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      const double* eA = E.colptr(index[i * n + j]);
      int r2 = 0;
      for (int m = 0; m < n; ++m) {
        if (m != i && m != j) rest2[r2++] = m;
      }
      for (int ki = 0; ki < r2; ++ki) {
        const int k = rest2[ki];
        std::copy(rest2.begin(), rest2.begin() + ki, rest3.begin());
        std::copy(rest2.begin() + ki + 1, rest2.begin() + r2, rest3.begin() + ki);
        const int r3 = r2 - 1;
        for (int li = 0; li < r3; ++li) {
          const int l = rest3[li];
          std::copy(rest3.begin(), rest3.begin() + li, rest4.begin());
          std::copy(rest3.begin() + li + 1, rest3.begin() + r3, rest4.begin() + li);
          S = c1_block(S, eA[k * n + l], eA, E.colptr(index[k * n + l]),
                       rest4.data(), r3 - 1, n);
        }
        poll.add(1.5 * r3 * r3 * r3);
      }
    }
  }
  return S;
}

}  // namespace

// Sum of <X_i - X_j, X_k - X_l>^2 over the pairs i < j and the pairs k < l
// disjoint from {i, j}; each unordered couple of disjoint pairs enters twice,
// once in each role. Reduced in the two-partial-sum order for every d, never
// by BLAS. Each pair's difference is formed once and each reduction is read
// from a table of all pairs (symmetric: the products commute), or from one
// row of it at a time when the table is too large.
// [[Rcpp::export]]
double A2_i_eq_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  tavo::InterruptPoll poll;
  if (n < 4) return 0.0;
  const double np = static_cast<double>(n) * (n - 1) / 2.0;
  if (tavo::any_nan(X) || !tavo::table_fits(np * d)) return a2_i_eq_plain(X, poll);

  const tavo::PairIndex pairs(n);
  const int P = pairs.size();
  const tavo::PackedColumns D = tavo::packed_pair_differences(X, pairs);
  const bool whole = tavo::table_fits(np * np);
  const arma::mat T = whole ? tavo::pair_product_table(D, poll) : arma::mat();
  // Without the table, each row of it is reduced when its pair comes up.
  std::vector<double> row(whole ? 0 : D.blocks() * tavo::kLanes);
  std::vector<double> u(whole ? 0 : d);

  double S = 0.0;
  for (int A = 0; A < P; ++A) {
    const int i = pairs.first[A], j = pairs.second[A];
    const double* tA;
    if (whole) {
      tA = T.colptr(A);
    } else {
      D.column(A, u.data());
      tavo::packed_product_row(D, 0, u.data(), row.data());
      tA = row.data();
      poll.add(static_cast<double>(P) * d / 4.0);
    }
    S = disjoint_square_sum(S, tA, pairs, i, j);
    poll.add(2.0 * P);
  }
  return S;
}

// Sum of the C1 kernel (<a, b> <b, c>) <a, c>, with a = X_i - X_j,
// b = X_k - X_l, c = X_m - X_u, over every ordered six-tuple of distinct
// columns in loop order (i outermost, u innermost). Each term has
// expectation 8 tr(Sigma^3).
//
// Every inner product of two pair differences is read from a table over
// unordered pairs. Swapping the columns of a pair negates its difference and
// so two of the three inner products in a term; the term itself is then the
// very same double, so each term equals
//   (T[{i,j},{k,l}] * T[{k,l},{m,u}]) * T[{i,j},{m,u}].
// [[Rcpp::export]]
double C1_i_eq_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  tavo::InterruptPoll poll;
  if (n < 6) return 0.0;
  const double np = static_cast<double>(n) * (n - 1) / 2.0;
  if (tavo::any_nan(X) || !tavo::table_fits(np * np) ||
      !tavo::table_fits(np * d)) {
    return c1_i_eq_plain(X, poll);
  }

  const tavo::PairIndex pairs(n);
  const int P = pairs.size();
  // Short differences reduce in packed lanes (the same doubles as dot()
  // there); longer ones go to dot(), R's BLAS.
  arma::mat T = d <= tavo::kShortDot
                    ? tavo::pair_product_table(tavo::packed_pair_differences(X, pairs), poll)
                    : tavo::pair_dot_table(tavo::pair_differences(X, pairs), poll);
  if (tavo::all_finite(T) &&
      tavo::table_fits(static_cast<double>(n) * n * P)) {
    return c1_i_eq_expanded(T, pairs, poll);
  }
  const int* index = pairs.index.data();
  std::vector<int> rest(n);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      const double* tA = T.colptr(index[i * n + j]);
      for (int k = 0; k < n; ++k) {
        if (k == i || k == j) continue;
        for (int l = 0; l < n; ++l) {
          if (l == i || l == j || l == k) continue;
          const int B = index[k * n + l];
          const double* tB = T.colptr(B);
          const double ab = tA[B];
          int r = 0;
          for (int m = 0; m < n; ++m) {
            if (m != i && m != j && m != k && m != l) rest[r++] = m;
          }
          for (int mi = 0; mi < r; ++mi) {
            const int* im = index + rest[mi] * n;
            for (int ui = 0; ui < mi; ++ui) {
              const int C = im[rest[ui]];
              const double q = ab * tB[C];
              S += q * tA[C];
            }
            for (int ui = mi + 1; ui < r; ++ui) {
              const int C = im[rest[ui]];
              const double q = ab * tB[C];
              S += q * tA[C];
            }
          }
          poll.add(1.5 * r * r);
        }
      }
    }
  }
  return S;
}

// Sum of the C1 kernel over B random six-tuples of distinct columns: the
// subsampled counterpart of the sum over all six-tuples. It is a sum, not a
// mean; each term has expectation 8 tr(Sigma^3).
// [[Rcpp::export]]
double C1star_i_eq_cpp(arma::mat& X, int B) {
  const arma::uword d = X.n_rows;
  const arma::uword n = X.n_cols;
  arma::vec a(d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros);
  arma::vec c(d, arma::fill::zeros);
  arma::uvec p(6, arma::fill::zeros);
  double S = 0.0;
  if (B <= 0) return S;
  tavo::ColumnDraw draw;
  tavo::InterruptPoll poll;
  double* ap = a.memptr();
  double* bp = b.memptr();
  double* cp = c.memptr();
  for (int r = 0; r < B; ++r) {
    draw(n, p);
    const double* x0 = X.colptr(p[0]);
    const double* x1 = X.colptr(p[1]);
    const double* x2 = X.colptr(p[2]);
    const double* x3 = X.colptr(p[3]);
    const double* x4 = X.colptr(p[4]);
    const double* x5 = X.colptr(p[5]);
    for (arma::uword i = 0; i < d; ++i) {
      ap[i] = x0[i] - x1[i];
      bp[i] = x2[i] - x3[i];
      cp[i] = x4[i] - x5[i];
    }
    S += tavo::c1_kernel(tavo::dot(a, b), a, b, c);
    poll.add(tavo::draw_ns(n) + d);
  }
  return S;
}
