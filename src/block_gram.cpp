// The Gram matrix of the centred columns of a block of whole rows of data
// that R reads block by block (sparse, delayed or on-disk matrices). A dense
// block's rows are centred a chunk at a time into a small scratch matrix and
// each chunk is added to the result, so that no centred copy of the block is
// ever held. A sparse block (a dgCMatrix, given by its slots) never becomes
// dense: its group means come from its stored entries, and its Gram matrix
// from the products of the entries that share a row, corrected for the
// means.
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
// Rows per chunk: about 256 kB of scratch, and at least 64 rows, so that
// each addition is a product of useful size however many columns there are.
int chunk_rows(int N) {
  const int by_bytes = static_cast<int>((1 << 18) / (8.0 * std::max(1, N)));
  return std::max(64, by_bytes);
}
}  // namespace

Rcpp::NumericMatrix centred_crossprod(SEXP block, SEXP columns, SEXP by, SEXP plain,
                                      SEXP residual) {
  // Taken as they are, never converted: the block is large, and a caller
  // that passes anything else has made a mistake.
  auto double_matrix = [](SEXP x) { return TYPEOF(x) == REALSXP && Rf_isMatrix(x); };
  bool ok = double_matrix(block) && TYPEOF(columns) == INTSXP && TYPEOF(by) == INTSXP &&
            double_matrix(plain) && double_matrix(residual);
  const int r = ok ? Rf_nrows(block) : 0;
  const int N = ok ? Rf_length(columns) : 0;
  const int S = ok ? Rf_ncols(plain) : 0;
  ok = ok && Rf_length(by) == N && Rf_nrows(plain) == r && Rf_nrows(residual) == r &&
       Rf_ncols(residual) == S;
  const int* col = ok ? INTEGER(columns) : nullptr;
  const int* centre = ok ? INTEGER(by) : nullptr;
  for (int j = 0; ok && j < N; ++j) {
    ok = col[j] >= 1 && col[j] <= Rf_ncols(block) && centre[j] >= 1 && centre[j] <= S;
  }
  if (!ok) {
    Rcpp::stop("centred_crossprod needs a double matrix, integer indices of its columns and "
               "of their centres, in range, and double matrices of centres, one row per row");
  }
  Rcpp::NumericMatrix gram(N, N);
  if (N == 0 || r == 0) return gram;
  const int step = std::min(r, chunk_rows(N));
  std::vector<double> chunk(static_cast<size_t>(step) * N);
  const double* x = REAL(block);
  const double* p = REAL(plain);
  const double* q = REAL(residual);
  for (int first = 0; first < r; first += step) {
    const int rows = std::min(step, r - first);
    for (int j = 0; j < N; ++j) {
      const double* xj = x + static_cast<size_t>(col[j] - 1) * r + first;
      const double* pj = p + static_cast<size_t>(centre[j] - 1) * r + first;
      const double* qj = q + static_cast<size_t>(centre[j] - 1) * r + first;
      double* cj = chunk.data() + static_cast<size_t>(j) * rows;
      // As (x - plain) - residual, the centring of the dense samples.
      for (int i = 0; i < rows; ++i) cj[i] = (xj[i] - pj[i]) - qj[i];
    }
    syrk_upper_add(true, N, rows, chunk.data(), rows, gram.begin());
  }
  arma::mat view(gram.begin(), N, N, false, true);
  tavo::gram::mirror_upper(view);
  return gram;
}


Rcpp::List sparse_means(SEXP p, SEXP i, SEXP x, SEXP rows, SEXP groups) {
  bool ok = sparse_slots_ok(p, i, x, rows) && TYPEOF(groups) == VECSXP &&
            Rf_length(groups) > 0;
  const int n = ok ? Rf_length(p) - 1 : 0;
  const int K = ok ? Rf_length(groups) : 0;
  for (int k = 0; ok && k < K; ++k) {
    SEXP g = VECTOR_ELT(groups, k);
    ok = TYPEOF(g) == INTSXP && Rf_length(g) > 0;
    for (int j = 0; ok && j < Rf_length(g); ++j) ok = INTEGER(g)[j] >= 1 && INTEGER(g)[j] <= n;
  }
  if (!ok) {
    Rcpp::stop("sparse_means needs the slots p, i and x of a dgCMatrix, its row count, and a "
               "non-empty list of non-empty integer vectors of its column indices");
  }
  const int r = INTEGER(rows)[0];
  const int* pp = INTEGER(p);
  const int* ii = INTEGER(i);
  const double* xx = REAL(x);
  Rcpp::NumericMatrix plain(r, K + 1);
  Rcpp::NumericMatrix residual(r, K + 1);
  std::vector<std::int64_t> stored(r);
  // The columns of group k; the pool (k == K) is all groups' columns, in
  // the order of the groups.
  auto each_column = [&](int k, auto f) {
    for (int g = (k == K ? 0 : k); g < (k == K ? K : k + 1); ++g) {
      SEXP cols = VECTOR_ELT(groups, g);
      for (int j = 0; j < Rf_length(cols); ++j) f(INTEGER(cols)[j] - 1);
    }
  };
  for (int k = 0; k <= K; ++k) {
    double count = 0;
    each_column(k, [&](int) { count += 1; });
    double* m = plain.begin() + static_cast<size_t>(k) * r;
    double* c = residual.begin() + static_cast<size_t>(k) * r;
    std::fill(stored.begin(), stored.end(), 0);
    each_column(k, [&](int j) {
      for (int e = pp[j]; e < pp[j + 1]; ++e) m[ii[e]] += xx[e];
    });
    for (int row = 0; row < r; ++row) m[row] /= count;
    // The mean of the residuals: those of the stored entries, then those of
    // the zeros that are not stored.
    each_column(k, [&](int j) {
      for (int e = pp[j]; e < pp[j + 1]; ++e) {
        c[ii[e]] += xx[e] - m[ii[e]];
        ++stored[ii[e]];
      }
    });
    for (int row = 0; row < r; ++row) {
      c[row] = (c[row] - (count - static_cast<double>(stored[row])) * m[row]) / count;
    }
  }
  return Rcpp::List::create(Rcpp::Named("plain") = plain, Rcpp::Named("residual") = residual);
}


Rcpp::NumericMatrix sparse_centred_crossprod(SEXP p, SEXP i, SEXP x, SEXP rows, SEXP columns,
                                             SEXP by, SEXP plain, SEXP residual) {
  auto double_matrix = [](SEXP m) { return TYPEOF(m) == REALSXP && Rf_isMatrix(m); };
  bool ok = sparse_slots_ok(p, i, x, rows) && TYPEOF(columns) == INTSXP &&
            TYPEOF(by) == INTSXP && double_matrix(plain) && double_matrix(residual);
  const int n = ok ? Rf_length(p) - 1 : 0;
  const int r = ok ? INTEGER(rows)[0] : 0;
  const int N = ok ? Rf_length(columns) : 0;
  const int S = ok ? Rf_ncols(plain) : 0;
  const bool centred = ok && Rf_length(by) > 0;
  ok = ok && Rf_nrows(plain) == r && Rf_nrows(residual) == r && Rf_ncols(residual) == S &&
       (!centred || Rf_length(by) == N);
  const int* col = ok ? INTEGER(columns) : nullptr;
  const int* centre = ok ? INTEGER(by) : nullptr;
  for (int j = 0; ok && j < N; ++j) {
    ok = col[j] >= 1 && col[j] <= n && (!centred || (centre[j] >= 1 && centre[j] <= S));
  }
  if (!ok) {
    Rcpp::stop("sparse_centred_crossprod needs the slots p, i and x of a dgCMatrix, its row "
               "count, integer indices of its columns and (none, or one per column) of their "
               "centres, in range, and double matrices of the centres' plain and residual "
               "means, one row per row");
  }
  const int* pp = INTEGER(p);
  const int* ii = INTEGER(i);
  const double* xx = REAL(x);
  // The chosen columns' entries by row (each row's in the order of
  // `columns`), so that every row adds the products of its few entries:
  // work in the pairs of entries that share a row, not in the N x N pairs
  // of columns.
  std::vector<std::int64_t> start(static_cast<size_t>(r) + 1, 0);
  for (int j = 0; j < N; ++j) {
    for (int e = pp[col[j] - 1]; e < pp[col[j]]; ++e) ++start[ii[e] + 1];
  }
  for (int row = 0; row < r; ++row) start[row + 1] += start[row];
  std::vector<int> local(static_cast<size_t>(start[r]));
  std::vector<double> value(local.size());
  {
    std::vector<std::int64_t> next(start.begin(), start.end() - 1);
    for (int j = 0; j < N; ++j) {
      for (int e = pp[col[j] - 1]; e < pp[col[j]]; ++e) {
        const std::int64_t at = next[ii[e]]++;
        local[at] = j;
        value[at] = xx[e];
      }
    }
  }
  const double* P = REAL(plain);
  const double* R = REAL(residual);
  auto centre_of = [&](int row, int s) {
    const size_t at = row + static_cast<size_t>(s) * r;
    return P[at] + R[at];
  };
  // Which rows are centred densely (none without centring).
  std::vector<char> dense(static_cast<size_t>(r), 0);
  std::vector<int> dense_rows;
  if (centred && N > 0) {
    std::vector<double> count(static_cast<size_t>(S), 0.0), stored(static_cast<size_t>(S));
    for (int j = 0; j < N; ++j) count[centre[j] - 1] += 1.0;
    for (int row = 0; row < r; ++row) {
      const std::int64_t entries = start[row + 1] - start[row];
      double raw = 0.0, exact = 0.0;
      std::fill(stored.begin(), stored.end(), 0.0);
      for (std::int64_t b = start[row]; b < start[row + 1]; ++b) {
        const int s = centre[local[b]] - 1;
        const double c = centre_of(row, s);
        const double v = value[b];
        stored[s] += 1.0;
        raw += (std::fabs(v) + std::fabs(c)) * (std::fabs(v) + std::fabs(c));
        exact += (v - c) * (v - c);
      }
      for (int s = 0; s < S; ++s) {
        const double c = centre_of(row, s);
        const double zeros = (count[s] - stored[s]) * c * c;
        raw += zeros;
        exact += zeros;
      }
      if (centred_densely(N, static_cast<double>(entries), raw, exact)) {
        dense[row] = 1;
        dense_rows.push_back(row);
      }
    }
  }
  Rcpp::NumericMatrix gram(N, N);
  double* G = gram.begin();
  // The upper triangle, each entry summed over the sparse rows in order.
  for (int row = 0; row < r; ++row) {
    if (dense[row]) continue;
    for (std::int64_t b = start[row]; b < start[row + 1]; ++b) {
      double* gb = G + static_cast<size_t>(local[b]) * N;
      const double vb = value[b];
      for (std::int64_t a = start[row]; a <= b; ++a) gb[local[a]] += value[a] * vb;
    }
  }
  if (centred) {
    // Over the sparse rows: Y'Y = X'X - (X'C E' + E C'X) + E C'C E' for the
    // centres C and the indicator E of each column's centre.
    std::vector<double> XC(static_cast<size_t>(N) * S, 0.0);
    for (int j = 0; j < N; ++j) {
      for (int s = 0; s < S; ++s) {
        double sum = 0;
        for (int e = pp[col[j] - 1]; e < pp[col[j]]; ++e) {
          if (!dense[ii[e]]) sum += xx[e] * centre_of(ii[e], s);
        }
        XC[j + static_cast<size_t>(s) * N] = sum;
      }
    }
    std::vector<double> CC(static_cast<size_t>(S) * S, 0.0);
    for (int s = 0; s < S; ++s) {
      for (int t = 0; t <= s; ++t) {
        double sum = 0;
        for (int row = 0; row < r; ++row) {
          if (!dense[row]) sum += centre_of(row, s) * centre_of(row, t);
        }
        CC[s + static_cast<size_t>(t) * S] = CC[t + static_cast<size_t>(s) * S] = sum;
      }
    }
    for (int k = 0; k < N; ++k) {
      const int bk = centre[k] - 1;
      for (int j = 0; j <= k; ++j) {
        const int bj = centre[j] - 1;
        double& g = G[j + static_cast<size_t>(k) * N];
        g = (g - (XC[j + static_cast<size_t>(bk) * N] + XC[k + static_cast<size_t>(bj) * N])) +
            CC[bj + static_cast<size_t>(bk) * S];
      }
    }
    // The dense rows centred as (x - plain) - residual, the centring of
    // the dense samples, a chunk of rows at a time.
    const int total = static_cast<int>(dense_rows.size());
    if (total > 0) {
      const int step = std::min(total, chunk_rows(N));
      std::vector<double> chunk(static_cast<size_t>(step) * N);
      for (int first = 0; first < total; first += step) {
        const int m = std::min(step, total - first);
        for (int t = 0; t < m; ++t) {
          const int row = dense_rows[first + t];
          for (int j = 0; j < N; ++j) {
            const size_t at = row + static_cast<size_t>(centre[j] - 1) * r;
            chunk[t + static_cast<size_t>(j) * m] = (0.0 - P[at]) - R[at];
          }
          for (std::int64_t b = start[row]; b < start[row + 1]; ++b) {
            const size_t at = row + static_cast<size_t>(centre[local[b]] - 1) * r;
            chunk[t + static_cast<size_t>(local[b]) * m] = (value[b] - P[at]) - R[at];
          }
        }
        syrk_upper_add(true, N, m, chunk.data(), m, G);
      }
    }
  }
  arma::mat view(G, N, N, false, true);
  tavo::gram::mirror_upper(view);
  return gram;
}

}  // namespace blocks
}  // namespace tavo
