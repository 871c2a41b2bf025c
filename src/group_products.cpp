// The d x d products of groups of columns of a block of whole columns, about
// given centres: what the d x d forms of the traces need of data not held in
// base matrices (a dgCMatrix, or a DelayedMatrix read block by block), so
// that no N x N matrix is formed. Per group, with Z_i = (X_i - m) - c (its
// centre in two parts, plain and residual, as the dense samples are
// centred) and a_i = ||Z_i||^2, the sums over its columns
//   n, s = sum Z_i, M = sum Z_i Z_i', A1 = sum a_i, A2 = sum a_i^2,
//   wa = sum a_i Z_i
// and, for the cubic traces, A3 = sum a_i^3, wa2 = sum a_i^2 Z_i and
// Q = sum a_i Z_i Z_i'. Blocks add up; R takes the centre's offset from the
// mean off at the end (products_of_groups()).
//
// A sparse block never becomes dense: each row of a group's columns is
// either kept sparse, its products formed from the stored entries and
// corrected for the centre, or, where that correction would lose digits
// (a row far from zero against its spread) or the row is mostly stored,
// centred densely a chunk of columns at a time (sparse_rows.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "blas.h"
#include "centred_gram.h"
#include "estimators.h"
#include "sparse_rows.h"

namespace tavo {
namespace blocks {
namespace {

using gram::uword;

// Columns per chunk of the densely centred rows.
constexpr int kChunkColumns = 256;

// The sums of one group, accumulated over its columns.
struct GroupSums {
  GroupSums(int d, bool cubes)
      : s(d, 0.0), wa(d, 0.0), wa2(cubes ? d : 0, 0.0), M(d, d), Q(cubes ? d : 0, cubes ? d : 0) {}
  double n = 0.0, A1 = 0.0, A2 = 0.0, A3 = 0.0;
  std::vector<double> s, wa, wa2;
  Rcpp::NumericMatrix M, Q;

  Rcpp::List result(bool cubes) {
    arma::mat m(M.begin(), M.nrow(), M.ncol(), false, true);
    gram::mirror_upper(m);
    if (cubes) {
      arma::mat q(Q.begin(), Q.nrow(), Q.ncol(), false, true);
      gram::mirror_upper(q);
    }
    return Rcpp::List::create(
        Rcpp::Named("n") = n, Rcpp::Named("s") = Rcpp::wrap(s), Rcpp::Named("M") = M,
        Rcpp::Named("A1") = A1, Rcpp::Named("A2") = A2, Rcpp::Named("wa") = Rcpp::wrap(wa),
        Rcpp::Named("A3") = cubes ? A3 : NA_REAL,
        Rcpp::Named("wa2") = Rcpp::NumericVector(wa2.begin(), wa2.end()),
        Rcpp::Named("Q") = Q);
  }
};

// Adds the dense part of a chunk: Z (r x m, column-major, the chunk's
// columns on the rows `rows` of the d rows), whose squared norms are in
// a[0, m): Z Z' and, with cubes, (Z diag(a) Z') to the upper triangles of M
// and Q at those rows (`compact`: rows are 0..r-1 of M itself), and the
// column sums to s, wa, wa2.
void add_dense_chunk(const std::vector<double>& Z, int r, int m, const double* a,
                     const std::vector<int>& rows, bool compact, bool cubes, GroupSums& g,
                     std::vector<double>& product, std::vector<double>& scaled) {
  if (r == 0 || m == 0) return;
  for (int t = 0; t < m; ++t) {
    const double* z = Z.data() + static_cast<size_t>(t) * r;
    for (int j = 0; j < r; ++j) {
      g.s[rows[j]] += z[j];
      g.wa[rows[j]] += a[t] * z[j];
      if (cubes) g.wa2[rows[j]] += a[t] * a[t] * z[j];
    }
  }
  const int d = g.M.nrow();
  auto add_product = [&](const double* A, Rcpp::NumericMatrix& C) {
    if (compact) {
      syrk_upper_add(false, r, m, A, r, C.begin());
      return;
    }
    std::fill(product.begin(), product.begin() + static_cast<size_t>(r) * r, 0.0);
    syrk_upper_add(false, r, m, A, r, product.data());
    for (int b = 0; b < r; ++b) {
      for (int c = 0; c <= b; ++c) {
        // rows are increasing: (rows[c], rows[b]) is in the upper triangle.
        C[rows[c] + static_cast<size_t>(rows[b]) * d] += product[c + static_cast<size_t>(b) * r];
      }
    }
  };
  add_product(Z.data(), g.M);
  if (cubes) {
    for (int t = 0; t < m; ++t) {
      const double root = std::sqrt(a[t]);
      for (int j = 0; j < r; ++j) {
        scaled[j + static_cast<size_t>(t) * r] = root * Z[j + static_cast<size_t>(t) * r];
      }
    }
    add_product(scaled.data(), g.Q);
  }
}

void add_powers(GroupSums& g, const double* a, int m, bool cubes) {
  for (int t = 0; t < m; ++t) {
    g.A1 += a[t];
    g.A2 += a[t] * a[t];
    if (cubes) g.A3 += a[t] * a[t] * a[t];
  }
}

// The groups' column lists, checked: a non-empty list of integer vectors of
// column indices from 1 to n.
bool columns_ok(SEXP columns, int n) {
  if (TYPEOF(columns) != VECSXP || Rf_length(columns) == 0) return false;
  for (int k = 0; k < Rf_length(columns); ++k) {
    SEXP g = VECTOR_ELT(columns, k);
    if (TYPEOF(g) != INTSXP) return false;
    for (int j = 0; j < Rf_length(g); ++j) {
      if (INTEGER(g)[j] < 1 || INTEGER(g)[j] > n) return false;
    }
  }
  return true;
}

bool flag_ok(SEXP x) {
  return (TYPEOF(x) == LGLSXP || TYPEOF(x) == INTSXP) && Rf_length(x) == 1 &&
         INTEGER(x)[0] != NA_INTEGER;
}

// The centres' plain and residual parts, checked: double matrices of `d`
// rows and one column per group.
bool centres_ok(SEXP plain, SEXP residual, int d, int K) {
  auto fits = [d, K](SEXP m) {
    return TYPEOF(m) == REALSXP && Rf_isMatrix(m) && Rf_nrows(m) == d && Rf_ncols(m) == K;
  };
  return fits(plain) && fits(residual);
}

}  // namespace

Rcpp::List dense_group_products(SEXP block, SEXP columns, SEXP plain, SEXP residual,
                                SEXP cubes) {
  bool ok = TYPEOF(block) == REALSXP && Rf_isMatrix(block) && flag_ok(cubes);
  const int d = ok ? Rf_nrows(block) : 0;
  ok = ok && columns_ok(columns, Rf_ncols(block)) &&
       centres_ok(plain, residual, d, Rf_length(columns));
  if (!ok) {
    Rcpp::stop("dense_group_products needs a double matrix, a non-empty list of integer "
               "vectors of its column indices, double matrices of the centres' plain and "
               "residual parts with one row per row and one column per group, and TRUE or "
               "FALSE");
  }
  const bool cube = INTEGER(cubes)[0] != 0;
  const double* x = REAL(block);
  const double* P = REAL(plain);
  const double* R = REAL(residual);
  const int K = Rf_length(columns);
  Rcpp::List out(K);
  std::vector<int> all(d);
  for (int r = 0; r < d; ++r) all[r] = r;
  std::vector<double> Z(static_cast<size_t>(d) * kChunkColumns), a(kChunkColumns),
      scaled(cube ? Z.size() : 0), none;
  for (int k = 0; k < K; ++k) {
    SEXP g = VECTOR_ELT(columns, k);
    const int* col = INTEGER(g);
    const int n = Rf_length(g);
    const double* p = P + static_cast<size_t>(k) * d;
    const double* c = R + static_cast<size_t>(k) * d;
    GroupSums sums(d, cube);
    sums.n = n;
    for (int first = 0; first < n && d > 0; first += kChunkColumns) {
      const int m = std::min(kChunkColumns, n - first);
      for (int t = 0; t < m; ++t) {
        const double* xi = x + static_cast<size_t>(col[first + t] - 1) * d;
        double* z = Z.data() + static_cast<size_t>(t) * d;
        for (int r = 0; r < d; ++r) z[r] = (xi[r] - p[r]) - c[r];
        a[t] = gram::sum_over(d, [z](uword r) { return z[r] * z[r]; });
      }
      add_powers(sums, a.data(), m, cube);
      add_dense_chunk(Z, d, m, a.data(), all, true, cube, sums, none, scaled);
    }
    out[k] = sums.result(cube);
  }
  return out;
}

Rcpp::List sparse_group_products(SEXP p, SEXP i, SEXP x, SEXP rows, SEXP columns,
                                 SEXP plain, SEXP residual, SEXP cubes) {
  bool ok = sparse_slots_ok(p, i, x, rows) && flag_ok(cubes);
  const int d = ok ? INTEGER(rows)[0] : 0;
  ok = ok && columns_ok(columns, Rf_length(p) - 1) &&
       centres_ok(plain, residual, d, Rf_length(columns));
  if (!ok) {
    Rcpp::stop("sparse_group_products needs the slots p, i and x of a dgCMatrix, its row "
               "count, a non-empty list of integer vectors of its column indices, double "
               "matrices of the centres' plain and residual parts with one row per row and "
               "one column per group, and TRUE or FALSE");
  }
  const bool cube = INTEGER(cubes)[0] != 0;
  const int* pp = INTEGER(p);
  const int* ii = INTEGER(i);
  const double* xx = REAL(x);
  const double* P = REAL(plain);
  const double* R = REAL(residual);
  std::vector<double> centre(d);
  const int K = Rf_length(columns);
  Rcpp::List out(K);
  std::vector<std::int64_t> stored(d);
  std::vector<double> raw(d), exact(d);
  std::vector<int> at(d);  // place of a dense row among them, or -1
  for (int k = 0; k < K; ++k) {
    SEXP g = VECTOR_ELT(columns, k);
    const int* col = INTEGER(g);
    const int n = Rf_length(g);
    const double* pk = P + static_cast<size_t>(k) * d;
    const double* rk = R + static_cast<size_t>(k) * d;
    for (int r = 0; r < d; ++r) centre[r] = pk[r] + rk[r];
    const double* c = centre.data();
    GroupSums sums(d, cube);
    sums.n = n;
    // Which rows are centred densely: by the stored entries of the group's
    // columns and the zeros that are not stored.
    std::fill(stored.begin(), stored.end(), 0);
    std::fill(raw.begin(), raw.end(), 0.0);
    std::fill(exact.begin(), exact.end(), 0.0);
    for (int j = 0; j < n; ++j) {
      for (int e = pp[col[j] - 1]; e < pp[col[j]]; ++e) {
        const int r = ii[e];
        const double v = xx[e];
        ++stored[r];
        raw[r] += (std::fabs(v) + std::fabs(c[r])) * (std::fabs(v) + std::fabs(c[r]));
        exact[r] += (v - c[r]) * (v - c[r]);
      }
    }
    std::vector<int> dense;
    double sparse_centre_squares = 0.0;  // sum over the sparse rows of c_r^2
    for (int r = 0; r < d; ++r) {
      const double zeros = static_cast<double>(n - stored[r]) * c[r] * c[r];
      if (centred_densely(n, static_cast<double>(stored[r]), raw[r] + zeros, exact[r] + zeros)) {
        at[r] = static_cast<int>(dense.size());
        dense.push_back(r);
      } else {
        at[r] = -1;
        sparse_centre_squares += c[r] * c[r];
      }
    }
    const int D = static_cast<int>(dense.size());
    // Sums over the sparse rows' stored entries: of x, a x, a^2 x.
    std::vector<double> u(d, 0.0), ua(d, 0.0), ua2(cube ? d : 0, 0.0);
    std::vector<double> Z(static_cast<size_t>(D) * kChunkColumns), a(kChunkColumns);
    std::vector<double> scaled(cube ? Z.size() : 0);
    std::vector<double> product(static_cast<size_t>(D) * D);
    std::vector<double> dense_sum(D, 0.0), dense_weighted(D, 0.0);
    double* M = sums.M.begin();
    double* Q = cube ? sums.Q.begin() : nullptr;
    auto upper = [d](int r, int s) {
      return static_cast<size_t>(std::min(r, s)) + static_cast<size_t>(std::max(r, s)) * d;
    };
    for (int first = 0; first < n; first += kChunkColumns) {
      const int m = std::min(kChunkColumns, n - first);
      // The chunk's dense rows, centred, and every column's a_i.
      for (int t = 0; t < m; ++t) {
        const int j = col[first + t] - 1;
        double* z = Z.data() + static_cast<size_t>(t) * D;
        for (int q = 0; q < D; ++q) z[q] = (0.0 - pk[dense[q]]) - rk[dense[q]];
        double sparse_part = sparse_centre_squares;
        for (int e = pp[j]; e < pp[j + 1]; ++e) {
          const int r = ii[e];
          if (at[r] >= 0) {
            z[at[r]] = (xx[e] - pk[r]) - rk[r];
          } else {
            sparse_part += (xx[e] - c[r]) * (xx[e] - c[r]) - c[r] * c[r];
          }
        }
        a[t] = gram::sum_over(D, [z](uword q) { return z[q] * z[q]; }) + sparse_part;
      }
      add_powers(sums, a.data(), m, cube);
      add_dense_chunk(Z, D, m, a.data(), dense, false, cube, sums, product, scaled);
      // The sparse rows: products of their stored entries, and their
      // products with the dense rows.
      for (int t = 0; t < m; ++t) {
        const int j = col[first + t] - 1;
        const double w = a[t];
        const double* z = Z.data() + static_cast<size_t>(t) * D;
        for (int q = 0; q < D; ++q) {
          dense_sum[q] += z[q];
          dense_weighted[q] += w * z[q];
        }
        for (int e = pp[j]; e < pp[j + 1]; ++e) {
          const int r = ii[e];
          if (at[r] >= 0) continue;
          const double v = xx[e];
          u[r] += v;
          ua[r] += w * v;
          if (cube) ua2[r] += w * w * v;
          // Rows of a column are increasing: (s, r) with s <= r is upper.
          double* Mr = M + static_cast<size_t>(r) * d;
          double* Qr = cube ? Q + static_cast<size_t>(r) * d : nullptr;
          for (int f = pp[j]; f <= e; ++f) {
            const int s = ii[f];
            if (at[s] >= 0) continue;
            Mr[s] += xx[f] * v;
            if (cube) Qr[s] += w * xx[f] * v;
          }
          for (int q = 0; q < D; ++q) {
            M[upper(dense[q], r)] += z[q] * v;
            if (cube) Q[upper(dense[q], r)] += w * z[q] * v;
          }
        }
      }
    }
    // The centres of the sparse rows: (x - c)(x - c)' = xx' - (u c' + c u')
    // + n cc', the same with the weights a_i for Q, and the products with
    // the dense rows less (sum z) c'.
    std::vector<int> sparse;
    for (int r = 0; r < d; ++r) {
      if (at[r] < 0) sparse.push_back(r);
    }
    const double nd = static_cast<double>(n);
    for (size_t b = 0; b < sparse.size(); ++b) {
      const int r = sparse[b];
      for (size_t f = 0; f <= b; ++f) {
        const int s = sparse[f];
        M[upper(s, r)] += (0.0 - (u[s] * c[r] + c[s] * u[r])) + nd * c[s] * c[r];
        if (cube) Q[upper(s, r)] += (0.0 - (ua[s] * c[r] + c[s] * ua[r])) + sums.A1 * c[s] * c[r];
      }
      for (int q = 0; q < D; ++q) {
        M[upper(dense[q], r)] -= dense_sum[q] * c[r];
        if (cube) Q[upper(dense[q], r)] -= dense_weighted[q] * c[r];
      }
      sums.s[r] = u[r] - nd * c[r];
      sums.wa[r] = ua[r] - sums.A1 * c[r];
      if (cube) sums.wa2[r] = ua2[r] - sums.A2 * c[r];
    }
    out[k] = sums.result(cube);
  }
  return out;
}

}  // namespace blocks
}  // namespace tavo
