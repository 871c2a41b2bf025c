// Plain implementations of the estimators, kept as the reference that the
// package's fast paths must reproduce bit for bit. Each follows its
// definition literally: the loop order, the operand order within every
// product, fresh inner products for every term, and the divisors. Also the
// tests' references for the orders of work that the package fixes: the
// two-partial-sum reduction, R's BLAS ddot and std::sort's order of keys.
// One translation unit, so that a test run compiles it once.
#include <RcppArmadillo.h>
#include <R_ext/BLAS.h>
#include <algorithm>
#include <utility>
#include <vector>
// [[Rcpp::depends(RcppArmadillo)]]

// ---------------------------------------------------------------------------
// Reductions

// The two-partial-sum order of a reduction over d elements: the terms of
// even and odd positions (counted from 0) in two running sums, in increasing
// order, added at the end.
template <typename Term>
static double oreduce(arma::uword d, Term term) {
  double even = 0.0, odd = 0.0;
  arma::uword i = 0;
  for (; i + 1 < d; i += 2) {
    even += term(i);
    odd += term(i + 1);
  }
  if (i < d) even += term(i);
  return even + odd;
}

static double blas_dot(const double* u, const double* v, arma::uword d) {
  int len = static_cast<int>(d), one = 1;
  return F77_CALL(ddot)(&len, u, &one, v, &one);
}

// Inner product of two stored vectors: two partial sums up to 32 elements,
// R's BLAS beyond.
static double odot(const double* u, const double* v, arma::uword d) {
  if (d > 32) return blas_dot(u, v, d);
  return oreduce(d, [&](arma::uword i) { return u[i] * v[i]; });
}

static double odot(const arma::vec& u, const arma::vec& v) {
  if (u.n_elem != v.n_elem) {
    throw std::logic_error("dot(): objects must have the same number of elements");
  }
  return odot(u.memptr(), v.memptr(), u.n_elem);
}

// The sum of the elements of `e` in the two-partial-sum order.
// [[Rcpp::export]]
double two_partial_sums(Rcpp::NumericVector e) {
  const double* x = e.begin();
  return oreduce(e.size(), [&](arma::uword i) { return x[i]; });
}

// [[Rcpp::export]]
double blas_ddot(Rcpp::NumericVector x, Rcpp::NumericVector y) {
  return blas_dot(x.begin(), y.begin(), x.size());
}

// ---------------------------------------------------------------------------
// The column draw

// 0-based indices of `keys` in the order in which std::sort leaves
// (key, index) pairs when it compares the keys alone.
static std::vector<int> std_sort_order(const std::vector<int>& keys) {
  typedef std::pair<int, int> KeyIndex;
  std::vector<KeyIndex> pairs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    pairs.push_back(KeyIndex(keys[i], static_cast<int>(i)));
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const KeyIndex& a, const KeyIndex& b) { return a.first < b.first; });
  std::vector<int> order(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) order[i] = pairs[i].second;
  return order;
}

// 1-based indices of `keys` in the order std::sort puts them.
// [[Rcpp::export]]
Rcpp::IntegerVector sort_by_key(Rcpp::IntegerVector keys) {
  std::vector<int> order = std_sort_order(std::vector<int>(keys.begin(), keys.end()));
  for (int& i : order) ++i;
  return Rcpp::IntegerVector(order.begin(), order.end());
}

// The k-column draw in its plain form: a fresh permutation of all n indices
// for every draw, keys floor(runif(0, 32767)) in index order, std::sort on
// the key alone, then the first k indices.
static arma::uvec odraw(arma::uword n, arma::uword k) {
  if (n == 0) throw std::out_of_range("Col::head(): size out of bounds");
  std::vector<int> keys(n);
  for (arma::uword i = 0; i < n; ++i) keys[i] = static_cast<int>(Rf_runif(0.0, 32767.0));
  const std::vector<int> order = std_sort_order(keys);
  if (n < k) throw std::out_of_range("Col::head(): size out of bounds");
  arma::uvec idx(k);
  for (arma::uword j = 0; j < k; ++j) idx[j] = order[j];
  return idx;
}

// Keys on which std::sort's quicksort degenerates, so that it falls back to
// heap sort: McIlroy's adversary ("A killer adversary for quicksort",
// 1999) fixes the keys while std::sort compares them. Every key starts as
// "gas"; when two gas keys meet, one of them is frozen to the next solid
// value. `low` freezes ascending values below the gas, which makes every
// left part small; otherwise descending values above it make every right
// part small, so the degenerate ranges hold the first positions.
// [[Rcpp::export]]
Rcpp::IntegerVector quicksort_adversary(int n, bool low) {
  const int gas = low ? n : -1;
  std::vector<int> key(n, gas);
  int solid = low ? 0 : n;
  int candidate = 0;
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    if (key[x] == gas && key[y] == gas) {
      key[x == candidate ? x : y] = low ? solid++ : --solid;
    }
    if (key[x] == gas) {
      candidate = x;
    } else if (key[y] == gas) {
      candidate = y;
    }
    return key[x] < key[y];
  });
  return Rcpp::IntegerVector(key.begin(), key.end());
}

// ---------------------------------------------------------------------------
// Full-sample sums

// [[Rcpp::export]]
double oracle_A1_i(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  arma::vec a(d, arma::fill::zeros), b(d, arma::fill::zeros), c(d, arma::fill::zeros);
  double S = 0.0;
  for (int i = 0; i < n - 1; ++i) {
    a = X.col(i);
    for (int j = i + 1; j < n; ++j) {
      b = X.col(j);
      c = b - a;
      S += odot(c, c);
    }
  }
  return S / (static_cast<double>(n) * (static_cast<double>(n) - 1.0));
}

// [[Rcpp::export]]
double oracle_B0(arma::mat& X) {
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  for (int i = 0; i < n; ++i) S += odot(X.colptr(i), X.colptr(i), X.n_rows);
  return S / static_cast<double>(n);
}

// [[Rcpp::export]]
double oracle_B2(arma::mat& X) {
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      const double u = odot(X.colptr(i), X.colptr(j), X.n_rows);
      S += u * u;
    }
  }
  const double nd = static_cast<double>(n);
  return S / ((nd - 1.0) * nd);
}

// [[Rcpp::export]]
double oracle_B3(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  arma::vec a(d, arma::fill::zeros), b(d, arma::fill::zeros), c(d, arma::fill::zeros);
  double S = 0.0;
  for (int i = 0; i < n - 2; ++i) {
    for (int j = i + 1; j < n - 1; ++j) {
      for (int k = j + 1; k < n; ++k) {
        a = X.col(i);
        b = X.col(j);
        c = X.col(k);
        const double h = odot(a, b) * odot(b, c);
        const double t = odot(c, a) * h;
        S += t;
      }
    }
  }
  return S / Rf_choose(static_cast<double>(n), 3.0);
}

// [[Rcpp::export]]
double oracle_A2_ir(arma::mat& X, arma::mat& Y) {
  const arma::uword d = X.n_rows;
  const int n1 = static_cast<int>(X.n_cols), n2 = static_cast<int>(Y.n_cols);
  arma::vec a(d, arma::fill::zeros), xd(d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros), yd(d, arma::fill::zeros);
  double S = 0.0;
  for (int i = 0; i < n1 - 1; ++i) {
    a = X.col(i);
    for (int j = i + 1; j < n1; ++j) {
      xd = X.col(j) - a;
      if (n2 < 2) continue;
      for (int k = 0; k < n2 - 1; ++k) {
        b = Y.col(k);
        for (int l = k + 1; l < n2; ++l) {
          yd = Y.col(l) - b;
          const double u = odot(xd, yd);
          S += u * u;
        }
      }
    }
  }
  const double c1 = Rf_choose(static_cast<double>(n1), 2.0);
  const double c2 = Rf_choose(static_cast<double>(n2), 2.0);
  return S / ((4.0 * c1) * c2);
}

// The triple loop on the centred data, with excluded terms added as zero
// products.
// [[Rcpp::export]]
double oracle_A3_i(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  arma::mat Y(X);
  if (n > 0) Y.each_col() -= arma::mean(X, 1);
  const arma::mat m = arma::mean(Y, 1);
  const double mu = odot(m.memptr(), m.memptr(), m.n_elem);
  const double nd = static_cast<double>(n);
  const double S0 = (nd * nd) * mu;
  double H = 0.0, T = 0.0, U = 0.0, V = 0.0, W = 0.0, Z = 0.0;
  for (int i = 0; i < n; ++i) {
    const double h = odot(Y.colptr(i), Y.colptr(i), d);
    H += h;
    for (int j = 0; j < n; ++j) {
      const double t = odot(Y.colptr(j), Y.colptr(i), d);
      const double D = (i != j) ? 1.0 : 0.0;
      T += (t * t) * D;
      for (int k = 0; k < n; ++k) {
        const double w = odot(Y.colptr(i), Y.colptr(k), d);
        const double c = odot(Y.colptr(j), Y.colptr(k), d);
        const double a = (i != k) ? 1.0 : 0.0;
        const double b = (j != k) ? 1.0 : 0.0;
        U += (((t * c) * D) * a) * b;
        V += (w * t) * D;
        W += (((t + w) * c) * a) * b;
        Z += (((c * h) * D) * a) * b;
      }
    }
  }
  const double q2 = (nd - 2.0) * (nd - 3.0);
  const double q1 = 2.0 * nd - 5.0;
  const double P4 = nd * (nd - 1.0) * (nd - 2.0) * (nd - 3.0);
  const double N = ((((q2 * T - q1 * U) - W) - Z) - V) + S0 * (S0 - H);
  return N / P4;
}

// [[Rcpp::export]]
double oracle_A1_i_eq(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  arma::vec a(d, arma::fill::zeros);
  for (int i = 0; i < n - 1; ++i) {
    a = X.col(i);
    for (int j = i + 1; j < n; ++j) {
      const double* x = X.colptr(j);
      S += oreduce(d, [&](arma::uword r) { const double e = a[r] - x[r]; return e * e; });
    }
  }
  return S;
}

// [[Rcpp::export]]
double oracle_A2_i_eq(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  double S = 0.0;
  arma::vec a(d, arma::fill::zeros), b(d, arma::fill::zeros), c(d, arma::fill::zeros);
  for (int i = 0; i < n - 1; ++i) {
    a = X.col(i);
    for (int j = i + 1; j < n; ++j) {
      b = X.col(j);
      for (int k = 0; k < n - 1; ++k) {
        if (k == i || k == j) continue;
        c = X.col(k);
        for (int l = k + 1; l < n; ++l) {
          if (l == i || l == j) continue;
          const double* x = X.colptr(l);
          const double t = oreduce(d, [&](arma::uword r) { return (c[r] - x[r]) * (a[r] - b[r]); });
          S += t * t;
        }
      }
    }
  }
  return S;
}

// [[Rcpp::export]]
double oracle_C1_i_eq(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  arma::vec xi(d, arma::fill::zeros), a(d, arma::fill::zeros), xk(d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros), xm(d, arma::fill::zeros), c(d, arma::fill::zeros);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    xi = X.col(i);
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      a = xi - X.col(j);
      for (int k = 0; k < n; ++k) {
        if (k == i || k == j) continue;
        xk = X.col(k);
        for (int l = 0; l < n; ++l) {
          if (l == i || l == j || l == k) continue;
          b = xk - X.col(l);
          const double p = odot(a, b);
          for (int m = 0; m < n; ++m) {
            if (m == i || m == j || m == k || m == l) continue;
            xm = X.col(m);
            for (int u = 0; u < n; ++u) {
              if (u == i || u == j || u == k || u == l || u == m) continue;
              c = xm - X.col(u);
              const double q = p * odot(b, c);
              S += q * odot(a, c);
            }
          }
        }
      }
    }
  }
  return S;
}

// ---------------------------------------------------------------------------
// Subsampled sums

// [[Rcpp::export]]
double oracle_A1star_i(const arma::mat& X, int B) {
  if (B <= 0) return 0.0 / (2.0 * B);
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    const arma::uvec p = odraw(X.n_cols, 2);
    const double* x0 = X.colptr(p[0]);
    const double* x1 = X.colptr(p[1]);
    T += oreduce(X.n_rows, [&](arma::uword i) { const double e = x0[i] - x1[i]; return e * e; });
  }
  return T / (2.0 * B);
}

// [[Rcpp::export]]
double oracle_A3star_i(const arma::mat& X, int B) {
  if (B <= 0) return 0.0 / (4.0 * B);
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    const arma::uvec p = odraw(X.n_cols, 4);
    const double *x0 = X.colptr(p[0]), *x1 = X.colptr(p[1]);
    const double *x2 = X.colptr(p[2]), *x3 = X.colptr(p[3]);
    const double t = oreduce(X.n_rows, [&](arma::uword i) { return (x0[i] - x1[i]) * (x2[i] - x3[i]); });
    T += t * t;
  }
  return T / (4.0 * B);
}

// [[Rcpp::export]]
double oracle_A2star_ir(const arma::mat& X, arma::mat& Y, int B) {
  if (B <= 0) return 0.0 / (4.0 * B);
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    const arma::uvec p = odraw(X.n_cols, 2);
    const arma::uvec q = odraw(Y.n_cols, 2);
    if (Y.n_rows != X.n_rows) {
      throw std::logic_error("dot(): objects must have the same number of elements");
    }
    const double *x0 = X.colptr(p[0]), *x1 = X.colptr(p[1]);
    const double *y0 = Y.colptr(q[0]), *y1 = Y.colptr(q[1]);
    const double t = oreduce(X.n_rows, [&](arma::uword i) { return (x0[i] - x1[i]) * (y0[i] - y1[i]); });
    T += t * t;
  }
  return T / (4.0 * B);
}

// Drawn columns are copied into a work matrix and the sums of differences
// are formed from the copies, group by group.
// [[Rcpp::export]]
double oracle_C5star(const Rcpp::List& L, int B) {
  if (Rf_xlength(L) < 1) {
    Rcpp::stop("C5star needs a list of at least one group matrix, not an empty list");
  }
  const arma::uword K = Rf_xlength(L);
  std::vector<arma::mat> M;
  for (arma::uword k = 0; k < K; ++k) M.push_back(Rcpp::as<arma::mat>(VECTOR_ELT(L, k)));
  const arma::uword d = M[0].n_rows;
  arma::vec a(d, arma::fill::zeros), b(d, arma::fill::zeros), c(d, arma::fill::zeros);
  arma::mat Z(d, 6 * K, arma::fill::zeros);
  if (B <= 0) return 0.0 / (8.0 * B);
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    a.zeros();
    b.zeros();
    c.zeros();
    for (arma::uword k = 0; k < K; ++k) {
      const arma::uvec p = odraw(M[k].n_cols, 6);
      const arma::uword z = 6 * k;
      for (arma::uword j = 0; j < 6; ++j) Z.col(z + j) = M[k].col(p[j]);
      a += Z.col(z) - Z.col(z + 1);
      b += Z.col(z + 2) - Z.col(z + 3);
      c += Z.col(z + 4) - Z.col(z + 5);
    }
    const double ab = odot(a, b);
    const double bc = odot(b, c);
    const double ca = odot(c, a);
    T += (ab * bc) * ca;
  }
  return T / (8.0 * B);
}

// [[Rcpp::export]]
double oracle_C1star_i_eq(arma::mat& X, int B) {
  const arma::uword d = X.n_rows;
  arma::vec a(d, arma::fill::zeros), b(d, arma::fill::zeros), c(d, arma::fill::zeros);
  double S = 0.0;
  if (B <= 0) return S;
  for (int r = 0; r < B; ++r) {
    const arma::uvec p = odraw(X.n_cols, 6);
    a = X.col(p[0]) - X.col(p[1]);
    b = X.col(p[2]) - X.col(p[3]);
    c = X.col(p[4]) - X.col(p[5]);
    const double q = odot(a, b) * odot(b, c);
    S += q * odot(a, c);
  }
  return S;
}
