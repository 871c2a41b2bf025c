// Calls into R's BLAS. They live in their own unit so that R's BLAS
// declarations, with the hidden lengths of the character arguments, never
// meet Armadillo's own declarations of the same routines.
#ifndef TAVO_BLAS_H
#define TAVO_BLAS_H

namespace tavo {

// ddot(n, u, 1, v, 1): u first, unit strides.
double blas_ddot(int n, const double* u, const double* v);

}  // namespace tavo

#endif
