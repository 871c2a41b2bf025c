// The triangle term of the k-sample test's third cumulant:
//   sum_{k<l<m} W_kl W_lm W_mk tr(Sigma_k Sigma_l Sigma_m) / (n_k n_l n_m),
// with tr(Sigma_k Sigma_l Sigma_m) estimated by tr(S_k S_l S_m) (the
// U-statistic of <D,E><E,F><F,D>/8 over pair differences of the three
// samples), unbiased for any means.
#ifndef TAVO_TRIANGLES_H
#define TAVO_TRIANGLES_H

#include <RcppArmadillo.h>

#include "sample_products.h"

namespace tavo {
namespace traces {

// The term for the samples of `set` and the symmetric weight matrix W (its
// upper triangle is read); NaN when a triple of nonzero weight has a sample
// of fewer than 2 columns, 0 without rows or triples.
double triangle_term(SampleSet& set, const arma::mat& W);

}  // namespace traces
}  // namespace tavo

#endif
