// Counts of tuples of distinct columns, by which the full-sample sums divide.
#ifndef TAVO_TUPLE_COUNTS_H
#define TAVO_TUPLE_COUNTS_H

#include <RcppArmadillo.h>

namespace tavo {

// n (n - 1) ... (n - m + 1) in double, multiplied left to right: the number
// of ordered m-tuples of distinct columns out of n.
inline double falling_factorial(arma::uword n, int m) {
  double p = 1.0;
  for (int k = 0; k < m; ++k) p *= static_cast<double>(n) - k;
  return p;
}

}  // namespace tavo

#endif
