// Subsampled estimators: the same kernels as the full-sample sums, over B
// random tuples of columns drawn from R's random stream, so that results
// follow R's seed. Each replicate draws its columns (n uniform deviates per
// draw from n columns, see column_draw.h), forms its kernel and adds it to
// one running sum, replicates in order.
#include "c1_kernel.h"
#include "column_draw.h"
#include "conversion.h"
#include "estimators.h"
#include "messages.h"

namespace tavo {
namespace subsampled {
namespace {

// Sum over B replicates of replicate(draw): 0 for B <= 0, with nothing
// drawn. work_ns: rough nanoseconds per replicate, for the interrupt poll.
template <typename Replicate>
double sum_replicates(int B, double work_ns, Replicate replicate) {
  double S = 0.0;
  if (B <= 0) return S;
  ColumnDraw draw;
  InterruptPoll poll;
  for (int r = 0; r < B; ++r) {
    S += replicate(draw);
    poll.add(work_ns);
  }
  return S;
}

// The kernels of A1star_i and A3star_i, reduced straight from the columns:
// the squared distance of two columns (A1star_i halves the mean of these),
// and the squared inner product of two column differences.
double squared_distance_term(const double* x0, const double* x1, arma::uword d) {
  return row_reduce(d, [x0, x1](arma::uword i) {
    const double e = x0[i] - x1[i];
    return e * e;
  });
}

double squared_cross_term(const double* x0, const double* x1, const double* y0,
                          const double* y1, arma::uword d) {
  const double t = row_reduce(d, [x0, x1, y0, y1](arma::uword i) {
    return (x0[i] - x1[i]) * (y0[i] - y1[i]);
  });
  return t * t;
}

// The six columns of M drawn into p, in draw order.
struct SixColumns {
  SixColumns(const arma::mat& M, const arma::uvec& p) {
    for (int c = 0; c < 6; ++c) x[c] = M.colptr(p[c]);
  }
  const double* x[6];
};

}  // namespace

// Mean of half the squared distance between the two columns of B random
// pairs: a Monte-Carlo estimate of tr(Sigma). The B <= 0 quotients are
// 0/0 = NaN and 0/(negative) = -0.
double A1star_i(const arma::mat& X, int B) {
  const arma::uword d = X.n_rows;
  const arma::uword n = X.n_cols;
  arma::uvec p(2, arma::fill::zeros);
  const double S = sum_replicates(B, draw_ns(n) + d, [&](ColumnDraw& draw) {
    draw(n, p);
    return squared_distance_term(X.colptr(p[0]), X.colptr(p[1]), d);
  });
  return S / (2.0 * B);
}

// Mean of <X_p0 - X_p1, Y_q0 - Y_q1>^2 / 4 over B random pairs of X and of Y:
// a Monte-Carlo estimate of tr(Sigma1 Sigma2). X is drawn before Y in every
// replicate.
double A2star_ir(const arma::mat& X, const arma::mat& Y, int B) {
  const arma::uword d = X.n_rows;
  const arma::uword n1 = X.n_cols;
  const arma::uword n2 = Y.n_cols;
  arma::uvec p(2, arma::fill::zeros);
  arma::uvec q(2, arma::fill::zeros);
  const double S = sum_replicates(B, draw_ns(n1) + draw_ns(n2) + d, [&](ColumnDraw& draw) {
    draw(n1, p);
    draw(n2, q);
    // Differing row counts surface where the inner product would meet
    // them: after both draws of the first replicate.
    if (Y.n_rows != d) throw_length_mismatch();
    return squared_cross_term(X.colptr(p[0]), X.colptr(p[1]), Y.colptr(q[0]),
                              Y.colptr(q[1]), d);
  });
  return S / (4.0 * B);
}

// Mean of <X_p0 - X_p1, X_p2 - X_p3>^2 / 4 over B random quadruples of
// distinct columns: a Monte-Carlo estimate of tr(Sigma^2).
double A3star_i(const arma::mat& X, int B) {
  const arma::uword d = X.n_rows;
  const arma::uword n = X.n_cols;
  arma::uvec p(4, arma::fill::zeros);
  const double S = sum_replicates(B, draw_ns(n) + d, [&](ColumnDraw& draw) {
    draw(n, p);
    return squared_cross_term(X.colptr(p[0]), X.colptr(p[1]), X.colptr(p[2]),
                              X.colptr(p[3]), d);
  });
  return S / (4.0 * B);
}

// Several groups with covariance matrices Sigma_k: in every replicate six
// columns are drawn from each group (groups in list order) and
// a, b, c = sums over the groups of the differences of the drawn pairs;
// the mean of (<a, b> <b, c>) <c, a> / 8 over B replicates estimates
// tr(S^3) for S = the sum of the Sigma_k.
double C5star(const Rcpp::List& L, int B) {
  if (Rf_xlength(L) < 1) {
    Rcpp::stop("C5star needs a list of at least one group matrix, not an empty list");
  }
  const arma::uword K = Rf_xlength(L);
  // Every group is converted, and so checked, before anything is drawn. A
  // long jump out of R's coercion of a later group unwinds through M.
  std::vector<arma::mat> M;
  M.reserve(K);
  for (arma::uword k = 0; k < K; ++k) {
    M.push_back(copy_as_double_matrix(VECTOR_ELT(L, k)));
  }
  const arma::uword d = M[0].n_rows;
  // The 6K columns drawn in a replicate must fit one matrix; a list whose
  // d x 6K values exceed the matrix size limit is refused, whatever B is.
  const arma::uword drawn_cols = 6 * K;
  if ((d > ARMA_MAX_UHWORD || drawn_cols > ARMA_MAX_UHWORD) &&
      static_cast<double>(d) * static_cast<double>(drawn_cols) >
          static_cast<double>(ARMA_MAX_UWORD)) {
    throw_too_large();
  }
  std::vector<double> a(d), b(d), c(d);
  double* ap = a.data();
  double* bp = b.data();
  double* cp = c.data();
  arma::uvec p(6, arma::fill::zeros);
  double work_ns = 0.0;
  for (const arma::mat& group : M) work_ns += draw_ns(group.n_cols) + d;
  const double S = sum_replicates(B, work_ns, [&](ColumnDraw& draw) {
    std::fill(ap, ap + d, 0.0);
    std::fill(bp, bp + d, 0.0);
    std::fill(cp, cp + d, 0.0);
    for (const arma::mat& group : M) {
      draw(group.n_cols, p);
      // A group with another row count fails after its draw, with the
      // size message of copying its column into a d-row column.
      if (group.n_rows != d) throw_column_size(d, group.n_rows);
      const SixColumns g(group, p);
      // Each element of a, b, c is a running sum over the groups of
      // (first - second).
      for (arma::uword i = 0; i < d; ++i) {
        ap[i] += g.x[0][i] - g.x[1][i];
        bp[i] += g.x[2][i] - g.x[3][i];
        cp[i] += g.x[4][i] - g.x[5][i];
      }
    }
    // The C1 kernel's form, with its inner products taken in this order.
    const double ab = dot(ap, bp, d);
    const double bc = dot(bp, cp, d);
    const double ca = dot(cp, ap, d);
    return (ab * bc) * ca;
  });
  return S / (8.0 * B);
}

// Sum of the C1 kernel over B random six-tuples of distinct columns: the
// subsampled counterpart of the sum over all six-tuples. It is a sum, not a
// mean; each term has expectation 8 tr(Sigma^3).
double C1star_i_eq(const arma::mat& X, int B) {
  const arma::uword d = X.n_rows;
  const arma::uword n = X.n_cols;
  arma::vec a(d), b(d), c(d);
  double* ap = a.memptr();
  double* bp = b.memptr();
  double* cp = c.memptr();
  arma::uvec p(6, arma::fill::zeros);
  return sum_replicates(B, draw_ns(n) + d, [&](ColumnDraw& draw) {
    draw(n, p);
    const SixColumns g(X, p);
    for (arma::uword i = 0; i < d; ++i) {
      ap[i] = g.x[0][i] - g.x[1][i];
      bp[i] = g.x[2][i] - g.x[3][i];
      cp[i] = g.x[4][i] - g.x[5][i];
    }
    return c1_kernel(dot(a, b), a, b, c);
  });
}

}  // namespace subsampled
}  // namespace tavo
