// The traces of the k-sample mean test, each formed once from products that
// the groups share.
//
// The test of K groups with weight matrix W needs, per group k, tr(Sigma_k),
// tr(Sigma_k^2) and tr(Sigma_k^3); per pair, tr(Sigma_k Sigma_l) and
// tr(Sigma_k^2 Sigma_l); and the triangle term
//   sum_{k<l<m} W_kl W_lm W_mk tr(Sigma_k Sigma_l Sigma_m) / (n_k n_l n_m),
// with tr(Sigma_k Sigma_l Sigma_m) estimated by tr(S_k S_l S_m) (the
// U-statistic of <D,E><E,F><F,D>/8 over pair differences of the three
// samples). Every other estimate is the package's own (A1_i, A3_i,
// C1_i_eq / (8 P(n, 6)), A2_ir, A21_ir) to rounding, unbiased for any means.
//
// Routes, by shape, as in the closed forms. A group with d <= n and more than
// kFewColumns columns takes the d x d forms: with Y its exactly centred
// columns, M = YY', q_i = ||Y_i||^2, tau = sum_i q_i and
// Q = sum_i q_i Y_i Y_i', the U-centred Gram matrix U satisfies
//   Y U Y' = M^2 - n/(n - 2) Q + tau M/((n - 1)(n - 2)) =: P,
// so that, with C = Y'Y_l,
//   sum_{i != j} U_ij (CC')_ij = <P, M_l>,   ||C||_F^2 = <M, M_l>,
// and every cross trace between two such groups costs O(d^2) once each
// group has its four d x d products (M, M^2, Q, and K = Y'Y for the cubes
// of tr(Sigma^3)). A pair or triple with a group of d > n or few columns,
// where the d x d forms cancel, takes the n x n forms instead: the doubly
// centred cross-Gram block C_kl = Y_k'Y_l, its squares for
// tr(Sigma_k Sigma_l), U_k and C_kl C_kl' for tr(Sigma_k^2 Sigma_l), and
// tr(C_kl C_lm C_mk) for a triangle.
//
// Triangles of the d x d groups: tr(M_k M_l M_m) = <M_k M_l, M_m>, one
// product per pair. When the off-diagonal W factorises, W_kl = s x_k x_l
// (s = +-1; both weightings of the test's default hypothesis do), with
// R_k = x_k^2 M_k / (n_k (n_k - 1)) and R their sum the ordered distinct
// triples add up to
//   tr(R^3) - 3 sum_k tr(R_k^2 R) + 2 sum_k tr(R_k^3)
// (tr(ABC) of symmetric matrices is symmetric in A, B, C): one product in
// all.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "blas.h"
#include "centred_gram.h"
#include "closed_forms.h"
#include "conversion.h"
#include "estimators.h"
#include "lanes.h"
#include "messages.h"

namespace tavo {
namespace ksample {
namespace {

using namespace gram;
using closed_form::falling_factorial;
using closed_form::kUndefined;

// The off-diagonal W is taken as s x_k x_l when every entry agrees with it
// to this fraction of the largest entry.
constexpr double kFactorTolerance = 1e-12;

// The factorised sum of the triangles of the d x d groups is used when its
// terms cancel by less than this factor, which keeps it within about 1e-12
// of the sum over triples; otherwise that sum is formed triple by triple.
constexpr double kCancellation = 1e4;

// A sum and the sum of the magnitudes of its terms.
struct Sum {
  double value = 0.0;
  double scale = 0.0;
};

typedef std::unique_ptr<Scratch> Work;

Work work(uword rows, uword cols) { return Work(new Scratch(rows, cols)); }

// sum_{i,j} A_ij B_ij over every entry of two matrices of one shape, column
// by column (two levels).
double full_inner(const arma::mat& A, const arma::mat& B) {
  const uword rows = A.n_rows;
  return sum_over(A.n_cols, [&](uword j) { return lanes::dot(A.colptr(j), B.colptr(j), rows); });
}

// C_ij - a_i - (b_j - g), with a the row means, b the column means and g the
// grand mean of C: the cross-Gram matrix of two samples centred by their
// exact means, from that of samples centred to rounding.
void double_centre(arma::mat& C) {
  const uword rows = C.n_rows;
  const uword cols = C.n_cols;
  arma::vec row_mean(rows, arma::fill::zeros);
  arma::vec col_mean(cols);
  double* a = row_mean.memptr();
  for (uword j = 0; j < cols; ++j) {
    const double* c = C.colptr(j);
    col_mean[j] = sum_over(rows, [c](uword i) { return c[i]; }) / static_cast<double>(rows);
    lanes::add_to(a, c, rows);
  }
  for (uword i = 0; i < rows; ++i) a[i] /= static_cast<double>(cols);
  const double grand = sum_over(cols, [&col_mean](uword j) { return col_mean[j]; }) /
                       static_cast<double>(cols);
  for (uword j = 0; j < cols; ++j) {
    double* c = C.colptr(j);
    const double shift = col_mean[j] - grand;
    lanes::each(rows, [=](auto w, uword i) {
      using W = decltype(w);
      W::store(c + i, (W::load(c + i) - W::load(a + i)) - shift);
    });
  }
}

// The groups as matrices of doubles: a view of a double matrix, a copy of any
// other storage (with the checks and errors of Rcpp's conversion).
std::vector<arma::mat> group_matrices(const Rcpp::List& groups) {
  std::vector<arma::mat> out;
  out.reserve(groups.size());
  for (R_xlen_t k = 0; k < groups.size(); ++k) {
    SEXP x = VECTOR_ELT(groups, k);
    if (TYPEOF(x) != REALSXP) {
      out.push_back(copy_as_double_matrix(x));
      continue;
    }
    SEXP dims = Rf_getAttrib(x, R_DimSymbol);
    if (Rf_isNull(dims) || Rf_length(dims) != 2) throw Rcpp::not_a_matrix();
    out.emplace_back(REAL(x), INTEGER(dims)[0], INTEGER(dims)[1], false, true);
  }
  return out;
}

// W_kl = s x_k x_l for k != l in the set `in`, found from the largest entry
// W_pq and a third group r: x_p^2 = s W_pq W_pr / W_qr, x_m = s W_pm / x_p.
// Returns whether every entry agrees; then y_k = x_k^2 (k in `in`).
struct Factor {
  bool found = false;
  double sign = 1.0;
  std::vector<double> y;
};

template <typename Weight>
Factor factorise(const std::vector<uword>& in, uword K, Weight w) {
  Factor f;
  const size_t m = in.size();
  double largest = 0.0;
  uword p = 0, q = 0;
  for (size_t a = 0; a < m; ++a) {
    for (size_t b = a + 1; b < m; ++b) {
      const double e = std::fabs(w(in[a], in[b]));
      if (!std::isfinite(e)) return f;
      if (e > largest) {
        largest = e;
        p = in[a];
        q = in[b];
      }
    }
  }
  double third = 0.0;
  uword r = p;
  for (uword s : in) {
    const double e = s == p || s == q ? 0.0 : std::fabs(w(p, s) * w(q, s));
    if (e > third) {
      third = e;
      r = s;
    }
  }
  if (!(third > 0.0)) return f;
  f.sign = w(p, q) * w(p, r) * w(q, r) > 0.0 ? 1.0 : -1.0;
  std::vector<double> x(K, 0.0);
  x[p] = std::sqrt(f.sign * w(p, q) * w(p, r) / w(q, r));
  for (uword s : in) {
    if (s != p) x[s] = f.sign * w(p, s) / x[p];
  }
  for (size_t a = 0; a < m; ++a) {
    for (size_t b = a + 1; b < m; ++b) {
      const uword k = in[a];
      const uword l = in[b];
      if (!(std::fabs(w(k, l) - f.sign * x[k] * x[l]) <= kFactorTolerance * largest)) return f;
    }
  }
  f.y.assign(K, 0.0);
  for (uword s : in) f.y[s] = x[s] * x[s];
  f.found = true;
  return f;
}

// One group: its data, its products (each formed when first needed) and its
// traces.
struct Group {
  const arma::mat* X = nullptr;
  uword n = 0;
  bool square = true;  // n x n forms
  Work Y;              // exactly centred columns
  arma::vec v;         // their sum
  Work M, M2, P, U;    // YY' (full), M^2 and P (upper), U-centred Gram (full)
};

class Traces {
 public:
  Traces(const std::vector<arma::mat>& data, const arma::mat& W, bool cubic)
      : W_(W), cubic_(cubic), K_(data.size()), d_(data[0].n_rows), g_(K_), blocks_(K_ * K_) {
    for (uword k = 0; k < K_; ++k) {
      g_[k].X = &data[k];
      g_[k].n = data[k].n_cols;
      g_[k].square = g_[k].n <= kFewColumns || d_ > g_[k].n;
    }
  }

  Rcpp::List result() {
    Rcpp::NumericVector t1(K_), t2(K_, kUndefined), t3(K_, kUndefined);
    Rcpp::NumericMatrix t11(K_, K_), t21(K_, K_);
    std::fill(t11.begin(), t11.end(), kUndefined);
    std::fill(t21.begin(), t21.end(), kUndefined);
    for (uword k = 0; k < K_; ++k) {
      t1[k] = closed_form::A1_i(*g_[k].X);
      if (want_square(k)) t2[k] = d_ == 0 ? 0.0 : square_trace(k);
      if (want_cube(k)) t3[k] = d_ == 0 ? 0.0 : cube_trace(k);
    }
    for (uword k = 0; k < K_; ++k) {
      for (uword l = k + 1; l < K_; ++l) {
        if (want_cross(k, l)) t11(k, l) = t11(l, k) = d_ == 0 ? 0.0 : cross_trace(k, l);
      }
      for (uword l = 0; l < K_; ++l) {
        if (l != k && want_cross_square(k, l)) t21(k, l) = d_ == 0 ? 0.0 : cross_square_trace(k, l);
      }
    }
    const double triangle = cubic_ ? triangles() : kUndefined;
    return Rcpp::List::create(Rcpp::Named("t1") = t1, Rcpp::Named("t2") = t2,
                              Rcpp::Named("t3") = t3, Rcpp::Named("t11") = t11,
                              Rcpp::Named("t21") = t21, Rcpp::Named("triangle") = triangle);
  }

 private:
  const arma::mat& W_;
  const bool cubic_;
  const uword K_;
  const uword d_;
  std::vector<Group> g_;
  std::vector<Work> blocks_;  // C_kl (k < l) at k K + l

  // W is symmetric: its upper triangle is read.
  double w(uword k, uword l) const { return W_(std::min(k, l), std::max(k, l)); }
  double nd(uword k) const { return static_cast<double>(g_[k].n); }

  // What the test reads: the traces of the groups that W involves.
  bool want_square(uword k) const { return w(k, k) != 0.0 && g_[k].n >= 4; }
  bool want_cube(uword k) const { return cubic_ && w(k, k) != 0.0 && g_[k].n >= 6; }
  bool want_cross(uword k, uword l) const {
    return w(k, l) != 0.0 && g_[k].n >= 2 && g_[l].n >= 2;
  }
  bool want_cross_square(uword k, uword l) const {
    return cubic_ && w(k, k) != 0.0 && w(k, l) != 0.0 && g_[k].n >= 4 && g_[l].n >= 2;
  }
  // tr(Sigma_k^2 Sigma_l) in the n x n form needs U_k.
  bool needs_u(uword k) const {
    for (uword l = 0; l < K_; ++l) {
      if (l != k && want_cross_square(k, l) && g_[l].square) return true;
    }
    return false;
  }
  bool both_small(uword k, uword l) const { return !g_[k].square && !g_[l].square; }

  const arma::mat& Y(uword k) {
    Group& g = g_[k];
    if (!g.Y) {
      g.Y = work(d_, g.n);
      g.v.zeros(d_);
      centre_into(*g.X, g.Y->m, g.v.memptr());
    }
    return g.Y->m;
  }
  // The upper triangle of A'A (`crossed`) or AA' in `slot`, formed unless it
  // is there.
  static arma::mat& gram_once(Work& slot, const arma::mat& A, bool crossed) {
    if (!slot) {
      const uword p = crossed ? A.n_cols : A.n_rows;
      slot = work(p, p);
      gram_upper_into(A, crossed, slot->m);
    }
    return slot->m;
  }
  const arma::mat& M(uword k) {
    Group& g = g_[k];
    if (!g.M) mirror_upper(gram_once(g.M, Y(k), false));
    return g.M->m;
  }
  const arma::mat& M2(uword k) { return gram_once(g_[k].M2, M(k), true); }  // M'M = M^2
  const arma::mat& U(uword k) {
    Group& g = g_[k];
    if (!g.U) u_centre(gram_once(g.U, Y(k), true), true);
    return g.U->m;
  }
  // P = Y U Y' (upper triangle), from M^2, M and Q = Z Z' with
  // Z_i = sqrt(q_i) Y_i.
  const arma::mat& P(uword k) {
    Group& g = g_[k];
    if (!g.P) {
      const arma::mat& y = Y(k);
      const arma::mat& m = M(k);
      const arma::mat& m2 = M2(k);
      const uword n = g.n;
      arma::vec norms(n);
      Work Q = work(d_, d_);
      {
        Work Z = work(d_, n);
        for (uword i = 0; i < n; ++i) {
          const double* yi = y.colptr(i);
          double* z = Z->m.colptr(i);
          norms[i] = lanes::squares(yi, d_);
          const double root = std::sqrt(norms[i]);
          lanes::each(d_, [=](auto t, uword a) {
            using W = decltype(t);
            W::store(z + a, root * W::load(yi + a));
          });
        }
        gram_upper_into(Z->m, false, Q->m);
      }
      const double tau = sum_over(n, [&norms](uword i) { return norms[i]; });
      const double n1 = nd(k);
      const double q_coef = n1 / (n1 - 2.0);
      const double m_coef = tau / ((n1 - 1.0) * (n1 - 2.0));
      for (uword j = 0; j < d_; ++j) {
        double* q = Q->m.colptr(j);
        const double* a = m2.colptr(j);
        const double* b = m.colptr(j);
        lanes::each(j + 1, [=](auto t, uword i) {
          using W = decltype(t);
          W::store(q + i, (W::load(a + i) - q_coef * W::load(q + i)) + m_coef * W::load(b + i));
        });
      }
      g.P = std::move(Q);
    }
    return g.P->m;
  }
  // C_kl = Y_k'Y_l (k < l), doubly centred.
  const arma::mat& block(uword k, uword l) {
    Work& C = blocks_[k * K_ + l];
    if (!C) {
      const arma::mat& a = Y(k);
      const arma::mat& b = Y(l);
      C = work(g_[k].n, g_[l].n);
      gemm_tn(blas_int(g_[k].n), blas_int(g_[l].n), blas_int(d_), a.memptr(), b.memptr(),
              C->m.memptr());
      double_centre(C->m);
    }
    return C->m;
  }

  // tr(Sigma_k^2): A3_i.
  double square_trace(uword k) {
    const uword n = g_[k].n;
    if (g_[k].square) {
      const arma::mat& u = U(k);
      return 2.0 * upper_products(u, u) / (nd(k) * (nd(k) - 3.0));
    }
    const arma::mat& y = Y(k);
    return closed_form::disjoint_pairs_small(y, g_[k].v.memptr(), M(k)) /
           falling_factorial(n, 4);
  }

  // tr(Sigma_k^3): C1_i_eq / (8 P(n, 6)). The d x d form needs K = Y'Y,
  // which then becomes U when an n x n cross trace wants it.
  double cube_trace(uword k) {
    Group& g = g_[k];
    const double divisor = 8.0 * falling_factorial(g.n, 6);
    if (g.square) {
      Scratch U2(g.n, g.n);
      return closed_form::c1_total(g.n, closed_form::u_centred_cube_sums(U(k), U2.m)) / divisor;
    }
    const arma::mat& y = Y(k);
    const arma::mat& m = M(k);
    const arma::mat& m2 = M2(k);
    Work gram = work(g.n, g.n);
    gram_upper_into(y, true, gram->m);
    mirror_upper(gram->m);
    const double c1 = closed_form::c1_small_terms(y, gram->m, m, m2);
    if (!g.U && needs_u(k)) {
      u_centre(gram->m, true);
      g.U = std::move(gram);
    }
    return c1 / divisor;
  }

  // tr(Sigma_k Sigma_l): A2_ir.
  double cross_trace(uword k, uword l) {
    const double divisor = (nd(k) - 1.0) * (nd(l) - 1.0);
    if (both_small(k, l)) return symmetric_inner(M(k), M(l)) / divisor;
    const arma::mat& C = block(k, l);
    return full_inner(C, C) / divisor;
  }

  // tr(Sigma_k^2 Sigma_l): A21_ir, sum_{i != j} U_ij (C C')_ij / ((n_l - 1) n_k (n_k - 3)).
  double cross_square_trace(uword k, uword l) {
    const double divisor = (nd(l) - 1.0) * nd(k) * (nd(k) - 3.0);
    if (both_small(k, l)) return symmetric_inner(P(k), M(l)) / divisor;
    const arma::mat& u = U(k);
    const bool first = k < l;
    const arma::mat& C = first ? block(k, l) : block(l, k);
    Work H = work(g_[k].n, g_[k].n);
    gram_upper_into(C, !first, H->m);  // C_kl C_kl'
    return 2.0 * upper_products(u, H->m) / divisor;
  }

  // sum_{k<l<m} W_kl W_lm W_mk tr(S_k S_l S_m) / (n_k n_l n_m); NaN when a
  // triple of nonzero weight has a group of fewer than 2 columns.
  double triangles() {
    std::vector<uword> small;
    for (uword k = 0; k < K_; ++k) {
      if (!g_[k].square) small.push_back(k);
    }
    for (uword k = 0; k < K_; ++k) {
      for (uword l = k + 1; l < K_; ++l) {
        for (uword m = l + 1; m < K_; ++m) {
          if (triple(k, l, m) != 0.0 && (g_[k].n < 2 || g_[l].n < 2 || g_[m].n < 2)) {
            return kUndefined;
          }
        }
      }
    }
    if (d_ == 0) return 0.0;
    double total = 0.0;
    // Triples of d x d groups.
    const Factor f = small.size() >= 3 ? factorise(small, K_, [this](uword k, uword l) {
      return w(k, l);
    }) : Factor();
    const Sum factorised = f.found ? factorised_triangles(small, f.y) : Sum();
    if (f.found && std::fabs(factorised.value) * kCancellation >= factorised.scale) {
      total += f.sign * factorised.value / 6.0;
    } else {
      total += paired_triangles(small);
    }
    // Triples with an n x n group.
    for (uword k = 0; k < K_; ++k) {
      for (uword l = k + 1; l < K_; ++l) {
        for (uword m = l + 1; m < K_; ++m) {
          const double c = weight(k, l, m);
          if (c == 0.0 || (!g_[k].square && !g_[l].square && !g_[m].square)) continue;
          // tr(C_lk C_km C_ml) = <C_kl' C_km, C_lm>.
          const arma::mat& a = block(k, l);
          const arma::mat& b = block(k, m);
          Work E = work(g_[l].n, g_[m].n);
          gemm_tn(blas_int(g_[l].n), blas_int(g_[m].n), blas_int(g_[k].n), a.memptr(), b.memptr(),
                  E->m.memptr());
          total += c * full_inner(E->m, block(l, m));
        }
      }
    }
    return total;
  }

  // W_kl W_lm W_mk, and that over n_k n_l n_m (n_k - 1)(n_l - 1)(n_m - 1):
  // the factor of tr(M_k M_l M_m) in the triangle term.
  double triple(uword k, uword l, uword m) const { return w(k, l) * w(l, m) * w(k, m); }
  double weight(uword k, uword l, uword m) const {
    const double c = triple(k, l, m);
    if (c == 0.0) return 0.0;
    return c / (nd(k) * nd(l) * nd(m) * (nd(k) - 1.0) * (nd(l) - 1.0) * (nd(m) - 1.0));
  }

  // One product M_k M_l per pair k < l of `small` that starts a triple.
  double paired_triangles(const std::vector<uword>& small) {
    double total = 0.0;
    const size_t s = small.size();
    for (size_t a = 0; a < s; ++a) {
      for (size_t b = a + 1; b < s; ++b) {
        const uword k = small[a];
        const uword l = small[b];
        Work E;
        for (size_t c = b + 1; c < s; ++c) {
          const uword m = small[c];
          const double weight_klm = weight(k, l, m);
          if (weight_klm == 0.0) continue;
          if (!E) {
            E = work(d_, d_);
            gemm_tn(blas_int(d_), blas_int(d_), blas_int(d_), M(k).memptr(), M(l).memptr(),
                    E->m.memptr());  // M_k'M_l = M_k M_l
          }
          total += weight_klm * full_inner(E->m, M(m));
        }
      }
    }
    return total;
  }

  // The ordered distinct triples of `small` with W_kl = s x_k x_l, without
  // the sign s: tr(R^3) - 3 sum_k tr(R_k^2 R) + 2 sum_k tr(R_k^3), R_k =
  // y_k M_k / (n_k (n_k - 1)), y_k = x_k^2; and the sum of the magnitudes of
  // its terms, which bounds its rounding error.
  Sum factorised_triangles(const std::vector<uword>& small, const std::vector<double>& y) {
    Work R = work(d_, d_);
    R->m.zeros();
    std::vector<double> coef(K_, 0.0);
    for (uword k : small) {
      coef[k] = y[k] / (nd(k) * (nd(k) - 1.0));
      if (coef[k] != 0.0) R->m += coef[k] * M(k);
    }
    Work R2 = work(d_, d_);
    gram_upper_into(R->m, true, R2->m);  // R'R = R^2
    Sum total;
    total.value = symmetric_inner(R2->m, R->m);
    total.scale = std::fabs(total.value);
    for (uword k : small) {
      const double c = coef[k];
      if (c == 0.0) continue;
      const arma::mat& m2 = M2(k);
      const double pair = -3.0 * c * c * symmetric_inner(m2, R->m);
      const double own = 2.0 * c * c * c * symmetric_inner(m2, M(k));
      total.value += pair + own;
      total.scale += std::fabs(pair) + std::fabs(own);
    }
    return total;
  }
};

}  // namespace

// The traces of the groups (a list of d x n_k matrices) that the k-sample
// test with the symmetric weight matrix W (K x K; its upper triangle is read)
// uses: t1 (K) = tr(Sigma_k), t2 = tr(Sigma_k^2) where W_kk != 0,
// t3 = tr(Sigma_k^3) where W_kk != 0 and cubic >= 1, t11 (K x K, symmetric)
// = tr(Sigma_k Sigma_l) where W_kl != 0, t21[k, l] = tr(Sigma_k^2 Sigma_l)
// where W_kk W_kl != 0 and cubic >= 1, and `triangle` (cubic >= 1). NaN
// where not asked for or where the groups have too few columns.
Rcpp::List traces(const Rcpp::List& groups, const arma::mat& W, int cubic) {
  const uword K = groups.size();
  if (K == 0) {
    Rcpp::stop("ksample_traces needs a list of at least one group matrix, not an empty list");
  }
  const std::vector<arma::mat> data = group_matrices(groups);
  if (W.n_rows != K || W.n_cols != K) {
    Rcpp::stop("ksample_traces needs a %d x %d weight matrix, one row and one column per "
               "group, not %d x %d", static_cast<int>(K), static_cast<int>(K),
               static_cast<int>(W.n_rows), static_cast<int>(W.n_cols));
  }
  for (const arma::mat& x : data) {
    if (x.n_rows != data[0].n_rows) throw_length_mismatch();
  }
  Traces t(data, W, cubic >= 1);
  return t.result();
}

}  // namespace ksample
}  // namespace tavo
