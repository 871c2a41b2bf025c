// Pass the hidden lengths of the character arguments, as Fortran expects.
#define USE_FC_LEN_T
#include <R_ext/BLAS.h>

#include "blas.h"

namespace tavo {

double blas_ddot(int n, const double* u, const double* v) {
  const int one = 1;
  return F77_CALL(ddot)(&n, u, &one, v, &one);
}

}  // namespace tavo
