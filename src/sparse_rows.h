// What the routines of sparse blocks share: the check of a dgCMatrix's
// slots, and the rule that sends a row to dense centring.
#ifndef TAVO_SPARSE_ROWS_H
#define TAVO_SPARSE_ROWS_H

#include <Rcpp.h>

namespace tavo {
namespace blocks {

// The slots of a dgCMatrix with `rows` rows as they must be for the loops
// below: column pointers from 0 to the entry count, never decreasing, and
// row indices in range. (Anything else would read out of bounds.)
inline bool sparse_slots_ok(SEXP p, SEXP i, SEXP x, SEXP rows) {
  if (TYPEOF(p) != INTSXP || TYPEOF(i) != INTSXP || TYPEOF(x) != REALSXP ||
      TYPEOF(rows) != INTSXP || Rf_length(rows) != 1 || Rf_length(p) < 1) {
    return false;
  }
  const int r = INTEGER(rows)[0];
  const R_xlen_t entries = Rf_xlength(x);
  const int* pp = INTEGER(p);
  const R_xlen_t n = Rf_xlength(p) - 1;
  if (r == NA_INTEGER || r < 0 || Rf_xlength(i) != entries || pp[0] != 0 ||
      pp[n] != entries) {
    return false;
  }
  for (R_xlen_t j = 0; j < n; ++j) {
    if (pp[j + 1] < pp[j]) return false;
  }
  const int* ii = INTEGER(i);
  for (R_xlen_t k = 0; k < entries; ++k) {
    if (ii[k] < 0 || ii[k] >= r) return false;
  }
  return true;
}

// A sparse row is centred densely when the products of its stored entries
// corrected for its centre would lose more than kCorrectionLoss of the
// accuracy of centring it first (raw = sum (|x| + |c|)^2 against
// exact = sum (x - c)^2, over all its entries, stored or not): the
// correction rounds at the scale of the raw values, which for a row far
// from zero (a highly expressed gene, a dense row stored sparse) is many
// orders above that of its centred values; or when more than kDenseShare of
// its entries are stored, where dense products cost less.
constexpr double kCorrectionLoss = 4.0;
constexpr double kDenseShare = 0.5;
inline bool centred_densely(double entries, double stored, double raw, double exact) {
  return stored > kDenseShare * entries || raw > kCorrectionLoss * exact;
}

}  // namespace blocks
}  // namespace tavo

#endif
