// Triples of small samples (d x d forms): tr(S_k S_l S_m) is
// <M_k M_l, M_m> / ((n_k - 1)(n_l - 1)(n_m - 1)), one product M_k M_l per
// pair. When the off-diagonal W factorises, W_kl = s x_k x_l (s = +-1; both
// weightings of the test's default hypothesis do), with
// R_k = x_k^2 M_k / (n_k (n_k - 1)) and R their sum, the ordered distinct
// triples add up to
//   tr(R^3) - 3 sum_k tr(R_k^2 R) + 2 sum_k tr(R_k^3)
// (tr(ABC) of symmetric matrices is symmetric in A, B, C): one product in
// all, instead of one per pair.
//
// Triples with a square sample (n x n forms) take the doubly centred
// cross-Gram blocks C_kl = Y_k'Y_l: tr(S_k S_l S_m) is
// tr(C_lk C_km C_ml) / ((n_k - 1)(n_l - 1)(n_m - 1)).

#include "triangles.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "blas.h"
#include "centred_gram.h"
#include "closed_forms.h"
#include "lanes.h"

namespace tavo {
namespace traces {
namespace {

using namespace gram;

// The off-diagonal W is taken as s x_k x_l when every entry agrees with it
// to this fraction of the largest entry.
constexpr double kFactorTolerance = 1e-12;

// The factorised sum of the triangles of the small samples is used when its
// terms cancel by less than this factor, which keeps it within about 1e-12
// of the sum over triples; otherwise that sum is formed triple by triple.
constexpr double kCancellation = 1e4;

// A sum and the sum of the magnitudes of its terms.
struct Sum {
  double value = 0.0;
  double scale = 0.0;
};

// sum_{i,j} A_ij B_ij over every entry of two rows x cols arrays whose
// columns start lda and ldb doubles apart, column by column (two levels).
double full_inner(const double* A, uword lda, const double* B, uword ldb, uword rows,
                  uword cols) {
  return sum_over(cols, [=](uword j) { return lanes::dot(A + j * lda, B + j * ldb, rows); });
}

// W_kl = s x_k x_l for k != l among the samples `in`, found from the largest entry
// W_pq and a third sample r: x_p^2 = s W_pq W_pr / W_qr, x_m = s W_pm / x_p.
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

class Triangles {
 public:
  Triangles(Samples& samples, const arma::mat& W, const std::vector<int>& exponents)
      : samples_(samples), W_(W), K_(samples.size()), exponents_(exponents),
        common_(*std::max_element(exponents.begin(), exponents.end())) {}

  double total() {
    for (uword k = 0; k < K_; ++k) {
      for (uword l = k + 1; l < K_; ++l) {
        for (uword m = l + 1; m < K_; ++m) {
          if (nominal(k, l) * nominal(l, m) * nominal(k, m) != 0.0 &&
              (n(k) < 2 || n(l) < 2 || n(m) < 2)) {
            return closed_form::kUndefined;
          }
        }
      }
    }
    if (samples_.d() == 0) return 0.0;
    std::vector<uword> small;
    for (uword k = 0; k < K_; ++k) {
      if (samples_.sample(k).small()) small.push_back(k);
    }
    double total = 0.0;
    const Factor f = small.size() >= 3 ? factorise(small, K_, [this](uword k, uword l) {
      return w(k, l);
    }) : Factor();
    const Sum factorised = f.found ? factorised_triangles(small, f.y) : Sum();
    if (f.found && std::fabs(factorised.value) * kCancellation >= factorised.scale) {
      total += f.sign * factorised.value / 6.0;
    } else {
      total += paired_triangles(small);
    }
    for (uword k = 0; k < K_; ++k) {
      for (uword l = k + 1; l < K_; ++l) {
        for (uword m = l + 1; m < K_; ++m) {
          const double c = weight(k, l, m);
          if (c == 0.0 || (small_sample(k) && small_sample(l) && small_sample(m))) continue;
          total += c * square_triangle(k, l, m);
        }
      }
    }
    return total;
  }

 private:
  Samples& samples_;
  const arma::mat& W_;
  const uword K_;
  const std::vector<int>& exponents_;
  const int common_;

  // W is symmetric: its upper triangle is read.
  double nominal(uword k, uword l) const { return W_(std::min(k, l), std::max(k, l)); }
  // W_kl 2^(e_k + e_l - 2E): with it, the products of the samples at their
  // own scales give the term at the common scale.
  double w(uword k, uword l) const {
    return std::ldexp(nominal(k, l), exponents_[k] + exponents_[l] - 2 * common_);
  }
  uword n(uword k) { return samples_.sample(k).n(); }
  double nd(uword k) { return static_cast<double>(n(k)); }
  bool small_sample(uword k) { return samples_.sample(k).small(); }

  // W_kl W_lm W_mk, and that over n_k n_l n_m (n_k - 1)(n_l - 1)(n_m - 1):
  // the factor of tr(M_k M_l M_m) in the triangle term.
  double triple(uword k, uword l, uword m) const { return w(k, l) * w(l, m) * w(k, m); }
  double weight(uword k, uword l, uword m) {
    const double c = triple(k, l, m);
    if (c == 0.0) return 0.0;
    return c / (nd(k) * nd(l) * nd(m) * (nd(k) - 1.0) * (nd(l) - 1.0) * (nd(m) - 1.0));
  }

  // tr(C_lk C_km C_ml) = <C_kl' C_km, C_lm> for k < l < m.
  double square_triangle(uword k, uword l, uword m) {
    SamplePair& kl = samples_.pair(k, l);
    SamplePair& km = samples_.pair(k, m);
    SamplePair& lm = samples_.pair(l, m);
    const double* a = kl.centred_block();
    const double* b = km.centred_block();
    const double* c = lm.centred_block();
    Scratch E(n(l), n(m));
    gemm_tn(blas_int(n(l)), blas_int(n(m)), blas_int(n(k)), a, blas_int(kl.block_stride()), b,
            blas_int(km.block_stride()), E.m.memptr());
    return full_inner(E.m.memptr(), n(l), c, lm.block_stride(), n(l), n(m));
  }

  // One product M_k M_l per pair k < l of `small` that starts a triple.
  double paired_triangles(const std::vector<uword>& small) {
    const uword d = samples_.d();
    double total = 0.0;
    const size_t s = small.size();
    for (size_t a = 0; a < s; ++a) {
      for (size_t b = a + 1; b < s; ++b) {
        const uword k = small[a];
        const uword l = small[b];
        std::unique_ptr<Scratch> E;
        for (size_t c = b + 1; c < s; ++c) {
          const uword m = small[c];
          const double weight_klm = weight(k, l, m);
          if (weight_klm == 0.0) continue;
          if (!E) {
            E.reset(new Scratch(d, d));
            const int di = blas_int(d);
            gemm_tn(di, di, di, samples_.sample(k).m_full().memptr(), di,
                    samples_.sample(l).m_full().memptr(), di, E->m.memptr());  // M_k'M_l = M_k M_l
          }
          const arma::mat& Mm = samples_.sample(m).m_full();
          total += weight_klm * full_inner(E->m.memptr(), d, Mm.memptr(), d, d, d);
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
    const uword d = samples_.d();
    Scratch R(d, d);
    R.m.zeros();
    std::vector<double> coef(K_, 0.0);
    for (uword k : small) {
      coef[k] = y[k] / (nd(k) * (nd(k) - 1.0));
      if (coef[k] != 0.0) R.m += coef[k] * samples_.sample(k).m_full();
    }
    Scratch R2(d, d);
    gram_upper_into(R.m, true, R2.m);  // R'R = R^2
    Sum total;
    total.value = symmetric_inner(R2.m, R.m);
    total.scale = std::fabs(total.value);
    for (uword k : small) {
      const double c = coef[k];
      if (c == 0.0) continue;
      SampleProducts& s = samples_.sample(k);
      const arma::mat& m2 = s.m_squared();
      const double pair = -3.0 * c * c * symmetric_inner(m2, R.m);
      const double own = 2.0 * c * c * c * symmetric_inner(m2, s.m_full());
      total.value += pair + own;
      total.scale += std::fabs(pair) + std::fabs(own);
    }
    return total;
  }
};

}  // namespace

double triangle_term(Samples& samples, const arma::mat& W, const std::vector<int>& exponents) {
  return Triangles(samples, W, exponents).total();
}

bool factorises(const arma::mat& W) {
  const uword K = W.n_rows;
  std::vector<uword> all(K);
  for (uword k = 0; k < K; ++k) all[k] = k;
  return factorise(all, K, [&W](uword k, uword l) {
    return W(std::min(k, l), std::max(k, l));
  }).found;
}

}  // namespace traces
}  // namespace tavo
