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
#include "blas.h"
#include "messages.h"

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
  return blas_ddot(static_cast<int>(d), u, v);
}

inline double dot(const arma::vec& u, const arma::vec& v) {
  if (u.n_elem != v.n_elem) throw_length_mismatch();
  return dot(u.memptr(), v.memptr(), u.n_elem);
}

// Four row reductions at once: out[l] = row_reduce(d, term(l, .)) for
// l = 0 .. 3, each the same double as its own reduction. Interleaving the
// four pairs of partial sums keeps every order and hides the add latency
// that a single reduction waits on.
template <typename Term>
inline void row_reduce4(arma::uword d, Term term, double* out) {
  double even[4] = {0.0, 0.0, 0.0, 0.0};
  double odd[4] = {0.0, 0.0, 0.0, 0.0};
  arma::uword i = 0;
  arma::uword j = 1;
  for (; j < d; i += 2, j += 2) {
    for (int l = 0; l < 4; ++l) {
      even[l] += term(l, i);
      odd[l] += term(l, j);
    }
  }
  if (i < d) {
    for (int l = 0; l < 4; ++l) even[l] += term(l, i);
  }
  for (int l = 0; l < 4; ++l) out[l] = even[l] + odd[l];
}

// sum_r u[r] * v[c][r] for c = 0 .. m-1 into out[c], each the same double
// as row_reduce() of the products, u's element first, for every d.
inline void reduce_products_many(const double* u, const double* const* v,
                                 arma::uword m, arma::uword d, double* out) {
  arma::uword c = 0;
  for (; c + 4 <= m; c += 4) {
    const double* const* w = v + c;
    row_reduce4(d, [u, w](int l, arma::uword r) { return u[r] * w[l][r]; },
                out + c);
  }
  for (; c < m; ++c) {
    const double* w = v[c];
    out[c] = row_reduce(d, [u, w](arma::uword r) { return u[r] * w[r]; });
  }
}

// <u, v[c]> for c = 0 .. m-1 into out[c], each the same double as
// dot(u, v[c], d).
inline void dot_many(const double* u, const double* const* v, arma::uword m,
                     arma::uword d, double* out) {
  if (d <= kShortDot) {
    reduce_products_many(u, v, m, d, out);
    return;
  }
  for (arma::uword c = 0; c < m; ++c) out[c] = dot(u, v[c], d);
}

}  // namespace tavo

#endif
