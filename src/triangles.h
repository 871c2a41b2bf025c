// The triangle term of the k-sample test's third cumulant:
//   sum_{k<l<m} W_kl W_lm W_mk tr(Sigma_k Sigma_l Sigma_m) / (n_k n_l n_m),
// with tr(Sigma_k Sigma_l Sigma_m) estimated by tr(S_k S_l S_m) (the
// U-statistic of <D,E><E,F><F,D>/8 over pair differences of the three
// samples), unbiased for any means.
#ifndef TAVO_TRIANGLES_H
#define TAVO_TRIANGLES_H

#include <RcppArmadillo.h>

#include <vector>

#include "sample_products.h"

namespace tavo {
namespace traces {

// The term for `samples` and the symmetric weight matrix W (its
// upper triangle is read); NaN when a triple of nonzero weight has a sample
// of fewer than 2 columns, 0 without rows or triples. Sample k holds data
// scaled by 2^-exponents[k]; the term is returned at the common
// scale 2^-6E, E the largest exponent (that is, as if every sample had been
// scaled by 2^-E).
double triangle_term(Samples& samples, const arma::mat& W, const std::vector<int>& exponents);

// Whether the off-diagonal entries of W (K x K, its upper triangle read)
// factorise as s x_k x_l over all K samples, so that the triangles of
// samples on the d x d forms take one product in all.
bool factorises(const arma::mat& W);

}  // namespace traces
}  // namespace tavo

#endif
