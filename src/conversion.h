// Conversion of R arguments that survives R's long jumps.
//
// R's coercion (Rf_coerceVector) can leave by a long jump instead of
// returning: a coercion warning that the caller turns into an error
// (options(warn = 2)) or into an exit (tryCatch(warning = )), or a failed
// allocation. A long jump skips C++ destructors, so whatever the call holds
// at that moment (arguments already converted and protected, heap copies)
// would stay held for ever. Here the coercion runs under
// Rcpp::unwindProtect, which turns the jump into an Rcpp::LongjumpException:
// the stack unwinds through every destructor and the entry glue resumes the
// jump, so the caller sees the same condition as without the protection.
#ifndef TAVO_CONVERSION_H
#define TAVO_CONVERSION_H

#include <RcppArmadillo.h>
#include <algorithm>

namespace tavo {

// x coerced by R to `type` when its storage is one that R coerces
// (logical, integer, double, complex, raw); any other object comes back as
// it is, for Rcpp's conversion to refuse with its own message. The result
// is unprotected.
inline SEXP coerce_unwinding(SEXP x, SEXPTYPE type) {
  if (TYPEOF(x) == type) return x;
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return Rcpp::unwindProtect(
          [x, type]() { return Rf_coerceVector(x, type); });
    default:
      return x;
  }
}

// Rcpp::as<int>(x): the length is tested before the type, and a value of
// length 1 is coerced by R (a double truncated toward zero, NA kept).
inline int as_int_unwinding(SEXP x) {
  // A length other than 1 is refused before any coercion.
  if (Rf_length(x) != 1) return Rcpp::as<int>(x);
  Rcpp::Shield<SEXP> y(coerce_unwinding(x, INTSXP));
  return Rcpp::as<int>(y);
}

// Rcpp::as<arma::mat>(x), a copy of x as doubles, with the checks in the
// same order: a dim attribute of length 2 ("Not a matrix."), then the size
// of the copy (Armadillo's size limit, std::bad_alloc), then the storage
// type.
inline arma::mat copy_as_double_matrix(SEXP x) {
  Rcpp::Shield<SEXP> dims(Rf_getAttrib(x, R_DimSymbol));
  if (Rf_isNull(dims) || Rf_length(dims) != 2) throw Rcpp::not_a_matrix();
  const int* dim = INTEGER(dims);
  arma::mat copy(dim[0], dim[1]);
  Rcpp::Shield<SEXP> coerced(coerce_unwinding(x, REALSXP));
  // A storage type that R does not coerce is refused here.
  Rcpp::Shield<SEXP> values(Rcpp::r_cast<REALSXP>(coerced));
  std::copy(REAL(values), REAL(values) + Rf_xlength(values), copy.memptr());
  return copy;
}

// The holders of the entry glue's arguments (see tavo_types.h).

// A matrix argument: RcppArmadillo's holder, a view of R's memory, given
// the argument already coerced to double.
template <typename Ref>
class MatrixInput {
 public:
  explicit MatrixInput(SEXP x) : holder_(coerce_unwinding(x, REALSXP)) {}
  operator Ref() { return holder_; }

 private:
  Rcpp::ArmaMat_InputParameter<double, arma::mat, Ref> holder_;
};

// An integer by reference: converted when the glue reaches it; the routine
// gets a reference to this copy.
class IntRefInput {
 public:
  explicit IntRefInput(SEXP x) : value_(as_int_unwinding(x)) {}
  operator int&() { return value_; }

 private:
  int value_;
};

// An integer by value: converted when the routine is called.
class IntInput {
 public:
  explicit IntInput(SEXP x) : x_(x) {}
  operator int() { return as_int_unwinding(x_); }

 private:
  SEXP x_;
};

// An integer vector by value: converted when the routine is called.
class IntegerVectorInput {
 public:
  explicit IntegerVectorInput(SEXP x) : x_(x) {}
  operator Rcpp::IntegerVector() {
    Rcpp::Shield<SEXP> y(coerce_unwinding(x_, INTSXP));
    return Rcpp::IntegerVector(y);
  }

 private:
  SEXP x_;
};

}  // namespace tavo

#endif
