// The sets of rows that the routines over collections of feature sets take:
// an R list of vectors of 1-based row indices (integers, or doubles that
// are whole numbers), checked and kept 0-based.
#ifndef TAVO_ROW_SETS_H
#define TAVO_ROW_SETS_H

#include <RcppArmadillo.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavo {

// The rows of set s (0-based position in its list) of a matrix of d rows;
// `name` names the routine in its messages.
inline std::vector<arma::uword> set_rows(SEXP x, R_xlen_t s, arma::uword d, const char* name) {
  const R_xlen_t m = Rf_xlength(x);
  std::vector<arma::uword> rows(static_cast<size_t>(m));
  const bool integer = TYPEOF(x) == INTSXP;
  if (!integer && TYPEOF(x) != REALSXP) {
    Rcpp::stop("%s needs each set as a vector of row indices; set %d is of type %s", name,
               static_cast<int>(s + 1), Rf_type2char(TYPEOF(x)));
  }
  for (R_xlen_t i = 0; i < m; ++i) {
    const double r = integer ? (INTEGER(x)[i] == NA_INTEGER ? NAN : INTEGER(x)[i]) : REAL(x)[i];
    if (!(r >= 1.0 && r <= static_cast<double>(d) && r == std::floor(r))) {
      const std::string shown = std::isnan(r)   ? "NA"
                                : std::isinf(r) ? (r > 0 ? "Inf" : "-Inf")
                                                : tinyformat::format("%.15g", r);
      Rcpp::stop("%s needs row indices from 1 to %d (the rows of the samples); set %d has %s",
                 name, static_cast<int>(d), static_cast<int>(s + 1), shown);
    }
    rows[i] = static_cast<arma::uword>(r) - 1;
  }
  return rows;
}

// Every set of `sets`, as set_rows() reads it.
inline std::vector<std::vector<arma::uword>> row_sets(const Rcpp::List& sets, arma::uword d,
                                                      const char* name) {
  std::vector<std::vector<arma::uword>> out;
  out.reserve(sets.size());
  for (R_xlen_t s = 0; s < sets.size(); ++s) out.push_back(set_rows(VECTOR_ELT(sets, s), s, d, name));
  return out;
}

}  // namespace tavo

#endif
