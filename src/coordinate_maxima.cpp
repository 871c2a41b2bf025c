// The max-type statistics of the mean tests under resampling: per feature a
// coordinate statistic of the groups' means, its maximum over every set of
// features, for every labelling of the pooled columns (two and K samples)
// or every sign flip of the columns (one sample).
//
// Two and K samples. Z (d x N) holds the pooled columns, centred by their
// pooled row means (which no statistic below depends on; they keep the sums
// of powers from cancelling). A labelling puts the columns into groups of
// fixed sizes; per group g and feature j the sums of its entries, of their
// squares and (for the skewness correction) of their cubes give the group's
// mean, variance and third central moment. The groups but the largest are
// gathered column by column; the largest follows from the totals. The
// coordinate statistics:
//  * kind 0: the Welch t of two groups, mapped to the normal scale by
//    Wallace's approximation z^2 = nu log(1 + t^2/nu) ((8 nu + 1)/(8 nu + 3))^2,
//    nu the Welch-Satterthwaite degrees of freedom;
//  * kind 1: the same after Hall's correction of the t's skewness,
//    t <- t + A (2 t^2 + 1)/6 + A^2 t^3/27, A = (m3_1/n1^2 - m3_2/n2^2) /
//    (a + b)^(3/2) with a, b the variances of the two means and m3 the
//    groups' third central sample moments;
//  * kind 2: Welch's heteroscedastic one-way analysis of variance of K groups,
//    as -log of its F(K - 1, nu2) upper tail (a monotone map, so that the
//    maximum picks the smallest tail; K = 3 in closed form).
// A feature whose variances vanish has the statistic 0.
//
// One sample. X (d x n) holds the columns less the hypothesised mean; a sign
// flip multiplies each column by +1 or -1, which leaves the sums of squares
// alone. The coordinate statistic is Hall's corrected t, squared:
// t = sqrt(n) m / s and g(t) = t + a (2 t^2 + 1)/6 + a^2 t^3/27, a = g1 /
// sqrt(n) with g1 the sample skewness m3 / m2^(3/2), all of the flipped data.
//
// Every maximum is of the same doubles on every platform: the sums gather
// the columns in increasing order.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "centred_gram.h"
#include "estimators.h"
#include "lanes.h"
#include "messages.h"
#include "resampling.h"
#include "row_sets.h"

namespace tavo {
namespace resampling {
namespace {

using gram::uword;

// The number of labellings in `values`, a positive multiple of `columns`
// long.
uword labellings(const Rcpp::IntegerVector& values, uword columns, const char* name,
                 const char* what, const char* data) {
  const R_xlen_t length = values.size();
  if (length == 0 || length % columns != 0) {
    Rcpp::stop("%s needs %s of a length that is a positive multiple of ncol(%s) = %d, not %d",
               name, what, data, static_cast<int>(columns), static_cast<int>(length));
  }
  if (static_cast<double>(length) > kMaxElements) throw_too_large();
  return length / columns;
}

// The maximum of `value` over each set into column `m` of `out` (M x S).
void set_maxima(const std::vector<double>& value, const std::vector<std::vector<uword>>& sets,
                uword m, Rcpp::NumericMatrix& out) {
  for (size_t s = 0; s < sets.size(); ++s) {
    double best = 0.0;
    for (const uword j : sets[s]) best = std::max(best, value[j]);
    out(m, s) = best;
  }
}

// The rows of Z, those of a magnitude whose powers could leave the range of
// doubles (the cubes of entries beyond 2^200, the squares of entries below
// 2^-200) scaled by a power of two to a largest magnitude in [1, 2): every
// coordinate statistic is invariant to the scale of its feature, and the
// scaling is exact. Returns Z itself, or the scaled copy in `store`.
const arma::mat& scaled_rows(const arma::mat& Z, arma::mat& store) {
  const uword d = Z.n_rows;
  std::vector<double> largest(d, 0.0);
  for (uword i = 0; i < Z.n_cols; ++i) {
    const double* z = Z.colptr(i);
    for (uword r = 0; r < d; ++r) largest[r] = std::max(largest[r], std::fabs(z[r]));
  }
  std::vector<int> exponent(d, 0);
  bool any = false;
  for (uword r = 0; r < d; ++r) {
    if (!(largest[r] > 0.0) || !std::isfinite(largest[r])) continue;
    const int e = std::ilogb(largest[r]);
    if (e > 200 || e < -200) {
      exponent[r] = e;
      any = true;
    }
  }
  if (!any) return Z;
  store = Z;
  for (uword i = 0; i < store.n_cols; ++i) {
    double* z = store.colptr(i);
    for (uword r = 0; r < d; ++r) {
      if (exponent[r] != 0) z[r] = std::ldexp(z[r], -exponent[r]);
    }
  }
  return store;
}

// Wallace's normal approximation of the t law with nu degrees of freedom,
// squared.
double wallace_square(double t, double nu) {
  const double c = (8.0 * nu + 1.0) / (8.0 * nu + 3.0);
  return nu * std::log1p(t * t / nu) * c * c;
}

// The sums of a group over its columns: entries, squares, cubes.
struct Powers {
  Powers(uword d, bool cubes) : one(d, 0.0), two(d, 0.0), three(cubes ? d : 0, 0.0) {}
  std::vector<double> one, two, three;
  void clear() {
    std::fill(one.begin(), one.end(), 0.0);
    std::fill(two.begin(), two.end(), 0.0);
    std::fill(three.begin(), three.end(), 0.0);
  }
  void add(const double* z, uword d) {
    double* a = one.data();
    double* b = two.data();
    if (three.empty()) {
      lanes::each(d, [=](auto w, uword r) {
        using W = decltype(w);
        const auto e = W::load(z + r);
        W::store(a + r, W::load(a + r) + e);
        W::store(b + r, W::load(b + r) + e * e);
      });
      return;
    }
    double* c = three.data();
    lanes::each(d, [=](auto w, uword r) {
      using W = decltype(w);
      const auto e = W::load(z + r);
      const auto e2 = e * e;
      W::store(a + r, W::load(a + r) + e);
      W::store(b + r, W::load(b + r) + e2);
      W::store(c + r, W::load(c + r) + e2 * e);
    });
  }
};

}  // namespace

Rcpp::List coordinate_maxima(const arma::mat& data, const Rcpp::IntegerVector& labels, int kind,
                             const Rcpp::List& sets, int progress) {
  const char* name = "coordinate_maxima";
  const uword d = data.n_rows;
  const uword N = data.n_cols;
  if (kind < 0 || kind > 2) {
    Rcpp::stop("coordinate_maxima needs the kind 0 (Welch t), 1 (Hall-corrected Welch t) or 2 "
               "(Welch's analysis of variance), not %s",
               kind == NA_INTEGER ? std::string("NA") : std::to_string(kind));
  }
  if (N == 0) Rcpp::stop("coordinate_maxima needs at least one column in Z");
  const uword M = labellings(labels, N, name, "labels", "Z");
  const int* g = labels.begin();
  // The groups of the first labelling, which every labelling keeps.
  int K = 0;
  for (uword i = 0; i < N; ++i) {
    if (g[i] == NA_INTEGER || g[i] < 1) {
      Rcpp::stop("coordinate_maxima needs labels from 1 to K; labelling 1 has %s",
                 g[i] == NA_INTEGER ? std::string("NA") : std::to_string(g[i]));
    }
    K = std::max(K, g[i]);
  }
  std::vector<uword> sizes(K, 0);
  for (uword m = 0; m < M; ++m) {
    std::vector<uword> count(K, 0);
    for (uword i = 0; i < N; ++i) {
      const int label = g[i + m * N];
      if (label == NA_INTEGER || label < 1 || label > K) {
        Rcpp::stop("coordinate_maxima needs labels from 1 to %d; labelling %d has %s", K,
                   static_cast<int>(m + 1),
                   label == NA_INTEGER ? std::string("NA") : std::to_string(label));
      }
      ++count[label - 1];
    }
    if (m == 0) sizes = count;
    if (count != sizes) {
      Rcpp::stop("coordinate_maxima: labelling %d has other group sizes than the first",
                 static_cast<int>(m + 1));
    }
  }
  if (K < 2 || (kind < 2 && K != 2)) {
    Rcpp::stop("coordinate_maxima needs two groups for kinds 0 and 1, and two or more for "
               "kind 2, not %d", K);
  }
  for (const uword n : sizes) {
    if (n < 2) Rcpp::stop("coordinate_maxima needs at least two columns in every group");
  }
  const std::vector<std::vector<uword>> rows = row_sets(sets, d, name);
  arma::mat store;
  const arma::mat& Z = scaled_rows(data, store);
  const bool cubes = kind == 1;
  const uword rest = std::max_element(sizes.begin(), sizes.end()) - sizes.begin();
  Powers total(d, cubes);
  for (uword i = 0; i < N; ++i) total.add(Z.colptr(i), d);
  std::vector<Powers> group(K, Powers(d, cubes));
  std::vector<double> value(d), mean(K), w(K);
  Rcpp::NumericMatrix out(M, rows.size());
  Rcpp::NumericVector first(d);
  Progress line("Relabelling the features", progress != 0);
  const double per_labelling = static_cast<double>(N - sizes[rest]) * d * (cubes ? 3.0 : 2.0) +
                               static_cast<double>(d) * 30.0;
  const double Kd = static_cast<double>(K);
  for (uword m = 0; m < M; ++m) {
    for (uword g = 0; g < K; ++g) group[g].clear();
    for (uword i = 0; i < N; ++i) {
      const uword k = g[i + m * N] - 1;
      if (k != rest) group[k].add(Z.colptr(i), d);
    }
    // The largest group from the totals.
    for (uword r = 0; r < d; ++r) {
      double one = total.one[r], two = total.two[r], three = cubes ? total.three[r] : 0.0;
      for (uword g = 0; g < K; ++g) {
        if (g == rest) continue;
        one -= group[g].one[r];
        two -= group[g].two[r];
        if (cubes) three -= group[g].three[r];
      }
      group[rest].one[r] = one;
      group[rest].two[r] = two;
      if (cubes) group[rest].three[r] = three;
    }
    if (kind < 2) {
      const double n1 = static_cast<double>(sizes[0]);
      const double n2 = static_cast<double>(sizes[1]);
      const Powers& g1 = group[0];
      const Powers& g2 = group[1];
      for (uword r = 0; r < d; ++r) {
        const double m1 = g1.one[r] / n1;
        const double m2 = g2.one[r] / n2;
        const double a = (g1.two[r] - g1.one[r] * m1) / ((n1 - 1.0) * n1);
        const double b = (g2.two[r] - g2.one[r] * m2) / ((n2 - 1.0) * n2);
        const double v = a + b;
        if (!(v > 0.0)) {
          value[r] = 0.0;
          continue;
        }
        double t = (m1 - m2) / std::sqrt(v);
        const double nu = v * v / (a * a / (n1 - 1.0) + b * b / (n2 - 1.0));
        if (cubes) {
          const double c1 = g1.three[r] / n1 - 3.0 * m1 * g1.two[r] / n1 + 2.0 * m1 * m1 * m1;
          const double c2 = g2.three[r] / n2 - 3.0 * m2 * g2.two[r] / n2 + 2.0 * m2 * m2 * m2;
          const double A = (c1 / (n1 * n1) - c2 / (n2 * n2)) / (v * std::sqrt(v));
          t = t + A * (2.0 * t * t + 1.0) / 6.0 + A * A * t * t * t / 27.0;
        }
        value[r] = std::isfinite(nu) && nu > 0.0 ? wallace_square(t, nu) : 0.0;
      }
    } else {
      for (uword r = 0; r < d; ++r) {
        double W = 0.0, weighted = 0.0;
        bool flat = false;
        for (uword g = 0; g < K; ++g) {
          const double n = static_cast<double>(sizes[g]);
          mean[g] = group[g].one[r] / n;
          const double s2 = (group[g].two[r] - group[g].one[r] * mean[g]) / (n - 1.0);
          if (!(s2 > 0.0)) {
            flat = true;
            break;
          }
          w[g] = n / s2;
          W += w[g];
          weighted += w[g] * mean[g];
        }
        if (flat) {
          value[r] = 0.0;
          continue;
        }
        const double centre = weighted / W;
        double A = 0.0, Lambda = 0.0;
        for (uword g = 0; g < K; ++g) {
          const double e = mean[g] - centre;
          A += w[g] * e * e;
          const double f = 1.0 - w[g] / W;
          Lambda += f * f / (static_cast<double>(sizes[g]) - 1.0);
        }
        const double F = (A / (Kd - 1.0)) / (1.0 + 2.0 * (Kd - 2.0) * Lambda / (Kd * Kd - 1.0));
        const double nu2 = (Kd * Kd - 1.0) / (3.0 * Lambda);
        value[r] = K == 3 ? 0.5 * nu2 * std::log1p(2.0 * F / nu2)
                          : -R::pf(F, Kd - 1.0, nu2, 0, 1);
      }
    }
    set_maxima(value, rows, m, out);
    if (m == 0) std::copy(value.begin(), value.end(), first.begin());
    line.add(0.3 * per_labelling, static_cast<double>(m + 1) / static_cast<double>(M));
  }
  return Rcpp::List::create(Rcpp::Named("maxima") = out, Rcpp::Named("first") = first);
}

Rcpp::List flipped_coordinate_maxima(const arma::mat& data, const Rcpp::IntegerVector& flips,
                                     const Rcpp::List& sets, int progress) {
  const char* name = "flipped_coordinate_maxima";
  const uword d = data.n_rows;
  const uword n = data.n_cols;
  if (n < 3) Rcpp::stop("flipped_coordinate_maxima needs at least three columns in X");
  const uword M = labellings(flips, n, name, "signs", "X");
  const int* e = flips.begin();
  for (R_xlen_t i = 0; i < flips.size(); ++i) {
    if (e[i] != 1 && e[i] != -1) {
      Rcpp::stop("flipped_coordinate_maxima needs signs of 1 and -1; entry %d is %s",
                 static_cast<int>(i + 1),
                 e[i] == NA_INTEGER ? std::string("NA") : std::to_string(e[i]));
    }
  }
  const std::vector<std::vector<uword>> rows = row_sets(sets, d, name);
  arma::mat store;
  const arma::mat& X = scaled_rows(data, store);
  Powers total(d, true), plus(d, true);
  for (uword i = 0; i < n; ++i) total.add(X.colptr(i), d);
  const double nd = static_cast<double>(n);
  std::vector<double> value(d);
  Rcpp::NumericMatrix out(M, rows.size());
  Rcpp::NumericVector first(d);
  Progress line("Flipping the signs", progress != 0);
  for (uword m = 0; m < M; ++m) {
    plus.clear();
    for (uword i = 0; i < n; ++i) {
      if (e[i + m * n] == 1) plus.add(X.colptr(i), d);
    }
    for (uword r = 0; r < d; ++r) {
      // Sums of the flipped entries: those kept less those flipped.
      const double S = 2.0 * plus.one[r] - total.one[r];
      const double C = 2.0 * plus.three[r] - total.three[r];
      const double SS = total.two[r];
      const double mean = S / nd;
      const double m2 = SS / nd - mean * mean;
      if (!(m2 > 0.0)) {
        value[r] = 0.0;
        continue;
      }
      const double m3 = C / nd - 3.0 * mean * SS / nd + 2.0 * mean * mean * mean;
      const double a = m3 / (m2 * std::sqrt(m2)) / std::sqrt(nd);
      const double t = std::sqrt(nd) * mean / std::sqrt(nd * m2 / (nd - 1.0));
      const double g = t + a * (2.0 * t * t + 1.0) / 6.0 + a * a * t * t * t / 27.0;
      value[r] = g * g;
    }
    set_maxima(value, rows, m, out);
    if (m == 0) std::copy(value.begin(), value.end(), first.begin());
    line.add(0.3 * (static_cast<double>(n) * d * 1.0 + d * 20.0),
             static_cast<double>(m + 1) / static_cast<double>(M));
  }
  return Rcpp::List::create(Rcpp::Named("maxima") = out, Rcpp::Named("first") = first);
}

}  // namespace resampling
}  // namespace tavo
