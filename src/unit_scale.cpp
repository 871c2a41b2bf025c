#include "unit_scale.h"

#include <algorithm>

#include "lanes.h"

namespace tavo {

UnitScale::UnitScale(const arma::mat& X) : X_(X) {
  // The largest magnitude, column by column; NaN propagates through the
  // comparison below as "not finite".
  double largest = 0.0;
  bool finite = true;
  for (arma::uword j = 0; j < X.n_cols && finite; ++j) {
    const double* x = X.colptr(j);
    for (arma::uword i = 0; i < X.n_rows; ++i) {
      const double a = std::fabs(x[i]);
      if (!(a <= largest)) {
        if (!std::isfinite(a)) {
          finite = false;
          break;
        }
        largest = a;
      }
    }
  }
  if (!finite || largest == 0.0) return;
  int e = 0;
  std::frexp(largest, &e);
  if (e >= -kSafeExponent && e <= kSafeExponent) return;
  // 2^-e may itself be subnormal (e > 1022); each product x 2^-e is exact
  // all the same, since it is a normal double or below the data's range.
  copy_.reset(new Scratch(X.n_rows, X.n_cols));
  const double factor = std::ldexp(1.0, -e);
  const double* x = X.memptr();
  double* y = copy_->m.memptr();
  lanes::each(X.n_elem, [=](auto w, arma::uword i) {
    using W = decltype(w);
    W::store(y + i, W::load(x + i) * factor);
  });
  exponent_ = e;
}

}  // namespace tavo
