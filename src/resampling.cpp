// The sums behind the resampling calibrations of the two- and k-sample tests.
//
// The N pooled columns of X (d x N) are relabelled many times; a labelling
// puts every column into one of K groups of fixed sizes n_1, ..., n_K. With
// W the centred columns, K0 = W'W with its diagonal set to zero,
// P = K0 o K0 (entrywise squares) and e_k the indicator of group k, each
// labelling gives the K x K matrices
//   G_kl = e_k' K0 e_l,   Q_kl = e_k' P e_l,   S_kl = sum_{i in k} (K0 e_l)_i^2,
// from which the traces of the permuted groups follow in O(K^2)
// (R/resampling.R): tr(Sigma_k^2) and tr(Sigma_k Sigma_l) of the permuted
// groups by the U-centring identities of the closed forms, and the mean
// statistics from G.
//
// Two routes, the same sums:
//  * n x n (route 0): K0 is formed once by a symmetric rank-k update and
//    kept; then, tile of 16 rows by tile, every labelling sums the tile's
//    entries over the columns of each group (u = K0 e_k on the tile's rows)
//    and the squares over the columns to the right of each row (the upper
//    half of e_k' P e_l). O(N^2 d / 2) once, about 1.5 (N - n_max) N adds
//    per labelling, N^2 doubles of memory.
//  * d x d (route 1): nothing of size N x N. u = K0 e_k = W'(W e_k) - q o e_k
//    (q_i = ||W_i||^2), and e_k' P e_l = <M_k, M_l> - [k = l] sum_{i in k} q_i^2
//    with M_k = sum_{i in k} W_i W_i' (d x d), whose entries are sums of the
//    columns' outer products, formed 16 entries at a time. About
//    (N - n_max) d (d + 1) / 2 adds and (K - 1) N d multiply-adds per
//    labelling.
// The sums of the largest group (n_max) are never gathered: they follow from
// the row sums of K0 and P (rs, ps) or of the columns, less the others'.
//
// The gathered sums (the bulk of the work after the Gram matrix) add the
// selected columns in increasing order: they are the same doubles under any
// BLAS given the same K0 (route 0) or the same W'(W e_k) (route 1).

#include <algorithm>
#include <vector>

#include "blas.h"
#include "centred_gram.h"
#include "estimators.h"
#include "lanes.h"
#include "messages.h"
#include "resampling.h"

namespace tavo {
namespace resampling {
namespace {

using tavo::Scratch;
using gram::uword;
using lanes::Pair;
using lanes::Two;

// Rows of a tile of K0 (route 0), entries of a chunk of the outer products
// (route 1): a gathered column of 16 doubles is eight pairs of lanes, which
// stay in registers while a group's columns are summed.
constexpr uword kRows = 16;

// Labellings per block of the d x d route's products W'(W e_k).
constexpr uword kBlock = 32;

// Columns per block while the d x d route writes a chunk of outer products.
constexpr uword kColumns = 256;

// Columns per span of a chunk that every labelling gathers from before the
// next: 16 x 4096 doubles (512 KB) stay in the second-level cache.
constexpr uword kSpan = 4096;

// out[0, 16) = the sum over t < len of base[16 list[t] + (0, 16)], in list
// order.
void gather_sum(const double* base, const int* list, uword len, double* out) {
  const Pair zero = lanes::pair(0.0);
  Pair a0 = zero, a1 = zero, a2 = zero, a3 = zero, a4 = zero, a5 = zero, a6 = zero, a7 = zero;
  for (uword t = 0; t < len; ++t) {
    const double* p = base + static_cast<size_t>(list[t]) * kRows;
    a0 += Two::load(p);
    a1 += Two::load(p + 2);
    a2 += Two::load(p + 4);
    a3 += Two::load(p + 6);
    a4 += Two::load(p + 8);
    a5 += Two::load(p + 10);
    a6 += Two::load(p + 12);
    a7 += Two::load(p + 14);
  }
  Two::store(out, a0);
  Two::store(out + 2, a1);
  Two::store(out + 4, a2);
  Two::store(out + 6, a3);
  Two::store(out + 8, a4);
  Two::store(out + 10, a5);
  Two::store(out + 12, a6);
  Two::store(out + 14, a7);
}

// The labellings, checked: labels (N x M, 1-based) puts column i into group
// labels[i + m N] - 1 in labelling m. The first labelling is the groups of
// X's columns, in blocks 1, ..., 1, 2, ..., K; every other has its sizes.
class Labellings {
 public:
  Labellings(const Rcpp::IntegerVector& labels, uword columns);

  uword N, M, K;
  std::vector<uword> sizes;
  uword rest;                 // the largest group (the first of equals)
  std::vector<uword> listed;  // the other groups, in order
  uword L;                    // their columns: N - n_rest

  int group(uword i, uword m) const { return labels_[i + m * N] - 1; }
  // The columns of listed group s in labelling m, in increasing order.
  const int* list(uword m, uword s) const { return columns_.data() + m * L + offset_[s]; }
  uword count(uword s) const { return sizes[listed[s]]; }

 private:
  const int* labels_;
  std::vector<uword> offset_;
  std::vector<int> columns_;
};

Labellings::Labellings(const Rcpp::IntegerVector& labels, uword columns)
    : N(columns), M(0), K(0), rest(0), L(0), labels_(labels.begin()) {
  if (N == 0) Rcpp::stop("resampled_group_sums needs at least one column in X");
  const R_xlen_t length = labels.size();
  if (length == 0 || length % N != 0) {
    Rcpp::stop("resampled_group_sums needs labels of a length that is a positive multiple of "
               "ncol(X) = %d, not %d", static_cast<int>(N), static_cast<int>(length));
  }
  M = length / N;
  // Indices and the K x K x M sums within 32-bit counts.
  if (static_cast<double>(length) > kMaxElements / 2) throw_too_large();
  const int* g = labels_;
  bool blocks = g[0] == 1;
  for (uword i = 1; i < N && blocks; ++i) {
    blocks = g[i] == g[i - 1] || (g[i - 1] != NA_INTEGER && g[i] == g[i - 1] + 1);
  }
  if (!blocks) {
    Rcpp::stop("resampled_group_sums needs a first labelling that runs through 1, ..., K in "
               "blocks, as the groups of X's columns");
  }
  K = g[N - 1];
  if (static_cast<double>(K) * K * M > kMaxElements / 2) throw_too_large();
  sizes.assign(K, 0);
  for (uword i = 0; i < N; ++i) ++sizes[g[i] - 1];
  std::vector<uword> counts(K);
  for (uword m = 1; m < M; ++m) {
    std::fill(counts.begin(), counts.end(), 0);
    for (uword i = 0; i < N; ++i) {
      const int k = g[i + m * N];
      if (k < 1 || k > static_cast<int>(K)) {
        Rcpp::stop("resampled_group_sums: labelling %d has a label outside 1 to %d",
                   static_cast<int>(m + 1), static_cast<int>(K));
      }
      ++counts[k - 1];
    }
    if (counts != sizes) {
      Rcpp::stop("resampled_group_sums: labelling %d has other group sizes than the first",
                 static_cast<int>(m + 1));
    }
  }
  rest = std::max_element(sizes.begin(), sizes.end()) - sizes.begin();
  std::vector<int> slot(K, -1);
  for (uword k = 0; k < K; ++k) {
    if (k == rest) continue;
    slot[k] = static_cast<int>(listed.size());
    offset_.push_back(L);
    listed.push_back(k);
    L += sizes[k];
  }
  columns_.resize(M * L);
  std::vector<uword> at(listed.size());
  for (uword m = 0; m < M; ++m) {
    for (uword s = 0; s < listed.size(); ++s) at[s] = m * L + offset_[s];
    for (uword i = 0; i < N; ++i) {
      const int s = slot[group(i, m)];
      if (s >= 0) columns_[at[s]++] = static_cast<int>(i);
    }
  }
}

// The K x K sums of every labelling, entry (k, l) of labelling m at
// m K^2 + k + K l.
struct Sums {
  Sums(uword K, uword M) : K(K), G(K * K * M), Q(K * K * M), S(K * K * M) {}
  uword K;
  std::vector<double> G, Q, S;
  uword at(uword m, uword k, uword l) const { return m * K * K + k + K * l; }
};

// The gathered sums u_l = (K0 e_l)_i of row i of labelling m (`listed` holds
// those of the listed groups, `row_sum` is (K0 1)_i) into G and S.
void add_row(const Labellings& g, Sums& sums, uword i, uword m, const double* listed,
             uword stride, double row_sum) {
  const uword k = g.group(i, m);
  double total = 0.0;
  for (uword s = 0; s < g.listed.size(); ++s) {
    const double u = listed[s * stride];
    const uword at = sums.at(m, k, g.listed[s]);
    sums.G[at] += u;
    sums.S[at] += u * u;
    total += u;
  }
  const double u = row_sum - total;
  const uword at = sums.at(m, k, g.rest);
  sums.G[at] += u;
  sums.S[at] += u * u;
}

// Rough nanoseconds of `adds` gathered additions, for the interrupt poll.
double gather_ns(double adds) { return 0.3 * adds; }

// Route 0: K0 kept, every labelling summed over tiles of its rows. K0 holds
// the Gram matrix of the centred columns (its upper triangle at least) and
// becomes its full off-diagonal part.
void square_route(arma::mat& K0, const Labellings& g, Sums& sums, Progress& progress) {
  const uword N = g.N;
  const uword M = g.M;
  const uword K = g.K;
  const uword listed = g.listed.size();
  gram::offdiagonal_full(K0);
  std::vector<double> rs(N), ps(N);
  for (uword i = 0; i < N; ++i) {
    rs[i] = lanes::sum(N, [p = K0.colptr(i)](auto w, uword r, auto* acc) {
      acc[0] += decltype(w)::load(p + r);
    });
    ps[i] = lanes::squares(K0.colptr(i), N);
  }
  // The tile's rows of K0 and, right of the diagonal, of P, column j at 16 j.
  Scratch rows(kRows, N), squares(kRows, N);
  double* kb = rows.m.memptr();
  double* pb = squares.m.memptr();
  std::vector<double> y(kRows * std::max<uword>(listed, 1)), z(y.size());
  std::vector<uword> cursor(M * listed, 0);
  // Upper halves of e_k' P e_l (rows in k, columns in listed l right of
  // them), and sum_{i in k} ps_i.
  std::vector<double> upper(K * K * M, 0.0), ps_sums(K * M, 0.0);
  for (uword r0 = 0; r0 < N; r0 += kRows) {
    const uword T = std::min(kRows, N - r0);
    for (uword j = 0; j < N; ++j) {
      const double* col = K0.colptr(j) + r0;
      double* kj = kb + j * kRows;
      double* pj = pb + j * kRows;
      for (uword t = 0; t < kRows; ++t) {
        const double v = t < T ? col[t] : 0.0;
        kj[t] = v;
        pj[t] = r0 + t < j ? v * v : 0.0;
      }
    }
    for (uword m = 0; m < M; ++m) {
      for (uword s = 0; s < listed; ++s) {
        const int* list = g.list(m, s);
        const uword len = g.count(s);
        uword& c = cursor[m * listed + s];
        gather_sum(kb, list, len, &y[s * kRows]);
        gather_sum(pb, list + c, len - c, &z[s * kRows]);
        while (c < len && static_cast<uword>(list[c]) < r0 + kRows) ++c;
      }
      for (uword t = 0; t < T; ++t) {
        const uword i = r0 + t;
        add_row(g, sums, i, m, &y[t], kRows, rs[i]);
        const uword k = g.group(i, m);
        ps_sums[m * K + k] += ps[i];
        for (uword s = 0; s < listed; ++s) upper[sums.at(m, k, g.listed[s])] += z[s * kRows + t];
      }
    }
    progress.add(gather_ns(1.5 * static_cast<double>(M * g.L) * kRows),
                 static_cast<double>(r0 + T) / static_cast<double>(N));
  }
  // e_k' P e_l from its halves; the largest group's from the row sums of P.
  for (uword m = 0; m < M; ++m) {
    for (uword a = 0; a < listed; ++a) {
      for (uword b = 0; b < listed; ++b) {
        const uword k = g.listed[a], l = g.listed[b];
        sums.Q[sums.at(m, k, l)] = upper[sums.at(m, k, l)] + upper[sums.at(m, l, k)];
      }
    }
    double rest_rest = ps_sums[m * K + g.rest];
    for (uword a = 0; a < listed; ++a) {
      const uword k = g.listed[a];
      double v = ps_sums[m * K + k];
      for (uword b = 0; b < listed; ++b) v -= sums.Q[sums.at(m, k, g.listed[b])];
      sums.Q[sums.at(m, k, g.rest)] = v;
      sums.Q[sums.at(m, g.rest, k)] = v;
      rest_rest -= v;
    }
    sums.Q[sums.at(m, g.rest, g.rest)] = rest_rest;
  }
}

// Route 1: from the columns alone.
void small_route(const arma::mat& W, const std::vector<double>& q, const Labellings& g,
                 Sums& sums, Progress& progress) {
  const uword d = W.n_rows;
  const uword N = g.N;
  const uword M = g.M;
  const uword K = g.K;
  const uword listed = g.listed.size();
  // Work for the progress line: the products, then the outer products.
  const double pairs = 0.5 * static_cast<double>(d) * static_cast<double>(d + 1);
  const double work_u = static_cast<double>(M) * (g.L + 2.0 * N * listed) * d;
  const double work = work_u + static_cast<double>(M) * g.L * pairs;
  // Row sums of K0: W_i' sum_j W_j - q_i.
  std::vector<double> total(d, 0.0), rs(N);
  for (uword j = 0; j < N; ++j) lanes::add_to(total.data(), W.colptr(j), d);
  for (uword i = 0; i < N; ++i) rs[i] = lanes::dot(W.colptr(i), total.data(), d) - q[i];
  std::vector<double> q_squares(K * M, 0.0);
  // u = K0 e_l = W'(W e_l) - q o e_l, kBlock labellings at a time.
  const uword width = std::max<uword>(kBlock * listed, 1);
  Scratch V(d, width), Vt(width, d), Ut(width, N);
  std::vector<double> u(std::max<uword>(listed, 1));
  for (uword m0 = 0; m0 < M; m0 += kBlock) {
    const uword mb = std::min(kBlock, M - m0);
    const uword cols = mb * listed;
    for (uword m = m0; m < m0 + mb; ++m) {
      for (uword s = 0; s < listed; ++s) {
        double* v = V.m.colptr((m - m0) * listed + s);
        std::fill(v, v + d, 0.0);
        const int* list = g.list(m, s);
        for (uword t = 0; t < g.count(s); ++t) lanes::add_to(v, W.colptr(list[t]), d);
      }
    }
    // U' = (W E)' W, with leading dimension `cols`.
    double* vt = Vt.m.memptr();
    double* ut_all = Ut.m.memptr();
    if (cols > 0) {
      for (uword c = 0; c < cols; ++c) {
        const double* v = V.m.colptr(c);
        for (uword r = 0; r < d; ++r) vt[c + r * cols] = v[r];
      }
      gemm_nn(gram::blas_int(cols), gram::blas_int(N), gram::blas_int(d), vt,
              gram::blas_int(cols), W.memptr(), gram::blas_int(d), ut_all);
    }
    for (uword i = 0; i < N; ++i) {
      const double* ut = ut_all + i * cols;
      for (uword m = m0; m < m0 + mb; ++m) {
        const int k = g.group(i, m);
        for (uword s = 0; s < listed; ++s) {
          u[s] = ut[(m - m0) * listed + s] - (static_cast<int>(g.listed[s]) == k ? q[i] : 0.0);
        }
        add_row(g, sums, i, m, u.data(), 1, rs[i]);
        q_squares[m * K + k] += q[i] * q[i];
      }
    }
    progress.add(gather_ns(static_cast<double>(mb) * (g.L + 2.0 * N * listed) * d),
                 work_u * (m0 + mb) / M / work);
  }
  // <M_k, M_l>, 16 entries of the outer products at a time: entry (a, b),
  // a <= b, of column i is W_ai W_bi, weighted 2 off the diagonal.
  std::vector<uword> first, second;
  for (uword b = 0; b < d; ++b) {
    for (uword a = 0; a <= b; ++a) {
      first.push_back(a);
      second.push_back(b);
    }
  }
  std::vector<int> everything(N);
  for (uword i = 0; i < N; ++i) everything[i] = static_cast<int>(i);
  // W' (N x d): each row of W contiguous, so that the products of two rows
  // stream through memory.
  Scratch rows(N, d);
  for (uword i = 0; i < N; ++i) {
    const double* w = W.colptr(i);
    for (uword r = 0; r < d; ++r) rows.m.at(i, r) = w[r];
  }
  Scratch chunk(kRows, N);
  double* phi = chunk.m.memptr();
  // The columns in spans of kSpan; span[(m listed + s) bounds + c] is where
  // span c starts in the list of listed group s in labelling m.
  const uword bounds = (N + kSpan - 1) / kSpan + 1;
  std::vector<uword> span(M * listed * bounds);
  for (uword m = 0; m < M; ++m) {
    for (uword s = 0; s < listed; ++s) {
      const int* list = g.list(m, s);
      uword* at = &span[(m * listed + s) * bounds];
      uword e = 0;
      for (uword c = 0; c < bounds; ++c) {
        while (e < g.count(s) && static_cast<uword>(list[e]) < c * kSpan) ++e;
        at[c] = e;
      }
      at[bounds - 1] = g.count(s);
    }
  }
  std::vector<double> partial(M * listed * kRows);
  std::vector<double> weight(kRows), all(kRows), f(kRows * K);
  std::vector<double> inner(K * K * M, 0.0);
  const uword entries = first.size();
  for (uword p0 = 0; p0 < entries; p0 += kRows) {
    const uword T = std::min(kRows, entries - p0);
    for (uword t = 0; t < kRows; ++t) {
      weight[t] = t < T ? (first[p0 + t] == second[p0 + t] ? 1.0 : 2.0) : 0.0;
    }
    // Blocks of kColumns columns of the chunk (16 kColumns doubles) stay in
    // the first-level cache while its 16 entries are written.
    for (uword i0 = 0; i0 < N; i0 += kColumns) {
      const uword i1 = std::min(N, i0 + kColumns);
      for (uword t = 0; t < kRows; ++t) {
        double* c = phi + t;
        if (t < T) {
          const double* a = rows.m.colptr(first[p0 + t]);
          const double* b = rows.m.colptr(second[p0 + t]);
          for (uword i = i0; i < i1; ++i) c[i * kRows] = a[i] * b[i];
        } else {
          for (uword i = i0; i < i1; ++i) c[i * kRows] = 0.0;
        }
      }
    }
    gather_sum(phi, everything.data(), N, all.data());
    // Each labelling's sums over its groups' columns, span by span.
    std::fill(partial.begin(), partial.end(), 0.0);
    for (uword c = 0; c + 1 < bounds; ++c) {
      for (uword m = 0; m < M; ++m) {
        for (uword s = 0; s < listed; ++s) {
          const uword* at = &span[(m * listed + s) * bounds + c];
          double sum[kRows];
          gather_sum(phi, g.list(m, s) + at[0], at[1] - at[0], sum);
          double* total = &partial[(m * listed + s) * kRows];
          for (uword t = 0; t < kRows; ++t) total[t] += sum[t];
        }
      }
    }
    for (uword m = 0; m < M; ++m) {
      double* fr = &f[g.rest * kRows];
      std::copy(all.begin(), all.end(), fr);
      for (uword s = 0; s < listed; ++s) {
        double* fs = &f[g.listed[s] * kRows];
        std::copy(&partial[(m * listed + s) * kRows], &partial[(m * listed + s + 1) * kRows], fs);
        for (uword t = 0; t < kRows; ++t) fr[t] -= fs[t];
      }
      for (uword l = 0; l < K; ++l) {
        for (uword k = 0; k <= l; ++k) {
          double v = 0.0;
          for (uword t = 0; t < kRows; ++t) v += weight[t] * f[k * kRows + t] * f[l * kRows + t];
          inner[sums.at(m, k, l)] += v;
        }
      }
    }
    progress.add(gather_ns(static_cast<double>(M) * g.L * kRows),
                 (work_u + static_cast<double>(M) * g.L * (p0 + T)) / work);
  }
  for (uword m = 0; m < M; ++m) {
    for (uword l = 0; l < K; ++l) {
      for (uword k = 0; k < K; ++k) {
        const double v = inner[sums.at(m, std::min(k, l), std::max(k, l))];
        sums.Q[sums.at(m, k, l)] = k == l ? v - q_squares[m * K + k] : v;
      }
    }
  }
}

Rcpp::NumericVector as_array(const std::vector<double>& x, uword K, uword M) {
  Rcpp::NumericVector out(x.begin(), x.end());
  out.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(K), static_cast<int>(K),
                                                static_cast<int>(M));
  return out;
}

}  // namespace

Rcpp::List group_sums(const arma::mat& X, const Rcpp::IntegerVector& labels, int centring,
                      int route, int progress) {
  if (centring != 0 && centring != 1) {
    Rcpp::stop("resampled_group_sums needs centring 0 (the pooled mean) or 1 (each group's "
               "own mean), not %d", centring);
  }
  if (route != 0 && route != 1) {
    Rcpp::stop("resampled_group_sums needs route 0 (n x n) or 1 (d x d), not %d", route);
  }
  const Labellings g(labels, X.n_cols);
  Sums sums(g.K, g.M);
  const uword d = X.n_rows;
  if (d > 0) {
    const uword N = g.N;
    Scratch centred(d, N);
    arma::mat& W = centred.m;
    std::vector<double> q(N);
    if (centring == 0) {
      gram::subtract_mean(X, gram::two_pass_mean(X), W, nullptr, q.data());
    } else {
      uword start = 0;
      for (uword k = 0; k < g.K; ++k) {
        const uword n = g.sizes[k];
        const arma::mat Xk(const_cast<double*>(X.colptr(start)), d, n, false, true);
        arma::mat Wk(W.colptr(start), d, n, false, true);
        gram::subtract_mean(Xk, gram::two_pass_mean(Xk), Wk, nullptr, q.data() + start);
        start += n;
      }
    }
    Progress line("resampling", progress != 0);
    if (route == 0) {
      if (static_cast<double>(N) * N > kMaxElements) throw_too_large();
      Scratch gram(N, N);
      gram::gram_upper_into(W, true, gram.m);
      square_route(gram.m, g, sums, line);
    } else {
      small_route(W, q, g, sums, line);
    }
  }
  return Rcpp::List::create(Rcpp::Named("G") = as_array(sums.G, g.K, g.M),
                            Rcpp::Named("Q") = as_array(sums.Q, g.K, g.M),
                            Rcpp::Named("S") = as_array(sums.S, g.K, g.M));
}

Rcpp::List gram_sums(const arma::mat& gram, const Rcpp::IntegerVector& labels, int progress) {
  const Labellings g(labels, gram.n_cols);
  if (gram.n_rows != gram.n_cols) {
    Rcpp::stop("resampled_gram_sums needs a square Gram matrix, not %d x %d",
               static_cast<int>(gram.n_rows), static_cast<int>(gram.n_cols));
  }
  Sums sums(g.K, g.M);
  Scratch K0(g.N, g.N);
  K0.m = gram;
  Progress line("resampling", progress != 0);
  square_route(K0.m, g, sums, line);
  return Rcpp::List::create(Rcpp::Named("G") = as_array(sums.G, g.K, g.M),
                            Rcpp::Named("Q") = as_array(sums.Q, g.K, g.M),
                            Rcpp::Named("S") = as_array(sums.S, g.K, g.M));
}

}  // namespace resampling
}  // namespace tavo
