// Data brought near unit scale by an exact power of two.
//
// The closed forms and the tests' traces are polynomials of degree 2 to 6 in
// the data (and their sums carry factors up to n^6 d^3), so data whose
// entries are far from 1 (1e-30 after a normalisation, 1e30 in other units)
// overflow or underflow on the way to a result that is itself a double.
// Multiplying every entry by 2^-e is exact for normal doubles and commutes
// with the rounding of every sum, product and quotient, so a form computed
// on the scaled data and multiplied back by 2^(p e) (p its degree) gives the
// very doubles of the unscaled computation wherever that one stays in range,
// and the value, or Inf or 0 where the value itself leaves the double range,
// everywhere else.
#ifndef TAVO_UNIT_SCALE_H
#define TAVO_UNIT_SCALE_H

#include <RcppArmadillo.h>

#include <cmath>
#include <memory>

#include "scratch.h"

namespace tavo {

class UnitScale {
 public:
  // Data whose largest entry lies within 2^+-kSafeExponent are used as they
  // are: every form stays far inside the double range there (its largest
  // terms are about 2^(6 kSafeExponent) n^6 d^3), and a copy is saved. Other
  // finite data are scaled to a largest entry in [0.5, 1). Data with a
  // non-finite entry are used as they are.
  static constexpr int kSafeExponent = 64;

  explicit UnitScale(const arma::mat& X);
  UnitScale(const UnitScale&) = delete;
  UnitScale& operator=(const UnitScale&) = delete;

  // X = data() * 2^exponent().
  const arma::mat& data() const { return copy_ ? copy_->m : X_; }
  int exponent() const { return exponent_; }

 private:
  const arma::mat& X_;
  int exponent_ = 0;
  std::unique_ptr<Scratch> copy_;
};

// value * 2^power: exact where the result is a normal double, +-Inf where it
// overflows, 0 (or a subnormal) where it underflows.
inline double scale_back(double value, int power) { return std::ldexp(value, power); }

}  // namespace tavo

#endif
