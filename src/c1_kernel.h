// The C1 kernel shared by the full-sample and the subsampled C1 sums.
#ifndef TAVO_C1_KERNEL_H
#define TAVO_C1_KERNEL_H

#include "inner_product.h"

namespace tavo {

// (<a, b> <b, c>) <a, c> for the differences a, b, c of three column pairs,
// given ab = <a, b>: the first product is rounded before the third factor
// joins it. Taking <a, b> as an argument lets the full-sample sum compute it
// once per (a, b) and reuse it for every c.
inline double c1_kernel(double ab, const arma::vec& a, const arma::vec& b,
                        const arma::vec& c) {
  const double q = ab * dot(b, c);
  return q * dot(a, c);
}

}  // namespace tavo

#endif
