// Group estimators: full-sample estimators over all pairs, triples or
// quadruples of distinct columns, and their subsampled counterparts.
//
// The file names a_group, b_eq, c_inner put the generated .Call table in the
// registration order: group estimators, eq family, B family.
#include "column_draw.h"
#include "conversion.h"
#include "gram_table.h"
#include "pair_differences.h"
#include "packed_columns.h"

// Sum of squared distances over all pairs i < j of distinct columns, divided
// by n(n - 1): the trace of the unbiased sample covariance matrix. Each term
// is <c, c> for the difference c = X_j - X_i, added in pair order (0,1),
// (0,2), ..., (n-2,n-1). Short columns are reduced straight from the data,
// several pairs at a time (the same doubles as reducing a stored c); longer
// ones store c and hand it to BLAS, whose chain of adds then sets the pace.
// The differences are formed eight columns i at a time, so that each column
// j is read from memory once per eight pairs; the distances of a tile are
// kept and added in pair order.
// [[Rcpp::export]]
double A1_i_cpp(arma::mat& X) {
  const arma::uword d = X.n_rows;
  const int n = static_cast<int>(X.n_cols);
  tavo::InterruptPoll poll;
  double S = 0.0;
  if (d <= tavo::kShortDot) {
    S = tavo::pair_distance_sum(X, poll);
  } else {
    std::vector<double> diffs(d * tavo::kLanes);
    S = tavo::tiled_pair_sum(
        n, [](int, int) {},
        [&X, &diffs, d](int i0, int w, int j, double* out) {
          const double* xj = X.colptr(j);
          const int lanes = j - i0 < w ? j - i0 : w;
          for (int l = 0; l < lanes; ++l) {
            const double* xi = X.colptr(i0 + l);
            double* c = diffs.data() + l * d;
            arma::uword r = 0;
            for (; r + 2 <= d; r += 2) {
              const tavo::lanes2 v = tavo::load2(xj + r) - tavo::load2(xi + r);
              std::memcpy(c + r, &v, sizeof v);
            }
            if (r < d) c[r] = xj[r] - xi[r];
            out[l] = tavo::dot(c, c, d);
          }
        },
        static_cast<double>(d), poll);
  }
  const double nd = static_cast<double>(n);
  return S / (nd * (nd - 1.0));
}

// Mean of <X_j - X_i, Y_l - Y_k>^2 over all pairs i < j of columns of X and
// all pairs k < l of columns of Y: an unbiased estimate of tr(Sigma1 Sigma2).
// Terms are added X pairs outer, Y pairs inner, each in pair order. Every Y
// difference is formed once (when the table of them fits) and every X
// difference once per X pair; the inner products keep the X difference first.
// [[Rcpp::export]]
double A2_ir_cpp(arma::mat& X, arma::mat& Y) {
  const arma::uword d = X.n_rows;
  const int n1 = static_cast<int>(X.n_cols);
  const int n2 = static_cast<int>(Y.n_cols);
  double S = 0.0;
  if (n1 >= 2 && n2 >= 2) {
    if (Y.n_rows != d) {
      throw std::logic_error("dot(): objects must have the same number of elements");
    }
    tavo::InterruptPoll poll;
    const double pairs2 = static_cast<double>(n2) * (n2 - 1) / 2.0;
    arma::vec xd(d);
    double* xp = xd.memptr();
    const bool store = pairs2 <= 2147483647.0 && tavo::table_fits(pairs2 * d);
    const int m2 = store ? static_cast<int>(pairs2) : 0;
    // Short NaN-free differences go to packed lanes, eight Y pairs per
    // reduction pass; longer ones are stored as columns for dot().
    const bool lanes = store && d <= tavo::kShortDot && !tavo::any_nan(X) &&
                       !tavo::any_nan(Y);
    // The packed columns come in pair order: (0,1), (0,2), ..., (1,2), ...
    int pk = 0, pl = 0;
    const tavo::PackedColumns packed(lanes ? m2 : 0, d, [&](arma::uword, double* out) {
      if (++pl == n2) {
        ++pk;
        pl = pk + 1;
      }
      const double* yk = Y.colptr(pk);
      const double* yl = Y.colptr(pl);
      for (arma::uword r = 0; r < d; ++r) out[r] = yl[r] - yk[r];
    });
    arma::mat yd(d, store && !lanes ? m2 : 1);
    std::vector<const double*> ycols(store && !lanes ? m2 : 0);
    std::vector<double> u(ycols.size());
    if (store && !lanes) {
      int q = 0;
      for (int k = 0; k < n2 - 1; ++k) {
        for (int l = k + 1; l < n2; ++l, ++q) {
          double* yq = yd.colptr(q);
          const double* yk = Y.colptr(k);
          const double* yl = Y.colptr(l);
          for (arma::uword r = 0; r < d; ++r) yq[r] = yl[r] - yk[r];
          ycols[q] = yq;
        }
      }
    }
    for (int i = 0; i < n1 - 1; ++i) {
      const double* xi = X.colptr(i);
      for (int j = i + 1; j < n1; ++j) {
        const double* xj = X.colptr(j);
        for (arma::uword r = 0; r < d; ++r) xp[r] = xj[r] - xi[r];
        if (packed.size() > 0) {
          // Each block's squares join the sum while the next block's
          // reductions, independent of it, are under way.
          for (arma::uword b = 0; b < packed.blocks(); ++b) {
            double v[tavo::kLanes];
            packed.reduce_products(xp, b, v);
            S = tavo::add_squares(S, v, packed.lanes(b));
          }
        } else if (store) {
          tavo::dot_many(xp, ycols.data(), m2, d, u.data());
          S = tavo::add_squares(S, u.data(), m2);
        } else {
          double* yq = yd.memptr();
          for (int k = 0; k < n2 - 1; ++k) {
            const double* yk = Y.colptr(k);
            for (int l = k + 1; l < n2; ++l) {
              const double* yl = Y.colptr(l);
              for (arma::uword r = 0; r < d; ++r) yq[r] = yl[r] - yk[r];
              const double v = tavo::dot(xp, yq, d);
              S += v * v;
            }
          }
        }
        poll.add(pairs2 * (static_cast<double>(d) + 2.0));
      }
    }
  }
  const double c1 = Rf_choose(static_cast<double>(n1), 2.0);
  const double c2 = Rf_choose(static_cast<double>(n2), 2.0);
  return S / ((4.0 * c1) * c2);
}

namespace {

// The six running sums of A3_i.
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
    const tavo::lanes2 t2 = tavo::splat2(t);
    const tavo::lanes2 h2 = tavo::splat2(h);
    for (; k + 2 <= k1; k += 2) {
      const tavo::lanes2 w = tavo::load2(ri + k), c = tavo::load2(rj + k);
      const tavo::lanes2 pu = t2 * c, pv = w * t2, pw = (t2 + w) * c,
                         pz = c * h2;
      U += pu[0]; V += pv[0]; W += pw[0]; Z += pz[0];
      U += pu[1]; V += pv[1]; W += pw[1]; Z += pz[1];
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

// One (i, j) step of the A3_i triple loop: every k in increasing order.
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

}  // namespace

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
// NaN or infinite inner product anywhere reaches the sum. The inner products
// come from a table of the centred columns when it fits and the data hold no
// NaN, else from rows recomputed per (i, j) in the loop's argument order.
// [[Rcpp::export]]
double A3_i_cpp(arma::mat& X) {
  const int n = static_cast<int>(X.n_cols);

  // Y_i = X_i - m, one subtraction per element. Without columns there is no
  // mean to subtract.
  arma::mat Y(X);
  if (n > 0) Y.each_col() -= arma::mean(X, 1);

  double mu;
  {
    const arma::mat m = arma::mean(Y, 1);
    mu = tavo::dot(m.memptr(), m.memptr(), m.n_elem);
  }
  const double nd = static_cast<double>(n);
  const double S0 = (nd * nd) * mu;

  tavo::InterruptPoll poll;
  A3Sums s;
  if (!tavo::any_nan(Y) && tavo::table_fits(nd * nd)) {
    const arma::mat G = tavo::gram_table(Y, poll);
    for (int i = 0; i < n; ++i) {
      const double* ri = G.colptr(i);
      const double h = ri[i];
      s.H += h;
      for (int j = 0; j < n; ++j) a3_pair<true>(s, ri, G.colptr(j), i, j, n, h);
      poll.add(2.0 * nd * nd);
    }
  } else {
    const tavo::GramRows gram_row(Y);
    std::vector<double> ri(n), rj(n);
    for (int i = 0; i < n; ++i) {
      gram_row(i, 0, ri.data(), poll);
      const double h = ri[i];
      s.H += h;
      for (int j = 0; j < n; ++j) {
        gram_row(j, 0, rj.data(), poll);
        a3_pair<false>(s, ri.data(), rj.data(), i, j, n, h);
      }
    }
  }
  const double H = s.H, T = s.T, U = s.U, V = s.V, W = s.W, Z = s.Z;

  const double q2 = (nd - 2.0) * (nd - 3.0);
  const double q1 = 2.0 * nd - 5.0;
  const double P4 = nd * (nd - 1.0) * (nd - 2.0) * (nd - 3.0);
  const double N = ((((q2 * T - q1 * U) - W) - Z) - V) + S0 * (S0 - H);
  return N / P4;
}

// Mean of half the squared distance between the two columns of B random
// pairs: a Monte-Carlo estimate of tr(Sigma) that follows R's seed.
// [[Rcpp::export]]
double A1star_i_cpp(const arma::mat& X, int& B) {
  if (B <= 0) return 0.0 / (2.0 * B);
  const arma::uword d = X.n_rows;
  const arma::uword n = X.n_cols;
  arma::uvec p(2, arma::fill::zeros);
  tavo::ColumnDraw draw;
  tavo::InterruptPoll poll;
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    draw(n, p);
    const double* x0 = X.colptr(p[0]);
    const double* x1 = X.colptr(p[1]);
    T += tavo::row_reduce(d, [x0, x1](arma::uword i) {
      const double e = x0[i] - x1[i];
      return e * e;
    });
    poll.add(tavo::draw_ns(n) + d);
  }
  return T / (2.0 * B);
}

// Mean of <X_p0 - X_p1, Y_q0 - Y_q1>^2 / 4 over B random pairs of X and of Y:
// a Monte-Carlo estimate of tr(Sigma1 Sigma2). X is drawn before Y in every
// replicate.
// [[Rcpp::export]]
double A2star_ir_cpp(const arma::mat& X, arma::mat& Y, int B) {
  if (B <= 0) return 0.0 / (4.0 * B);
  const arma::uword d = X.n_rows;
  const arma::uword n1 = X.n_cols;
  const arma::uword n2 = Y.n_cols;
  arma::uvec p(2, arma::fill::zeros);
  arma::uvec q(2, arma::fill::zeros);
  tavo::ColumnDraw draw;
  tavo::InterruptPoll poll;
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    draw(n1, p);
    draw(n2, q);
    // Differing row counts surface where the inner product would meet
    // them: after both draws of the first replicate.
    if (Y.n_rows != d) {
      throw std::logic_error(
          "dot(): objects must have the same number of elements");
    }
    const double* x0 = X.colptr(p[0]);
    const double* x1 = X.colptr(p[1]);
    const double* y0 = Y.colptr(q[0]);
    const double* y1 = Y.colptr(q[1]);
    const double t = tavo::row_reduce(d, [x0, x1, y0, y1](arma::uword i) {
      return (x0[i] - x1[i]) * (y0[i] - y1[i]);
    });
    T += t * t;
    poll.add(tavo::draw_ns(n1) + tavo::draw_ns(n2) + d);
  }
  return T / (4.0 * B);
}

// Mean of <X_p0 - X_p1, X_p2 - X_p3>^2 / 4 over B random quadruples of
// distinct columns: a Monte-Carlo estimate of tr(Sigma^2).
// [[Rcpp::export]]
double A3star_i_cpp(const arma::mat& X, int& B) {
  if (B <= 0) return 0.0 / (4.0 * B);
  const arma::uword d = X.n_rows;
  const arma::uword n = X.n_cols;
  arma::uvec p(4, arma::fill::zeros);
  tavo::ColumnDraw draw;
  tavo::InterruptPoll poll;
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    draw(n, p);
    const double* x0 = X.colptr(p[0]);
    const double* x1 = X.colptr(p[1]);
    const double* x2 = X.colptr(p[2]);
    const double* x3 = X.colptr(p[3]);
    const double t = tavo::row_reduce(d, [x0, x1, x2, x3](arma::uword i) {
      return (x0[i] - x1[i]) * (x2[i] - x3[i]);
    });
    T += t * t;
    poll.add(tavo::draw_ns(n) + d);
  }
  return T / (4.0 * B);
}

// Several groups with covariance matrices Sigma_k: in every replicate six
// columns are drawn from each group (groups in list order) and
// a, b, c = sums over the groups of the differences of the drawn pairs;
// the mean of (<a, b> <b, c>) <c, a> / 8 over B replicates estimates
// tr(S^3) for S = the sum of the Sigma_k.
// [[Rcpp::export]]
double C5star_cpp(const Rcpp::List& L, int B) {
  if (Rf_xlength(L) < 1) {
    Rcpp::stop(
        "C5star needs a list of at least one group matrix, not an empty list");
  }
  const arma::uword K = Rf_xlength(L);
  // Every group is converted, and so checked, before anything is drawn. A
  // long jump out of R's coercion of a later group unwinds through M.
  std::vector<arma::mat> M;
  M.reserve(K);
  for (arma::uword k = 0; k < K; ++k) {
    M.push_back(tavo::copy_as_double_matrix(VECTOR_ELT(L, k)));
  }
  const arma::uword d = M[0].n_rows;
  arma::vec a(d, arma::fill::zeros);
  arma::vec b(d, arma::fill::zeros);
  arma::vec c(d, arma::fill::zeros);
  // The 6K columns drawn in a replicate must fit one matrix; a list whose
  // d x 6K values exceed the matrix size limit is refused, whatever B is.
  const arma::uword drawn_cols = 6 * K;
  if ((d > ARMA_MAX_UHWORD || drawn_cols > ARMA_MAX_UHWORD) &&
      static_cast<double>(d) * static_cast<double>(drawn_cols) >
          static_cast<double>(ARMA_MAX_UWORD)) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
  arma::uvec p(6, arma::fill::zeros);
  if (B <= 0) return 0.0 / (8.0 * B);
  tavo::ColumnDraw draw;
  tavo::InterruptPoll poll;
  double* ap = a.memptr();
  double* bp = b.memptr();
  double* cp = c.memptr();
  double T = 0.0;
  for (int r = 0; r < B; ++r) {
    std::fill(ap, ap + d, 0.0);
    std::fill(bp, bp + d, 0.0);
    std::fill(cp, cp + d, 0.0);
    for (arma::uword k = 0; k < K; ++k) {
      draw(M[k].n_cols, p);
      // A group with another row count fails after its draw, with the
      // size message of copying its column into a d-row column.
      if (M[k].n_rows != d) {
        throw std::logic_error(
            "copy into submatrix: incompatible matrix dimensions: " +
            std::to_string(d) + "x1 and " + std::to_string(M[k].n_rows) +
            "x1");
      }
      const double* x0 = M[k].colptr(p[0]);
      const double* x1 = M[k].colptr(p[1]);
      const double* x2 = M[k].colptr(p[2]);
      const double* x3 = M[k].colptr(p[3]);
      const double* x4 = M[k].colptr(p[4]);
      const double* x5 = M[k].colptr(p[5]);
      // Each element of a, b, c is a running sum over the groups of
      // (first - second).
      for (arma::uword i = 0; i < d; ++i) {
        ap[i] += x0[i] - x1[i];
        bp[i] += x2[i] - x3[i];
        cp[i] += x4[i] - x5[i];
      }
      poll.add(tavo::draw_ns(M[k].n_cols) + d);
    }
    // The C1 kernel's form, with its inner products taken in this order.
    const double ab = tavo::dot(ap, bp, d);
    const double bc = tavo::dot(bp, cp, d);
    const double ca = tavo::dot(cp, ap, d);
    T += (ab * bc) * ca;
  }
  return T / (8.0 * B);
}
