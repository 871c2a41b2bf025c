// Full-sample estimators: sums over every pair, triple, quadruple or
// six-tuple of distinct columns, divided by the number of tuples (A1_i,
// A2_ir, A3_i, B0, B2, B3) or returned undivided (A1_i_eq, A2_i_eq,
// C1_i_eq, which give 0, not NaN, when there are too few columns).
//
// Every sum keeps one running double, starting at 0, and adds its terms in
// the order of its loops; inner products follow the package's convention
// (inner_product.h). Those two orders fix the last bits of the result. The
// faster paths below reuse inner products from tables instead of
// recomputing them, which gives the same doubles on NaN-free data (both
// conventions are symmetric in their arguments); data holding NaN, whose
// payloads depend on operand order, and inputs whose tables would exceed the
// memory budget (fast_path.h) take paths that form every inner product
// afresh.
#include <algorithm>
#include <climits>

#include "c1_kernel.h"
#include "estimators.h"
#include "gram_table.h"
#include "messages.h"
#include "packed_columns.h"
#include "pair_differences.h"
#include "tuple_counts.h"

namespace tavo {
namespace full_sample {
namespace {

// ---------------------------------------------------------------------------
// A2_ir: X pairs outer, Y pairs inner, each in pair order. Its three paths
// differ in where the Y differences come from.

// S after adding add_pair(S, c) for the difference c = X_j - X_i of every
// pair i < j, in pair order. work_per_pair: rough nanoseconds, for the poll.
template <typename AddPair>
double over_x_pairs(const arma::mat& X, double work_per_pair, InterruptPoll& poll,
                    AddPair add_pair) {
  const arma::uword d = X.n_rows;
  const int n1 = static_cast<int>(X.n_cols);
  std::vector<double> xd(d);
  double* xp = xd.data();
  double S = 0.0;
  for (int i = 0; i < n1 - 1; ++i) {
    const double* xi = X.colptr(i);
    for (int j = i + 1; j < n1; ++j) {
      const double* xj = X.colptr(j);
      for (arma::uword r = 0; r < d; ++r) xp[r] = xj[r] - xi[r];
      S = add_pair(S, xp);
      poll.add(work_per_pair);
    }
  }
  return S;
}

// Calls fill(pair, k, l) for the pairs k < l of n columns in pair order.
template <typename Fill>
void for_each_pair(int n, Fill fill) {
  int pair = 0;
  for (int k = 0; k < n - 1; ++k) {
    for (int l = k + 1; l < n; ++l) fill(pair++, k, l);
  }
}

// Short NaN-free data: the m2 Y differences packed eight to a block, whose
// reductions advance together; each block's squares join the sum while the
// next block's reductions, independent of it, are under way.
double a2_ir_packed(const arma::mat& X, const arma::mat& Y, int m2, InterruptPoll& poll) {
  const arma::uword d = X.n_rows;
  std::vector<int> first(m2), second(m2);
  for_each_pair(static_cast<int>(Y.n_cols), [&](int p, int k, int l) {
    first[p] = k;
    second[p] = l;
  });
  const PackedColumns packed(m2, d, [&](arma::uword p, double* out) {
    const double* yk = Y.colptr(first[p]);
    const double* yl = Y.colptr(second[p]);
    for (arma::uword r = 0; r < d; ++r) out[r] = yl[r] - yk[r];
  });
  return over_x_pairs(X, m2 * (d + 2.0), poll, [&packed](double S, const double* xp) {
    for (arma::uword b = 0; b < packed.blocks(); ++b) {
      double v[kLanes];
      packed.reduce_products(xp, b, v);
      S = add_squares(S, v, packed.lanes(b));
    }
    return S;
  });
}

// The m2 Y differences stored as columns, each reduced by dot().
double a2_ir_stored(const arma::mat& X, const arma::mat& Y, int m2, InterruptPoll& poll) {
  const arma::uword d = X.n_rows;
  arma::mat yd(d, m2);
  std::vector<const double*> ycols(m2);
  for_each_pair(static_cast<int>(Y.n_cols), [&](int p, int k, int l) {
    const double* yk = Y.colptr(k);
    const double* yl = Y.colptr(l);
    double* yq = yd.colptr(p);
    for (arma::uword r = 0; r < d; ++r) yq[r] = yl[r] - yk[r];
    ycols[p] = yq;
  });
  std::vector<double> u(m2);
  return over_x_pairs(X, m2 * (d + 2.0), poll, [&](double S, const double* xp) {
    dot_many(xp, ycols.data(), m2, d, u.data());
    return add_squares(S, u.data(), m2);
  });
}

// Every Y difference formed again for every X pair: no table at all.
double a2_ir_plain(const arma::mat& X, const arma::mat& Y, double pairs2,
                   InterruptPoll& poll) {
  const arma::uword d = X.n_rows;
  const int n2 = static_cast<int>(Y.n_cols);
  std::vector<double> yd(d);
  double* yq = yd.data();
  return over_x_pairs(X, pairs2 * (d + 2.0), poll, [&](double S, const double* xp) {
    for_each_pair(n2, [&](int, int k, int l) {
      const double* yk = Y.colptr(k);
      const double* yl = Y.colptr(l);
      for (arma::uword r = 0; r < d; ++r) yq[r] = yl[r] - yk[r];
      const double v = dot(xp, yq, d);
      S += v * v;
    });
    return S;
  });
}

// ---------------------------------------------------------------------------
// A3_i: six running sums over a triple loop.

struct A3Sums {
  double H = 0.0, T = 0.0, U = 0.0, V = 0.0, W = 0.0, Z = 0.0;
};

// k = k0 .. k1-1 of an (i, j) step with i != j and k outside {i, j}: all
// three exclusion factors are 1, and the products are the same doubles
// without them. The sums live in registers for the whole run. With Lanes
// (NaN-free tables), the products of two k are formed in packed lanes and
// then added one by one, in the same order.
template <bool Lanes>
inline void a3_run(const double* ri, const double* rj, int k0, int k1,
                   double t, double h, double* sums) {
  double U = sums[0], V = sums[1], W = sums[2], Z = sums[3];
  int k = k0;
  if (Lanes) {
    const lanes::Pair t2 = lanes::pair(t);
    const lanes::Pair h2 = lanes::pair(h);
    for (; k + 2 <= k1; k += 2) {
      const lanes::Pair w = lanes::Two::load(ri + k), c = lanes::Two::load(rj + k);
      const lanes::Pair pu = t2 * c, pv = w * t2, pw = (t2 + w) * c, pz = c * h2;
      U += lanes::lo(pu); V += lanes::lo(pv); W += lanes::lo(pw); Z += lanes::lo(pz);
      U += lanes::hi(pu); V += lanes::hi(pv); W += lanes::hi(pw); Z += lanes::hi(pz);
    }
  }
  for (; k < k1; ++k) {
    const double w = ri[k], c = rj[k];
    U += t * c;
    V += w * t;
    W += (t + w) * c;
    Z += c * h;
  }
  sums[0] = U; sums[1] = V; sums[2] = W; sums[3] = Z;
}

// One (i, j) step of the triple loop: every k in increasing order.
// ri[k] = <Y_i, Y_k> and rj[k] = <Y_j, Y_k>, so t = rj[i] = <Y_j, Y_i>,
// w = ri[k] and c = rj[k]; h = <Y_i, Y_i>. Where the exclusion factors D, a,
// b are all 1 the products are the same doubles without them; the terms
// where one of them is 0 are formed in full, so a NaN or an infinity still
// reaches the sums through them.
template <bool Lanes>
inline void a3_pair(A3Sums& s, const double* ri, const double* rj, int i,
                    int j, int n, double h) {
  const double t = rj[i];
  if (i == j) {
    const double D = 0.0;
    double T = s.T, U = s.U, V = s.V, W = s.W, Z = s.Z;
    T += (t * t) * D;
    for (int k = 0; k < n; ++k) {
      const double w = ri[k], c = rj[k];
      const double a = (i != k) ? 1.0 : 0.0;
      U += (((t * c) * D) * a) * a;
      V += (w * t) * D;
      W += (((t + w) * c) * a) * a;
      Z += (((c * h) * D) * a) * a;
    }
    s.T = T; s.U = U; s.V = V; s.W = W; s.Z = Z;
    return;
  }
  s.T += t * t;
  double sums[4] = {s.U, s.V, s.W, s.Z};
  const auto excluded = [&](int k) {
    const double w = ri[k], c = rj[k];
    const double a = (i != k) ? 1.0 : 0.0;
    const double b = (j != k) ? 1.0 : 0.0;
    sums[0] += ((t * c) * a) * b;
    sums[1] += w * t;
    sums[2] += (((t + w) * c) * a) * b;
    sums[3] += ((c * h) * a) * b;
  };
  const int lo = i < j ? i : j;
  const int hi = i < j ? j : i;
  a3_run<Lanes>(ri, rj, 0, lo, t, h, sums);
  excluded(lo);
  a3_run<Lanes>(ri, rj, lo + 1, hi, t, h, sums);
  excluded(hi);
  a3_run<Lanes>(ri, rj, hi + 1, n, t, h, sums);
  s.U = sums[0]; s.V = sums[1]; s.W = sums[2]; s.Z = sums[3];
}

// ---------------------------------------------------------------------------
// A2_i_eq and C1_i_eq: sums over pairs of pairs and triples of pairs.

// A2_i_eq by its loops, every reduction formed afresh.
double a2_i_eq_plain(const arma::mat& X, InterruptPoll& poll) {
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
          const double t = row_reduce(d, [a, b, c, xl](arma::uword r) {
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

// S plus tA[B]^2 over the pairs B = {k, l} disjoint from {i, j}, in pair
// order; out of line so that the sum stays in a register (see add_terms).
TAVO_NOINLINE double disjoint_square_sum(double S, const double* tA,
                                         const PairIndex& pairs, int i, int j) {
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

// A2_i_eq from the pair differences, formed once: each row of the table of
// their reductions is read from the whole table when it fits, else reduced
// when its pair comes up.
double a2_i_eq_pair_table(const arma::mat& X, InterruptPoll& poll) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  const double np = static_cast<double>(n) * (n - 1) / 2.0;
  const PairIndex pairs(n);
  const int P = pairs.size();
  const PackedColumns D = packed_pair_differences(X, pairs);
  const bool whole = table_fits(np * np);
  const arma::mat T = whole ? pair_product_table(D, poll) : arma::mat();
  std::vector<double> row(whole ? 0 : D.blocks() * kLanes);
  std::vector<double> u(whole ? 0 : d);
  double S = 0.0;
  for (int A = 0; A < P; ++A) {
    const double* tA;
    if (whole) {
      tA = T.colptr(A);
    } else {
      D.column(A, u.data());
      packed_product_row(D, 0, u.data(), row.data());
      tA = row.data();
      poll.add(static_cast<double>(P) * d / 4.0);
    }
    S = disjoint_square_sum(S, tA, pairs, pairs.first[A], pairs.second[A]);
    poll.add(2.0 * P);
  }
  return S;
}

// C1_i_eq by its loops, with the work hoisted to the outermost loop that
// determines it.
double c1_i_eq_plain(const arma::mat& X, InterruptPoll& poll) {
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
          const double ab = dot(a, b);
          for (int m = 0; m < n; ++m) {
            if (m == i || m == j || m == k || m == l) continue;
            for (int u = 0; u < n; ++u) {
              if (u == i || u == j || u == k || u == l || u == m) continue;
              c = X.col(m) - X.col(u);
              S += c1_kernel(ab, a, b, c);
            }
          }
          poll.add(static_cast<double>(n) * n * 3.0 * (static_cast<double>(d) + 1.0));
        }
      }
    }
  }
  return S;
}

// C1_i_eq with every inner product read from the table T over unordered
// pairs: each term is (T[{i,j},{k,l}] * T[{k,l},{m,u}]) * T[{i,j},{m,u}].
double c1_i_eq_table(const arma::mat& T, const PairIndex& pairs, InterruptPoll& poll) {
  const int n = pairs.n;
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

// C1_i_eq from the pair table T expanded to one n x n block per pair:
// column A of E holds E_A(m, u) = T[A, {m, u}] at m n + u, with 0 where
// m = u. For the pairs A = {i, j} and B = {k, l} the terms over (m, u) in
// loop order are then (ab * E_B(m, u)) * E_A(m, u), read from two
// contiguous rows with one index list of the columns outside {i, j, k, l}.
// The list also visits u = m, whose term is a zero: with a finite table,
// (ab * 0) * x is +0 or -0, and adding either leaves the sum as it is (a sum
// that starts at +0 never becomes -0). So each m runs a loop of fixed length
// with no test inside, and the added zeros change no bit. T is released
// once expanded.
double c1_i_eq_expanded(arma::mat& T, const PairIndex& pairs, InterruptPoll& poll) {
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

// ---------------------------------------------------------------------------
// B3: triples i < j < k with k innermost; each term is
// <X_k, X_i> * (<X_i, X_j> * <X_j, X_k>).

double b3_table(const arma::mat& X, InterruptPoll& poll) {
  const int n = static_cast<int>(X.n_cols);
  const arma::mat G = gram_table(X, poll);
  double S = 0.0;
  for (int i = 0; i < n - 2; ++i) {
    const double* gi = G.colptr(i);
    for (int j = i + 1; j < n - 1; ++j) {
      const double gij = gi[j];
      const double* gj = G.colptr(j);
      for (int k = j + 1; k < n; ++k) S += gi[k] * (gij * gj[k]);
      poll.add(2.0 * (n - j));
    }
  }
  return S;
}

// Every inner product in the argument order of the definition, so NaN
// payloads come out as in the plain triple loop.
double b3_rows(const arma::mat& X, InterruptPoll& poll) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  const GramRows gram_row(X);
  std::vector<double> ki(n);  // <X_k, X_i>
  std::vector<double> jk(n);  // <X_j, X_k>, k > j
  double S = 0.0;
  for (int i = 0; i < n - 2; ++i) {
    for (int k = i + 1; k < n; ++k) ki[k] = dot(X.colptr(k), X.colptr(i), d);
    for (int j = i + 1; j < n - 1; ++j) {
      const double ij = dot(X.colptr(i), X.colptr(j), d);
      gram_row(j, j + 1, jk.data() + j + 1, poll);
      for (int k = j + 1; k < n; ++k) {
        const double h = ij * jk[k];
        S += ki[k] * h;
      }
    }
  }
  return S;
}

}  // namespace

// ---------------------------------------------------------------------------

// Sum of squared distances over all pairs i < j of distinct columns, divided
// by n(n - 1): the trace of the unbiased sample covariance matrix. Each term
// is <c, c> for the difference c = X_j - X_i, added in pair order (0,1),
// (0,2), ..., (n-2,n-1). Short columns are reduced straight from the data,
// several pairs at a time (the same doubles as reducing a stored c); longer
// ones store c and hand it to BLAS, whose chain of adds then sets the pace.
// The differences are formed eight columns i at a time, so that each column
// j is read from memory once per eight pairs; the distances of a tile are
// kept and added in pair order.
double A1_i(const arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  InterruptPoll poll;
  double S = 0.0;
  if (d <= kShortDot) {
    S = pair_distance_sum(X, poll);
  } else {
    std::vector<double> diffs(d * kLanes);
    S = tiled_pair_sum(
        n, [](int, int) {},
        [&X, &diffs, d](int i0, int w, int j, double* out) {
          const double* xj = X.colptr(j);
          const int lanes = j - i0 < w ? j - i0 : w;
          for (int l = 0; l < lanes; ++l) {
            const double* xi = X.colptr(i0 + l);
            double* c = diffs.data() + l * d;
            arma::uword r = 0;
            for (; r + 2 <= d; r += 2) {
              const lanes::Pair v = lanes::Two::load(xj + r) - lanes::Two::load(xi + r);
              std::memcpy(c + r, &v, sizeof v);
            }
            if (r < d) c[r] = xj[r] - xi[r];
            out[l] = dot(c, c, d);
          }
        },
        static_cast<double>(d), poll);
  }
  return S / falling_factorial(n, 2);
}

// Mean of <X_j - X_i, Y_l - Y_k>^2 over all pairs i < j of columns of X and
// all pairs k < l of columns of Y: an unbiased estimate of tr(Sigma1 Sigma2).
// Terms are added X pairs outer, Y pairs inner, each in pair order; the
// inner products keep the X difference first. Every Y difference is formed
// once when the table of them fits, else once per X pair.
double A2_ir(const arma::mat& X, const arma::mat& Y) {
  const arma::uword d = X.n_rows;
  const int n1 = static_cast<int>(X.n_cols);
  const int n2 = static_cast<int>(Y.n_cols);
  double S = 0.0;
  if (n1 >= 2 && n2 >= 2) {
    if (Y.n_rows != d) throw_length_mismatch();
    InterruptPoll poll;
    const double pairs2 = static_cast<double>(n2) * (n2 - 1) / 2.0;
    const bool store = pairs2 <= INT_MAX && table_fits(pairs2 * d);
    const int m2 = store ? static_cast<int>(pairs2) : 0;
    if (!store) {
      S = a2_ir_plain(X, Y, pairs2, poll);
    } else if (d <= kShortDot && !any_nan(X) && !any_nan(Y)) {
      S = a2_ir_packed(X, Y, m2, poll);
    } else {
      S = a2_ir_stored(X, Y, m2, poll);
    }
  }
  const double c1 = Rf_choose(static_cast<double>(n1), 2.0);
  const double c2 = Rf_choose(static_cast<double>(n2), 2.0);
  return S / ((4.0 * c1) * c2);
}

// Unbiased estimate of tr(Sigma^2):
//   (1/P(n,2)) sum <X_i,X_j>^2 - (2/P(n,3)) sum <X_i,X_j><X_j,X_k>
//     + (1/P(n,4)) sum <X_i,X_j><X_k,X_l>
// over ordered tuples of distinct columns, from a triple loop whose
// accumulators give the quadruple sum through the squared norm of the
// column sum.
//
// The data are centred first. The value depends on column differences only,
// but the loop works on raw inner products and removes the mean at the end
// through S0; on uncentred data whose mean is large against their spread
// that cancels catastrophically (a shift of 1e3 spreads already gives an
// error of order one, larger shifts negative values). The centred copy costs
// one d x n matrix.
//
// Excluded index combinations are added as zero products, not skipped, so a
// NaN or infinite inner product anywhere reaches the sum.
double A3_i(const arma::mat& X) {
  const int n = static_cast<int>(X.n_cols);

  // Y_i = X_i - m, one subtraction per element. Without columns there is no
  // mean to subtract.
  arma::mat Y(X);
  if (n > 0) Y.each_col() -= arma::mean(X, 1);

  double mu;
  {
    const arma::mat m = arma::mean(Y, 1);
    mu = dot(m.memptr(), m.memptr(), m.n_elem);
  }
  const double nd = static_cast<double>(n);
  const double S0 = (nd * nd) * mu;

  InterruptPoll poll;
  const GramSource gram(Y, poll);
  std::vector<double> row_i(gram.tabled() ? 0 : n), row_j(gram.tabled() ? 0 : n);
  A3Sums s;
  for (int i = 0; i < n; ++i) {
    const double* ri = gram.row(i, row_i.data());
    const double h = ri[i];
    s.H += h;
    for (int j = 0; j < n; ++j) {
      const double* rj = gram.row(j, row_j.data());
      if (gram.tabled()) {
        a3_pair<true>(s, ri, rj, i, j, n, h);
      } else {
        a3_pair<false>(s, ri, rj, i, j, n, h);
      }
    }
    poll.add(2.0 * nd * nd);
  }
  const double H = s.H, T = s.T, U = s.U, V = s.V, W = s.W, Z = s.Z;

  const double q2 = (nd - 2.0) * (nd - 3.0);
  const double q1 = 2.0 * nd - 5.0;
  const double P4 = falling_factorial(n, 4);
  const double N = ((((q2 * T - q1 * U) - W) - Z) - V) + S0 * (S0 - H);
  return N / P4;
}

// Sum of ||X_i - X_j||^2 over the pairs i < j. Each distance is reduced
// straight from the columns, without a stored difference and never by BLAS,
// so for d <= 32 every term is the same double as in A1_i.
double A1_i_eq(const arma::mat& X) {
  InterruptPoll poll;
  return pair_distance_sum(X, poll);
}

// Sum of <X_i - X_j, X_k - X_l>^2 over the pairs i < j and the pairs k < l
// disjoint from {i, j}; each unordered couple of disjoint pairs enters twice,
// once in each role. Reduced in the two-partial-sum order for every d, never
// by BLAS.
double A2_i_eq(const arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  InterruptPoll poll;
  if (n < 4) return 0.0;
  const double np = static_cast<double>(n) * (n - 1) / 2.0;
  if (any_nan(X) || !table_fits(np * d)) return a2_i_eq_plain(X, poll);
  return a2_i_eq_pair_table(X, poll);
}

// Sum of the C1 kernel (<a, b> <b, c>) <a, c>, with a = X_i - X_j,
// b = X_k - X_l, c = X_m - X_u, over every ordered six-tuple of distinct
// columns in loop order (i outermost, u innermost). Each term has
// expectation 8 tr(Sigma^3).
//
// The fast paths read every inner product of two pair differences from a
// table over unordered pairs. Swapping the columns of a pair negates its
// difference and so two of the three inner products in a term; the term
// itself is then the very same double.
double C1_i_eq(const arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  InterruptPoll poll;
  if (n < 6) return 0.0;
  const double np = static_cast<double>(n) * (n - 1) / 2.0;
  if (any_nan(X) || !table_fits(np * np) || !table_fits(np * d)) {
    return c1_i_eq_plain(X, poll);
  }
  const PairIndex pairs(n);
  // Short differences reduce in packed lanes (the same doubles as dot()
  // there); longer ones go to dot(), R's BLAS.
  arma::mat T = d <= kShortDot
                    ? pair_product_table(packed_pair_differences(X, pairs), poll)
                    : pair_dot_table(pair_differences(X, pairs), poll);
  if (all_finite(T) && table_fits(static_cast<double>(n) * n * pairs.size())) {
    return c1_i_eq_expanded(T, pairs, poll);
  }
  return c1_i_eq_table(T, pairs, poll);
}

// Mean squared norm of the columns.
double B0(const arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  for (int i = 0; i < n; ++i) S += dot(X.colptr(i), X.colptr(i), d);
  return S / static_cast<double>(n);
}

// Mean of <X_i, X_j>^2 over ordered pairs i != j, row by row.
double B2(const arma::mat& X) {
  const int n = static_cast<int>(X.n_cols);
  const double nd = static_cast<double>(n);
  InterruptPoll poll;
  const GramSource gram(X, poll);
  std::vector<double> row(gram.tabled() ? 0 : n);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    const double* gi = gram.row(i, row.data());
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      const double u = gi[j];
      S += u * u;
    }
    poll.add(2.0 * nd);
  }
  return S / falling_factorial(n, 2);
}

// Mean of <X_i, X_j> <X_j, X_k> <X_k, X_i> over i < j < k.
double B3(const arma::mat& X) {
  const double nd = static_cast<double>(X.n_cols);
  InterruptPoll poll;
  const double S = !any_nan(X) && table_fits(nd * nd) ? b3_table(X, poll) : b3_rows(X, poll);
  return S / Rf_choose(nd, 3.0);
}

}  // namespace full_sample
}  // namespace tavo
