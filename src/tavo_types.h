// Included first by the generated src/RcppExports.cpp.
//
// The generated entry glue converts each argument through the holder that
// Rcpp::traits::input_parameter names. The holders below replace Rcpp's and
// RcppArmadillo's for the argument types of the routines: they convert the
// same way, with the same errors, but run R's coercion so that a long jump
// out of it unwinds through the destructors of the arguments converted
// before (conversion.h). Lists need nothing: a non-list goes through
// as.list(), which Rcpp already evaluates under unwindProtect.
#ifndef TAVO_TYPES_H
#define TAVO_TYPES_H

#include "conversion.h"

namespace Rcpp {
namespace traits {

template <>
struct input_parameter<arma::mat&> {
  typedef tavo::MatrixInput<arma::mat&> type;
};

template <>
struct input_parameter<const arma::mat&> {
  typedef tavo::MatrixInput<const arma::mat&> type;
};

template <>
struct input_parameter<int&> {
  typedef tavo::IntRefInput type;
};

template <>
struct input_parameter<int> {
  typedef tavo::IntInput type;
};

template <>
struct input_parameter<Rcpp::IntegerVector> {
  typedef tavo::IntegerVectorInput type;
};

}  // namespace traits
}  // namespace Rcpp

#endif
