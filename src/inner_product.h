// Inner products and row reductions shared by every estimator.
//
// Two conventions fix the last bits of every result:
//  * row_reduce(): a sum over the rows of an element-wise term, kept as two
//    interleaved partial sums (even rows, odd rows, each in increasing order;
//    for an odd length the last term joins the even sum), added at the end.
//    Used for every length, never handed to BLAS.
//  * dot(): the inner product of two stored vectors. Up to kShortDot elements
//    it is row_reduce() of the products; longer vectors go to R's BLAS ddot
//    with unit strides, first vector first, so their last bits follow the
//    BLAS that R links.
#ifndef TAVO_INNER_PRODUCT_H
#define TAVO_INNER_PRODUCT_H

#include <RcppArmadillo.h>
#include <R_ext/BLAS.h>

namespace tavo {

// Longest inner product reduced here rather than by BLAS.
constexpr arma::uword kShortDot = 32;

// Sum over r = 0 .. d-1 of term(r) in the two-partial-sum order.
template <typename Term>
inline double row_reduce(arma::uword d, Term term) {
  double even = 0.0;
  double odd = 0.0;
  arma::uword i = 0;
  arma::uword j = 1;
  for (; j < d; i += 2, j += 2) {
    even += term(i);
    odd += term(j);
  }
  if (i < d) even += term(i);
  return even + odd;
}

// <u, v> over d elements.
inline double dot(const double* u, const double* v, arma::uword d) {
  if (d <= kShortDot) {
    return row_reduce(d, [u, v](arma::uword r) { return u[r] * v[r]; });
  }
  const int len = static_cast<int>(d);
  const int one = 1;
  return F77_CALL(ddot)(&len, u, &one, v, &one);
}

inline double dot(const arma::vec& u, const arma::vec& v) {
  if (u.n_elem != v.n_elem) {
    throw std::logic_error("dot(): objects must have the same number of elements");
  }
  return dot(u.memptr(), v.memptr(), u.n_elem);
}

// <u, v[c]> for c = 0 .. m-1 into out[c], each the same double as
// dot(u, v[c], d). Short vectors are reduced four at a time with their
// partial sums interleaved, which keeps every pair's order and removes the
// add latency that a single reduction waits on.
inline void dot_many(const double* u, const double* const* v, arma::uword m,
                     arma::uword d, double* out) {
  arma::uword c = 0;
  if (d <= kShortDot) {
    for (; c + 4 <= m; c += 4) {
      const double* v0 = v[c];
      const double* v1 = v[c + 1];
      const double* v2 = v[c + 2];
      const double* v3 = v[c + 3];
      double e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
      double o0 = 0.0, o1 = 0.0, o2 = 0.0, o3 = 0.0;
      arma::uword i = 0;
      arma::uword j = 1;
      for (; j < d; i += 2, j += 2) {
        e0 += u[i] * v0[i];
        e1 += u[i] * v1[i];
        e2 += u[i] * v2[i];
        e3 += u[i] * v3[i];
        o0 += u[j] * v0[j];
        o1 += u[j] * v1[j];
        o2 += u[j] * v2[j];
        o3 += u[j] * v3[j];
      }
      if (i < d) {
        e0 += u[i] * v0[i];
        e1 += u[i] * v1[i];
        e2 += u[i] * v2[i];
        e3 += u[i] * v3[i];
      }
      out[c] = e0 + o0;
      out[c + 1] = e1 + o1;
      out[c + 2] = e2 + o2;
      out[c + 3] = e3 + o3;
    }
  }
  for (; c < m; ++c) out[c] = dot(u, v[c], d);
}

}  // namespace tavo

#endif
