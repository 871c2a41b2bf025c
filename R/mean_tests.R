# Tests of mean vectors in high dimension: one sample, two samples with
# unequal covariance matrices, and K groups. Each test reads every trace it
# needs from one registered routine, which forms the Gram products once.

#' High-dimensional test of a mean vector or of two mean vectors
#'
#' `mean_test()` tests \eqn{H_0: \mu = \mu_0}{H0: mu = mu0} for one sample
#' (`Y = NULL`), or \eqn{H_0: \mu_1 - \mu_2 = \mu_0}{H0: mu1 - mu2 = mu0}
#' (by default \eqn{\mu_1 = \mu_2}) for two independent samples whose
#' covariance matrices may differ (the Behrens-Fisher problem), when the
#' number of variables d may exceed the number of observations. The
#' alternative is any departure from \eqn{H_0}; large values of the
#' statistic reject.
#'
#' @section Statistic:
#' One sample: \eqn{W_1 = \|\bar x - \mu_0\|^2 - \hat t_1 / n}{W1 = ||xbar -
#' mu0||^2 - t1/n}, the mean of \eqn{\langle X_i - \mu_0, X_j - \mu_0
#' \rangle}{<X_i - mu0, X_j - mu0>} over pairs of distinct observations
#' (Bai and Saranadasa 1996; Chen and Qin 2010), an unbiased estimate of
#' \eqn{\|\mu - \mu_0\|^2}{||mu - mu0||^2}. Two samples: \eqn{T = \|\bar x -
#' \bar y - \mu_0\|^2 - \hat t_{1,X}/n_1 - \hat t_{1,Y}/n_2}{T = ||xbar -
#' ybar - mu0||^2 - t1X/n1 - t1Y/n2} (Chen and Qin 2010), an unbiased
#' estimate of \eqn{\|\mu_1 - \mu_2 - \mu_0\|^2}{||mu1 - mu2 - mu0||^2}. Here \eqn{\hat t_1}{t1} is
#' [A1_i()], the unbiased estimate of \eqn{tr(\Sigma)}.
#'
#' Under \eqn{H_0} the statistics have mean 0 and, for any distribution with
#' finite variance, the exact variances
#' \eqn{2 tr(\Sigma^2) / (n(n-1))} and
#' \eqn{2 tr(\Sigma_1^2)/(n_1(n_1-1)) + 2 tr(\Sigma_2^2)/(n_2(n_2-1)) +
#' 4 tr(\Sigma_1\Sigma_2)/(n_1 n_2)}; for Gaussian data their exact third
#' cumulants are \eqn{8(n-2) tr(\Sigma^3) / (n^2(n-1)^2)} and
#' \eqn{8(n_1-2) tr(\Sigma_1^3)/(n_1^2(n_1-1)^2) + 8(n_2-2)
#' tr(\Sigma_2^3)/(n_2^2(n_2-1)^2) + 24 tr(\Sigma_1^2\Sigma_2)/(n_1^2 n_2) +
#' 24 tr(\Sigma_1\Sigma_2^2)/(n_1 n_2^2)}. Every trace is replaced by its
#' unbiased estimate ([A3_i()], [C1_i_eq()] / (8 n(n-1)...(n-5)), [A2_ir()],
#' [A21_ir()]), all computed from one set of Gram products and valid
#' whatever the means, so under the alternative as well.
#'
#' @section Calibrations:
#' The default is the relabelling (`"permutation"`) for two samples and the
#' three-cumulant chi-squared calibration (`"chisq3"`) for one.
#' * `"permutation"` (two samples; the default): z relabelled, with z
#'   studentized in every relabelling by the null variance of that
#'   relabelling's groups, which keeps it valid when the covariance matrices
#'   differ (relabelling the raw statistic is not: with
#'   \eqn{\Sigma_2 = 2\Sigma_1}{Sigma2 = 2 Sigma1} and n = 40/20 it rejected
#'   6-7 % at a nominal 5 %). B random relabellings of the pooled columns
#'   (after \eqn{\mu_0} is taken off the first sample) are drawn from R's
#'   random stream, so `set.seed()` reproduces the p-value; all come from one
#'   Gram matrix of the pooled columns, and fewer than B are drawn where B
#'   would cost much (the method says how many). Where at least 10 of the B
#'   relabelled values reach the observed z, the p-value is their count,
#'   \eqn{(1 + \#\{z^* \ge z\})/(B + 1)}{(1 + #{z* >= z}) / (B + 1)}, plus the
#'   place of z between its two neighbouring relabelled values as a fraction
#'   of one (so that p-values of different statistics do not tie; never
#'   below the count). Beyond that the count would stop at
#'   \eqn{1/(B + 1)}{1/(B + 1)}: the p-value is the upper tail of a
#'   chi-squared law matched to the first three moments of the relabelled
#'   values (mean m, standard deviation s, skewness g:
#'   \eqn{P(\chi^2_f \ge f + u\sqrt{2f})}{P(chisq_f >= f + u sqrt(2f))}, with
#'   \eqn{f = 8/g^2}{f = 8 / g^2} and \eqn{u = (z - m)/s}{u = (z - m) / s}; the
#'   normal tail where g is not above 0.01), so that very small p-values keep
#'   their order. The element `resampling$p.value.from` says which
#'   (`"count"` or `"tail fit"`). Why the default: on real expression data the
#'   effective dimension is low, samples cluster by batch, and with a small
#'   group the estimated cumulants are noisy, so that the analytic
#'   calibrations are liberal; relabelling conditions on the samples at hand
#'   (sizes below). A nonzero `mu` with samples not held in base matrices
#'   cannot be taken off before relabelling: there the default is `"chisq3"`.
#' * `"chisq3"` (the default for one sample): the statistic is matched to
#'   \eqn{\beta_0 + \beta_1 \chi^2_f}{b0 + b1 chisq_f} by its first three
#'   cumulants (Zhang 2005): \eqn{\beta_1 = \kappa_3/(4v)}{b1 = k3/(4v)},
#'   \eqn{f = 8v^3/\kappa_3^2}{f = 8 v^3 / k3^2}, and the p-value is
#'   \eqn{P(\chi^2_f \ge f + z\sqrt{2f})}{P(chisq_f >= f + z sqrt(2f))} with
#'   \eqn{z} the statistic over its null standard deviation. The degrees of
#'   freedom f are about the effective dimension
#'   \eqn{tr(\Sigma^2)^3 / tr(\Sigma^3)^2}, d for \eqn{\Sigma = I} and small
#'   when a few directions dominate, where the statistic is skewed. When the
#'   estimated third cumulant is not positive (a very large effective
#'   dimension, where the normal limit holds) the normal calibration is used
#'   instead, and `calibration` in the result says so. One sample has no
#'   groups to relabel (a sign-flip calibration would assume a symmetric
#'   law), and this calibration holds its size there (below).
#' * `"normal"`: \eqn{1 - \Phi(z)}, the calibration of Bai and Saranadasa
#'   and of Chen and Qin, which is liberal when the effective dimension is
#'   small.
#'
#' Measured sizes on public expression data, where the analytic calibrations
#' fail: the 40 cancer samples of the bladder arrays of Debian's
#' `r-bioc-bladderbatch` (12 633 genes) split at random, a true null
#' hypothesis (`bench/real-data-calibration.R`, 400 splits each), at a
#' nominal 0.05 (0.01): `"permutation"` 0.040 (0.010) at 32/8, 0.045 (0.013)
#' at 20/20, 0.052 (0.018) at 36/4; `"chisq3"` 0.045 (0.025) and 0.055
#' (0.020), `"normal"` 0.062-0.138 (0.037-0.083). Over 1 420 gene sets of the
#' same data at 32/8 (60 splits) the relabelling rejected 0.056 of the sets
#' at 0.05 and gave a Benjamini-Hochberg discovery at 0.05 in 0.067 of the
#' splits, `"chisq3"` 0.077 and 0.233.
#' On simulated data, over Gaussian and skewed data, \eqn{\Sigma} the
#' identity, AR(1) with \eqn{\rho = 0.5} and the spectrum
#' \eqn{\lambda_k = 1/k}, n = 20 and 100 per sample, d = 50 and 300
#' (`bench/hypothesis-sizes.R`, 2000 replicates per setting): `"chisq3"`
#' 0.043-0.069 (0.007-0.022), `"normal"` 0.053-0.087 (0.011-0.043), the
#' normal calibration's excess largest for the spectrum \eqn{1/k}.
#' Two samples with the spectrum \eqn{1/k}, Gaussian, gamma and t5 data,
#' d = 50, 300 and 1000, n = 20 and 50 per sample and, with
#' \eqn{\Sigma_2 = 2\Sigma_1}{Sigma2 = 2 Sigma1}, n = 40/20
#' (`bench/calibration-sizes.R`, 2000 replicates per setting):
#' `"permutation"` 0.039-0.065 (0.006-0.016), `"chisq3"` 0.040-0.072
#' (0.007-0.020), `"normal"` 0.055-0.093 (0.024-0.048); with
#' \eqn{\Sigma_2 = 2\Sigma_1}{Sigma2 = 2 Sigma1} alone `"permutation"`
#' 0.047-0.065 (0.009-0.016). The tail fit of the relabelled values:
#' `bench/tail-fit.R` gives its sizes down to 0.001 and its accuracy against
#' 100 times as many relabellings.
#'
#' @section Interval and effect size:
#' The statistic estimates the effect \eqn{\theta = \|\mu - \mu_0\|^2}{theta =
#' ||mu - mu0||^2} (two samples: \eqn{\|\mu_1 - \mu_2 - \mu_0\|^2}{||mu1 - mu2 -
#' mu0||^2}) without bias, and `conf.int` is an interval for it at the level
#' `conf.level`. Away from the null hypothesis the statistic's variance is
#' larger than its null variance \eqn{v_0}{v0}: with
#' \eqn{\delta = \mu_1 - \mu_2 - \mu_0}{delta = mu1 - mu2 - mu0} it is
#' \eqn{v_0 + 4\delta^T\Sigma_1\delta/n_1 + 4\delta^T\Sigma_2\delta/n_2}{v0 +
#' 4 delta' Sigma1 delta / n1 + 4 delta' Sigma2 delta / n2} (one sample:
#' \eqn{v_0 + 4\delta^T\Sigma\delta/n}{v0 + 4 delta' Sigma delta / n}), and
#' each \eqn{\delta^T\Sigma_k\delta}{delta' Sigma_k delta} is estimated without
#' bias (a U-statistic of four columns of sample k, with \eqn{\delta}{delta}
#' from the other columns and the other sample's mean). Those estimates are
#' noisy when a few directions dominate the covariance matrices and the shift
#' lies along them (a strong factor, n = 15 in a group), and they move with
#' the statistic, so the interval is not the statistic plus or minus a
#' multiple of its estimated standard error (which covers too rarely
#' there: a small statistic comes with a small estimated variance). It is
#' the set of \eqn{\theta \ge 0}{theta >= 0} under
#' which the statistic is neither too large nor too small for the law
#' \eqn{\beta_1(\chi^2_f - f)/\sqrt{\chi^2_\nu/\nu}}{b1 (chisq_f - f) /
#' sqrt(chisq_nu / nu)} matched to the variance
#' \eqn{V(\theta) = v_0 + 4\theta\rho}{V(theta) = v0 + 4 theta rho} and the
#' Gaussian third cumulant \eqn{\kappa_3 + 24\theta\rho^2}{k3 + 24 theta
#' rho^2} at \eqn{\theta}{theta}: \eqn{\rho}{rho} is the ratio of the
#' estimated \eqn{\delta^T(\Sigma_1/n_1 + \Sigma_2/n_2)\delta}{delta'
#' (Sigma1/n1 + Sigma2/n2) delta} to the statistic, shrunk by one null
#' standard deviation towards \eqn{\kappa_3/(4v_0)}{k3 / (4 v0)} (the quotient
#' of the leading directions), f follows from the skewness as in the
#' chi-squared calibration, and \eqn{\nu}{nu} are Satterthwaite's degrees of
#' freedom of the variance estimate (Welch's for its linear part). A lower
#' limit below 0 is reported as 0. Where the third cumulant is not estimated
#' (fewer than 6 columns in a sample) the law is that of a t statistic.
#'
#' Measured coverage of the 95 % interval (`bench/effect-intervals.R`, 1000
#' replicates per setting, 432 settings: n = 20/20, 50/50 and 30/15, d = 100
#' and 1000, \eqn{\Sigma}{Sigma} with eigenvalues \eqn{1/k}, AR(1) with
#' \eqn{\rho = 0.5}{rho = 0.5} and one strong factor carrying a third of the
#' trace, Gaussian, t5 and centred gamma data, the shift dense (for the
#' factor model, along the factor) or in 5 features, effects from 0 to where
#' the test's power is 0.9): 0.928-0.999 in all. Along a strong factor
#' 0.948-0.979; AR(1) 0.928-0.970 (the three settings below 0.93, t5 data at
#' d = 100, at 0.928-0.929); eigenvalues \eqn{1/k} with the shift in 5 features
#' 0.940-0.980. At \eqn{\theta = 0}{theta = 0} only the lower limit can miss,
#' so the coverage there is about \eqn{1 - \alpha/2}{1 - alpha/2} (measured
#' 0.959-0.983). The interval is conservative where the shift lies in
#' directions of small variance while a few directions carry most of the
#' noise: eigenvalues \eqn{1/k} with a dense shift (0.962-0.996) and the
#' factor model with the shift in 5 features (0.986-0.999). There the
#' estimate of \eqn{\delta^T\Sigma\delta}{delta' Sigma delta} is far noisier
#' than its value (its noise comes from the few strong directions, the value
#' from the weak ones), so the data cannot tell a small variance of the
#' statistic from a large one, and the interval takes the larger.
#'
#' `effect` gives beside the estimate a scale-free effect size, the effect
#' over the total variance: \eqn{\|\mu - \mu_0\|^2 / tr(\Sigma)}{||mu - mu0||^2
#' / tr(Sigma)} for one sample and \eqn{\|\mu_1 - \mu_2 - \mu_0\|^2 /
#' ((tr(\Sigma_1) + tr(\Sigma_2))/2)}{||mu1 - mu2 - mu0||^2 / ((tr(Sigma1) +
#' tr(Sigma2)) / 2)} for two (the estimates over the [A1_i()] estimates): the
#' mean squared shift of a feature in units of the mean variance of a
#' feature, comparable between sets of different sizes and between studies
#' (for one feature, the squared standardised difference of the means).
#' [feature_contributions()] splits the statistic over the features.
#'
#' @section Units of the data:
#' The test does not depend on the units of the data: each sample is brought
#' to unit scale by an exact power of two before its traces are computed,
#' and the statistic, z and the calibration are formed from ratios, so data
#' \eqn{2^k X}{2^k X} (and \eqn{2^k \mu_0}{2^k mu0}) give the same p-values
#' and z as X over the whole range of doubles (entries from about 1e-300 to
#' 1e300). Estimates are reported at the data's scale; one that lies beyond
#' the range of doubles there (tr(Sigma^3) of data around 1e60, say) is
#' reported as Inf or 0, and the element `note` of the result says so. A
#' `mu` far outside the data makes the statistic itself overflow: it is
#' then Inf, z is Inf and the p-value 0.
#'
#' @section Limitations:
#' * When a few directions dominate the covariance matrix (e.g. eigenvalues
#'   \eqn{1/k}) and samples are small (n = 20), the estimate of
#'   \eqn{tr(\Sigma^3)} is noisy and even `"chisq3"` is somewhat liberal.
#' * The third cumulant is that of Gaussian data: the skewness term of
#'   non-symmetric laws, of relative size O(1/n), is not estimated.
#' * The two samples must be independent. For paired data (the same
#'   individuals measured twice) test the differences, `mean_test(X - Y)`;
#'   samples that look dependent draw a warning (see [cov_equality_test()]
#'   for the signs it looks for). Pairing too weak to show in the data draws
#'   none: on renal carcinoma and adjacent normal tissue of 7 patients
#'   (GEOquery's GDS507) the matched columns lie 1.9 standard deviations
#'   above 0, which no rule of few false alarms can tell from chance.
#' * The test is one-sided, as published: it rejects for large values only.
#'
#' @param X The data, with **one column per observation** and one row per
#'   variable (d rows, n columns), finite, at least 4 columns per sample (6
#'   for `calibration = "chisq3"`): a numeric or logical matrix, a sparse
#'   `Matrix` object (e.g. a `dgCMatrix`) or a Bioconductor `DelayedMatrix`
#'   (in memory or on disk, e.g. an `HDF5Matrix` or
#'   `SummarizedExperiment::assay(se)`). Data with one row per observation
#'   must be transposed first, e.g. `t(as.matrix(df))`. With `group`, all
#'   observations of both samples.
#' @param Y `NULL` for the one-sample test (or with `group`), or the second
#'   sample: data like `X` on the same d variables (same number of rows).
#' @param mu The hypothesised mean vector (one sample) or difference of mean
#'   vectors \eqn{\mu_1 - \mu_2} (two samples): a single number, used for
#'   every variable, or a vector of length d.
#' @param calibration `"permutation"` (the default for two samples, with `Y`
#'   or `group`), `"chisq3"` (the default for one sample) or `"normal"`; see
#'   Calibrations.
#' @param B The number of relabellings for `"permutation"` (999 by default;
#'   fewer where they would cost much).
#' @param group `NULL`, or one value per column of `X` (a factor, character,
#'   integer or logical vector) with two levels: the two samples, in the
#'   order of the levels (a factor's levels, else the sorted values). For
#'   `assay(se)` of a `SummarizedExperiment`, `se$condition`, say.
#' @param BPPARAM How a `DelayedMatrix` (in memory or on disk) is read, block
#'   by block: `NULL` (the default) follows the backend registered with
#'   DelayedArray, `DelayedArray::getAutoBPPARAM()` (serial unless set with
#'   `DelayedArray::setAutoBPPARAM()`), as DelayedArray's own block
#'   processing does; or a BiocParallel backend (e.g.
#'   `BiocParallel::MulticoreParam(4)`, or a cluster scheduler's), whose
#'   workers read the blocks. BiocParallel's `bpparam()` is not taken by
#'   default, since it would start workers on every call: pass it to use it.
#'   A backend that is not running is started once for the whole call and
#'   stopped at its end. The blocks are added in a fixed order, so the
#'   result is the same for every backend. Base and sparse matrices are read
#'   in this process (a sparse matrix is one block); anything but `NULL` or a
#'   BiocParallel backend is an error.
#' @param sets `NULL` (the default), or a collection of sets of rows to test
#'   one by one: a list of vectors of row indices or of row names of `X`
#'   (named by the sets). The result is then a table with a row per set
#'   (statistic, z, p-value, Benjamini-Hochberg adjusted p-value), computed
#'   with shared work; `set_test(result, "name")` gives the htest of one set,
#'   the same as the test on that set's rows, e.g. `mean_test(X[S, ], Y[S, ])`.
#'   See [tavo_sets].
#' @param conf.level The level of the confidence interval `conf.int` of the
#'   effect (0.95 by default); see Interval and effect size.
#' @return An object of class `"htest"` with the elements (with `sets`, a
#'   table of class `"tavo_sets"`, see [tavo_sets]):
#'   * `statistic`: W1 or T;
#'   * `parameter`: the degrees of freedom f of the chi-squared calibration
#'     when it gave the p-value (absent otherwise);
#'   * `p.value`: the p-value of the calibration used;
#'   * `estimate`: the trace estimates the test used;
#'   * `null.value`, `alternative` (`"greater"`), `method`, `data.name`;
#'   * `z`: the statistic over its estimated null standard deviation;
#'   * `p.values`: the p-value of each calibration (`NA` for `"chisq3"`
#'     where it does not apply);
#'   * `calibration`: the calibration that gave `p.value`, which names the
#'     reason when the normal one was used instead of `"chisq3"`;
#'   * `null.moments`: the estimated null variance and third cumulant;
#'   * `resampling` (with `"permutation"`): the null distribution
#'     `statistics` (the B relabelled values of z), the `observed` z
#'     computed by the same code, the `route` of the computation, `B` used
#'     and `requested`, and `p.value.from`, `"count"` or `"tail fit"` (see
#'     Calibrations);
#'   * `conf.int`: the confidence interval of the effect
#'     \eqn{\|\mu - \mu_0\|^2}{||mu - mu0||^2} or
#'     \eqn{\|\mu_1 - \mu_2 - \mu_0\|^2}{||mu1 - mu2 - mu0||^2}, with its
#'     `conf.level` (see Interval and effect size);
#'   * `effect`: the estimate of the effect (the statistic) and the effect
#'     size;
#'   * `features`: what [feature_contributions()] reads (the data as the
#'     caller holds them);
#'   * `note` (only when needed): what the reader of the numbers must know,
#'     such as estimates beyond the range of doubles (see Units of the
#'     data).
#' @references
#' Bai, Z. and Saranadasa, H. (1996). Effect of high dimension: by an
#' example of a two sample problem. Statistica Sinica 6, 311-329.
#'
#' Chen, S. X. and Qin, Y.-L. (2010). A two-sample test for high-dimensional
#' data with applications to gene-set testing. Annals of Statistics 38,
#' 808-835.
#'
#' Zhang, J.-T. (2005). Approximate and asymptotic distributions of
#' chi-squared-type mixtures with applications. Journal of the American
#' Statistical Association 100, 273-285.
#' @seealso [cov_equality_test()] for the covariance matrices of two samples.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(30 * 100), nrow = 30)  # 30 observations of 100 variables
#' X <- t(obs)                               # columns are observations
#' mean_test(X)                              # H0: mu = 0 (true here)
#' mean_test(X + 0.3)                        # shifted: rejected
#' obs2 <- matrix(rnorm(25 * 100, sd = 2), nrow = 25)
#' mean_test(X, t(obs2))                     # H0: mu1 = mu2, unequal covariances
#' @export
mean_test <- function(X, Y = NULL, mu = 0, calibration = c("permutation", "chisq3", "normal"),
                      B = 999, group = NULL, BPPARAM = NULL, sets = NULL, conf.level = 0.95) {
  call <- sys.call()
  data.name <- if (!is.null(group)) {
    paste(deparse1(substitute(X)), "by", deparse1(substitute(group)))
  } else if (!is.null(Y)) {
    data_names(substitute(X), substitute(Y))
  } else {
    deparse1(substitute(X))
  }
  # One sample has nothing to relabel: its default is the analytic
  # calibration.
  chosen <- !identical(calibration, eval(formals(mean_test)$calibration))
  calibration <- check_choice(calibration, c("permutation", "chisq3", "normal"),
                              "calibration", call)
  two <- !is.null(Y) || !is.null(group)
  if (!chosen && !two) calibration <- "chisq3"
  check_conf_level(conf.level, "conf.level", call)
  backend <- call_backend(BPPARAM, call)
  on.exit(close_backend(backend), add = TRUE)
  if (!is.null(group) && !is.null(Y)) {
    stop_arg("`Y` must be NULL when `group` splits the columns of `X` into the two samples", call)
  }
  if (calibration == "permutation") {
    if (is.null(Y) && is.null(group)) {
      stop_arg(paste0(
        "`calibration` = \"permutation\" relabels the observations of two samples; ",
        "the one-sample test has the calibrations \"chisq3\" and \"normal\""), call)
    }
    check_replicates(B, "B", call)
  }
  samples <- test_samples(if (is.null(Y)) list(X = X) else list(X = X, Y = Y), group,
                          levels = c(2, 2), min_columns = 4L, calibration = calibration,
                          cubic_columns = if (calibration == "chisq3") 6L else 4L, call = call)
  check_mean_vector(mu, samples$d, "mu", call)
  mu <- as.vector(mu)
  # Relabelling shifts the first sample by mu, which samples not held in base
  # matrices cannot be: there the default is the analytic calibration.
  if (!chosen && calibration == "permutation" && any(mu != 0) && is.null(samples$dense)) {
    calibration <- "chisq3"
  }
  target <- if (is.null(sets)) {
    whole_target(samples, backend, call, pooled_over = if (calibration == "permutation") 1:2)
  } else {
    collection_target(samples, sets, 1L, "X", rownames(X), !is.null(group), call)
  }
  mean_test_on(target, mu, calibration, B, data.name, call, conf.level)
}

# mean_test() on its target (targets.R): the one-sample test (Chen-Qin) or
# the two-sample test with unequal covariances.
mean_test_on <- function(target, mu, calibration, B, data.name, call, conf.level = 0.95) {
  samples <- target$samples
  K <- length(samples$sizes)
  pair <- sprintf("`%s` and `%s`", samples$labels[[1L]], samples$labels[[K]])
  # The third cumulant serves the chi-squared calibration alone; the whole
  # data report it with every calibration.
  degree <- if (!target$whole && calibration != "chisq3") 0L else K
  tr <- target_traces(target, matrix(1, K, K), degree)
  mu_rows <- target_mu(target, mu)
  st <- if (K == 1L) {
    one_sample_mean_statistics(tr, samples$sizes, mu_rows)
  } else {
    two_sample_mean_statistics(tr, samples$sizes, mu_rows)
  }
  target <- settle_flat(target, st$flat, st$what, if (K == 1L) "`X`" else pair, st$v, call)
  relabelled <- NULL
  if (K == 2L) {
    exponent <- spread(target, tr$exponent)
    if (calibration == "permutation") {
      # Refused before anything is drawn from R's stream.
      if (target$whole) check_shift(samples, mu, call)
      relabelled <- relabel_each(target, samples$sizes, B,
                                 function(i, s, labels, count, progress) {
        mean_permutations(shift_first_sample(s, set_mu(target, mu, i), call),
                          matrix(c(1, -1, -1, 1), 2L), B = count, progress = progress,
                          exponent = exponent[[i]], call = call, labels = labels)
      })
    }
    check_dependence(
      target, tr, matrix(1:2, 1L), exponent,
      list(whole = "for paired columns, test the differences with mean_test(X - Y).",
           sets = "for paired columns, test the differences with mean_test(X - Y, sets = )."),
      call, relabelled = relabelled$permuted, relabelled_groups = 1:2)
  }
  cal <- mean_calibrations(spread(target, st$z), spread(target, st$v), spread(target, st$k3),
                           calibration, relabelled$permuted)
  W <- if (K == 1L) matrix(1) else matrix(c(1, -1, -1, 1), 2L)
  kind <- if (K == 1L) "mean1" else "mean2"
  if (!target$whole) {
    statistic <- spread(target, st$statistic)
    ok <- target$ok
    statistic[ok] <- ldexp(statistic[ok], 2 * spread(target, tr$exponent)[ok])
    return(with_set_contributions(target = target, kind = kind, mu = mu, W = W, new_sets_result(
      target, statistic, spread(target, st$z), cal$p, cal$used, cal$source,
      method = if (K == 1L) "One-sample high-dimensional mean test (Chen-Qin statistic)" else
        "Two-sample high-dimensional mean test, unequal covariances (Chen-Qin statistic)",
      calibration = calibration, statistic.name = if (K == 1L) "W1" else "T",
      data.name = data.name, design = relabelled$design, test = "mean_test",
      args = list(mu = mu, mu_rows = target$rows, calibration = calibration,
                  B = if (is.null(relabelled$design)) B else relabelled$design$B))))
  }
  effects <- mean_effects(target, st, tr, W, mu, conf.level,
                          if (K == 1L) "||mu - mu0||^2" else "||mu1 - mu2 - mu0||^2", kind)
  one <- set_calibration(cal)
  mean_htest(
    statistic = stats::setNames(st$statistic, if (K == 1L) "W1" else "T"), cal = one, z = st$z,
    estimate = set_estimates(st$estimates), E = tr$exponent,
    null.value = stats::setNames(0, if (K == 1L) "||mu - mu0||^2" else "||mu1 - mu2 - mu0||^2"),
    method = paste(if (K == 1L) "One-sample high-dimensional mean test (Chen-Qin statistic)," else
      "Two-sample high-dimensional mean test, unequal covariances (Chen-Qin statistic),",
      one$label),
    data.name = data.name, null.moments = c(variance = st$v, third.cumulant = st$k3),
    conf.int = effects$conf.int, effect = effects$effect, features = effects$features,
    permuted = relabelled$permuted[[1L]])
}

# The samples of a two-sample test with the hypothesised difference `mu` of
# their means taken off the first (for relabelling, which needs samples of
# the same mean under the hypothesis).
shift_first_sample <- function(samples, mu, call) {
  if (all(mu == 0)) return(samples)
  check_shift(samples, mu, call)
  samples$dense[[1L]] <- samples$dense[[1L]] - mu
  samples
}

# Samples not held in base matrices cannot be shifted by a nonzero `mu`.
check_shift <- function(samples, mu, call) {
  if (all(mu == 0) || !is.null(samples$dense)) return(invisible())
  stop_arg(paste0(
    "`calibration` = \"permutation\" with a nonzero `mu` needs the samples as base ",
    "matrices (as.matrix()); test X - mu against Y, or use \"chisq3\""), call)
}

# The htest of a mean test from its values at the scale 2^-E of the data: the
# statistic (degree 2 in the data), the estimates (set_estimates()) and the
# null moments (degrees 4, 6 and 6) brought back to the data's scale, with a
# note for each that leaves the range of doubles there, and for a statistic
# that overflowed at every scale.
mean_htest <- function(statistic, cal, z, estimate, E, null.moments, ..., permuted = NULL) {
  stat <- at_data_scale(statistic, 2, E)
  est <- at_data_scale(estimate$values, estimate$powers, E)
  moments <- at_data_scale(null.moments, c(4, 6, 6)[seq_along(null.moments)], E)
  notes <- c(
    if (is.infinite(statistic)) paste(
      "the statistic is beyond the range of doubles: the hypothesised mean lies",
      "far outside the data, and the test rejects"),
    scale_notes(stat, est, moments))
  new_htest(statistic = drop_note(stat), parameter = cal$parameter, p.value = cal$p,
            estimate = drop_note(est), z = z, p.values = cal$p.values,
            calibration = cal$used, null.moments = drop_note(moments), ...,
            resampling = if (!is.null(permuted)) resampling_summary(permuted, 0, E, cal$source),
            note = notes)
}

#' High-dimensional test of the means of several groups
#'
#' `ksample_mean_test()` tests a linear hypothesis
#' \eqn{H_0: G\mu = 0}{H0: G mu = 0} on the mean vectors
#' \eqn{\mu_1, \dots, \mu_K}{mu_1, ..., mu_K} of K independent groups (by
#' default that all K means are equal: a one-way MANOVA), when the number of
#' variables d may exceed the numbers of observations and the covariance
#' matrices \eqn{\Sigma_k} of the groups may all differ. Large values of the
#' statistic reject.
#'
#' @section Statistic:
#' With \eqn{\bar x_k}{xbar_k} the mean of group k and \eqn{\hat t_{1,k}}{t1_k}
#' its [A1_i()] estimate of \eqn{tr(\Sigma_k)},
#' \deqn{T_W = \sum_k W_{kk} (\|\bar x_k\|^2 - \hat t_{1,k}/n_k) +
#' \sum_{k \ne l} W_{kl} \bar x_k^T \bar x_l,}{T = sum_k W_kk (||xbar_k||^2 -
#' t1_k/n_k) + sum_{k != l} W_kl xbar_k' xbar_l,}
#' an unbiased estimate of \eqn{\sum_{kl} W_{kl}\mu_k^T\mu_l}{sum_kl W_kl
#' mu_k' mu_l}, where \eqn{W = G^T (G D G^T)^{-1} G}{W = G' (G D G')^-1 G}
#' makes this a squared norm of \eqn{G\mu}{G mu}, zero exactly under
#' \eqn{H_0}:
#' * `weights = "ssp"` (the default): \eqn{D = N^{-1}}{D = N^-1},
#'   \eqn{N = diag(n_1, \dots, n_K)}{N = diag(n_1, ..., n_K)}. T is then the
#'   trace of the MANOVA hypothesis matrix minus its null mean; for equal
#'   means \eqn{T = \sum_k n_k \|\bar x_k - \bar x\|^2 - \sum_k (1 - n_k/n)
#'   tr(S_k)}{T = sum_k n_k ||xbar_k - xbar||^2 - sum_k (1 - n_k/n) tr(S_k)}
#'   (\eqn{\bar x}{xbar} the grand mean, n the total count).
#' * `weights = "projection"`: \eqn{D = I}; for equal means T is the sum
#'   of the two-sample statistics of [mean_test()] over the pairs of groups,
#'   divided by K: every pair weighs alike, whatever the group sizes.
#'
#' Both depend on G only through its row space, so any basis of the same
#' hypotheses gives the same test. For two groups both are multiples of the
#' two-sample statistic of [mean_test()], and the test is that test; one group
#' with `G = 1` is its one-sample test of \eqn{\mu = 0}{mu = 0}. No weighting
#' is most powerful everywhere: `"projection"` weighs a small group as much
#' as a large one, which helps when a small, precise group carries the
#' difference, and costs power when the small groups are the noisy ones.
#'
#' Under \eqn{H_0}, for any distribution with finite variance, T has mean 0
#' and the exact variance
#' \deqn{\sum_k W_{kk}^2 \frac{2 tr(\Sigma_k^2)}{n_k(n_k-1)} + \sum_{k \ne l}
#' W_{kl}^2 \frac{2 tr(\Sigma_k\Sigma_l)}{n_k n_l};}{sum_k W_kk^2 2
#' tr(Sigma_k^2)/(n_k(n_k - 1)) + sum_{k != l} W_kl^2 2 tr(Sigma_k
#' Sigma_l)/(n_k n_l);}
#' for Gaussian data its exact third cumulant is
#' \deqn{\sum_k W_{kk}^3 \frac{8(n_k-2) tr(\Sigma_k^3)}{n_k^2(n_k-1)^2} +
#' 24 \sum_{k \ne l} W_{kk} W_{kl}^2 \frac{tr(\Sigma_k^2\Sigma_l)}{n_k^2 n_l}
#' + 48 \sum_{k<l<m} W_{kl}W_{lm}W_{mk} \frac{tr(\Sigma_k\Sigma_l\Sigma_m)}{n_k
#' n_l n_m}.}{sum_k W_kk^3 8 (n_k - 2) tr(Sigma_k^3)/(n_k^2 (n_k - 1)^2) + 24
#' sum_{k != l} W_kk W_kl^2 tr(Sigma_k^2 Sigma_l)/(n_k^2 n_l) + 48
#' sum_{k<l<m} W_kl W_lm W_mk tr(Sigma_k Sigma_l Sigma_m)/(n_k n_l n_m).}
#' Every trace is replaced by an unbiased estimate valid whatever the means
#' ([A3_i()], [A2_ir()], [C1_i_eq()] / (8 n(n-1)...(n-5)), [A21_ir()], and
#' \eqn{tr(S_k S_l S_m)} for the last), all computed from one set of products
#' of the groups' centred data.
#'
#' @section Calibrations:
#' As in [mean_test()]. `"permutation"` (the default for hypotheses on
#' differences of the means, the rows of `G` summing to 0, as the default
#' equality of all means is) relabels the pooled columns of the groups that
#' the hypotheses involve, one group of indicators per group, with z
#' studentized in every relabelling (valid when the covariance matrices
#' differ; for hypotheses on differences of the means only, under which those
#' groups are exchangeable); its p-value is the relabelling count, or the
#' chi-squared fit to the relabelled values' tail where fewer than 10 reach
#' the observed one, as in [mean_test()]. It is the default for the reason
#' given there: on real expression data the analytic calibrations are
#' liberal. `"chisq3"` (the default for other hypotheses, which no
#' relabelling can test) matches T to a scaled \eqn{\chi^2_f}{chisq_f} by
#' its first three cumulants (Zhang 2005), with the p-value
#' \eqn{P(\chi^2_f \ge f + z\sqrt{2f})}{P(chisq_f >= f + z sqrt(2f))},
#' \eqn{z = T/\sqrt{v}}{z = T / sqrt(v)}, and falls back to the normal
#' calibration when the estimated third cumulant is not positive; `"normal"`
#' gives \eqn{1 - \Phi(z)}{1 - Phi(z)}, which is liberal when a few
#' directions dominate the covariance matrices.
#'
#' On the bladder arrays of [mean_test()] (40 cancer samples split at random
#' into groups of 24, 8 and 8, 400 splits; `bench/real-data-calibration.R`)
#' at a nominal 0.05 (0.01): `"permutation"` 0.040 (0.000), `"chisq3"`
#' 0.058 (0.003), `"normal"` 0.070 (0.040).
#' Measured sizes on simulated data at a nominal 0.05 (0.01): three groups with
#' \eqn{\Sigma_k = s_k\Sigma_0}{Sigma_k = s_k Sigma0}, s = (2, 1, 0.5),
#' n = (20, 20, 50) and (50, 50, 20), \eqn{\Sigma_0}{Sigma0} the identity or
#' with eigenvalues \eqn{1/j}, d = 50 and 300, Gaussian and skewed data
#' (`bench/hypothesis-sizes.R --only ksample`, 2000 replicates per setting):
#' `"chisq3"` 0.043-0.060 (0.008-0.021) with either weighting, `"normal"`
#' 0.046-0.082 (0.010-0.040), the normal calibration's excess largest for
#' the spectrum \eqn{1/j}. `"permutation"` on the spectrum \eqn{1/j}
#' with Gaussian, gamma and t5 data, the same groups
#' (`bench/calibration-sizes.R --only ksample`, 2000 replicates per
#' setting): 0.042-0.060 (0.008-0.016), `"chisq3"` 0.043-0.066
#' (0.007-0.022) in the same runs.
#'
#' @section Cost:
#' Every trace comes from one set of products of the centred groups, the
#' same as those of [mean_test()]. A group with more than 32 observations and
#' d < n_k (\eqn{d^2(n_k + d) < n_k^3}{d^2 (n_k + d) < n_k^3} when
#' \eqn{tr(\Sigma_k^3)} is estimated) works with its d x d product
#' \eqn{YY^T}{YY'} (and its n_k x n_k Gram matrix for
#' \eqn{tr(\Sigma_k^3)}), after which \eqn{tr(\Sigma_k\Sigma_l)} with
#' another such group costs \eqn{O(d^2)} and \eqn{tr(\Sigma_k^2\Sigma_l)}
#' \eqn{O(n_k d^2)}; pairs and triples that involve another group use the
#' n_k x n_l cross-products of the groups instead. Five groups of 1000
#' observations of 1000 variables take about as long as 22 `crossprod()` of
#' one group's data (`bench/hypothesis-timings.R`).
#'
#' @section Units of the data:
#' As for [mean_test()]: the same p-values and z for data in any units,
#' estimates beyond the range of doubles reported as Inf or 0 with a `note`.
#'
#' @section Limitations:
#' * The third cumulant is that of Gaussian data: the skewness terms of
#'   non-symmetric laws, of relative size O(1/n), are not estimated.
#' * The groups must be independent samples; groups that look dependent
#'   (measurements of the same individuals) draw a warning.
#' * The test is one-sided: it rejects for large values only.
#'
#' @param groups A list of K groups with **one column per observation** and
#'   one row per variable, all on the same d variables (equal row counts),
#'   finite, with at least 4 columns each (6 for `calibration = "chisq3"` in
#'   every group that the hypothesis involves): numeric or logical matrices,
#'   sparse `Matrix` objects or `DelayedMatrix` objects. Data with one row
#'   per observation must be transposed first, e.g.
#'   `lapply(list(obs1, obs2, obs3), t)`. With `group`, one matrix of all
#'   observations.
#' @param G The hypothesis matrix: one row per hypothesis and one column per
#'   group, of full row rank (a vector of K values is one hypothesis). `NULL`
#'   (the default) tests that all means are equal, with the K - 1 successive
#'   differences \eqn{\mu_k - \mu_{k+1}}{mu_k - mu_(k+1)}; for one group it
#'   must be given, `G = 1` testing \eqn{\mu = 0}{mu = 0}.
#' @param weights `"ssp"` (the default) or `"projection"`; see Statistic.
#' @param calibration `"permutation"` (the default for hypotheses on
#'   differences of the means), `"chisq3"` (the default for other hypotheses)
#'   or `"normal"`; see Calibrations.
#' @param B The number of relabellings for `"permutation"`; see [mean_test()].
#' @param group `NULL`, or one value per column of `groups` (then one
#'   matrix): its levels are the K groups, in the order of the levels (a
#'   factor's levels, else the sorted values); every group then needs 6
#'   columns for `"chisq3"`.
#' @param BPPARAM For data not held in base matrices, read block by block;
#'   see [mean_test()].
#' @param sets `NULL` (the default), or a collection of sets of rows to test
#'   one by one: a list of vectors of row indices or of row names (of
#'   `groups[[1]]`, or of `groups` with `group`). The result is then a table
#'   with a row per set; `set_test(result, "name")` gives the htest of one
#'   set, the same as the test on that set's rows. See [tavo_sets].
#' @param conf.level The level of the confidence interval `conf.int` of the
#'   effect \eqn{\sum_{kl} W_{kl}\mu_k^T\mu_l}{sum_kl W_kl mu_k'mu_l} (0.95 by
#'   default), constructed as in [mean_test()] with the estimates of
#'   \eqn{\eta_k^T\Sigma_k\eta_k}{eta_k' Sigma_k eta_k},
#'   \eqn{\eta_k = \sum_l W_{kl}\mu_l}{eta_k = sum_l W_kl mu_l}, in the variance
#'   \eqn{v_0 + 4\sum_k \eta_k^T\Sigma_k\eta_k/n_k}{v0 + 4 sum_k eta_k' Sigma_k
#'   eta_k / n_k}.
#' @return An object of class `"htest"` like that of [mean_test()] (with
#'   `sets`, a table of class `"tavo_sets"`, see [tavo_sets]):
#'   * `statistic`: T;
#'   * `parameter`: the degrees of freedom f of the chi-squared calibration
#'     when it gave the p-value (absent otherwise);
#'   * `p.value`, and `p.values` of both calibrations (`NA` for `"chisq3"`
#'     where it does not apply);
#'   * `estimate`: the trace estimates the test used (`Sigma1` is the
#'     covariance matrix of `groups[[1]]`, and so on);
#'   * `null.value`, `alternative` (`"greater"`), `method`, `data.name`;
#'   * `z`: T over its estimated null standard deviation;
#'   * `calibration`: the calibration that gave `p.value`, which names the
#'     reason when the normal one was used instead of `"chisq3"`;
#'   * `null.moments`: the estimated null variance and third cumulant, and the
#'     triangle term, the part of the third cumulant that the products of
#'     three groups give;
#'   * `W`: the K x K weight matrix;
#'   * `conf.int`: the confidence interval of the effect, with its
#'     `conf.level`;
#'   * `effect`: the estimate of the effect (T) and the effect size, the
#'     effect over \eqn{\sum_k W_{kk}/2}{sum_k W_kk / 2} times the mean
#'     \eqn{tr(\Sigma_k)}{tr(Sigma_k)} of the groups involved, which for two
#'     groups is that of [mean_test()] and in general twice the (weighted)
#'     variance of the group means over the mean variance of a feature;
#'   * `features`: what [feature_contributions()] reads.
#' @references
#' Chen, S. X. and Qin, Y.-L. (2010). A two-sample test for high-dimensional
#' data with applications to gene-set testing. Annals of Statistics 38,
#' 808-835.
#'
#' Zhang, J.-T. (2005). Approximate and asymptotic distributions of
#' chi-squared-type mixtures with applications. Journal of the American
#' Statistical Association 100, 273-285.
#' @seealso [mean_test()] for one and two samples.
#' @examples
#' set.seed(1)
#' # Three groups of 25, 30 and 20 observations of 80 variables, in the usual
#' # layout (one row per observation) ...
#' obs <- list(matrix(rnorm(25 * 80), 25), matrix(rnorm(30 * 80, sd = 2), 30),
#'             matrix(rnorm(20 * 80), 20))
#' groups <- lapply(obs, t)          # ... transposed: columns are observations
#' ksample_mean_test(groups)         # H0: mu1 = mu2 = mu3 (true here)
#' groups[[3]] <- groups[[3]] + 0.4  # the third group moves
#' ksample_mean_test(groups)$p.value
#' ksample_mean_test(groups, G = c(1, -1, 0))$p.value   # H0: mu1 = mu2 still holds
#' @export
ksample_mean_test <- function(groups, G = NULL, weights = c("ssp", "projection"),
                              calibration = c("permutation", "chisq3", "normal"), B = 999,
                              group = NULL, BPPARAM = NULL, sets = NULL, conf.level = 0.95) {
  call <- sys.call()
  data.name <- if (is.null(group)) deparse1(substitute(groups)) else
    paste(deparse1(substitute(groups)), "by", deparse1(substitute(group)))
  weights <- check_choice(weights, c("ssp", "projection"), "weights", call)
  chosen <- !identical(calibration, eval(formals(ksample_mean_test)$calibration))
  calibration <- check_choice(calibration, c("permutation", "chisq3", "normal"),
                              "calibration", call)
  if (calibration == "permutation") check_replicates(B, "B", call)
  check_conf_level(conf.level, "conf.level", call)
  backend <- call_backend(BPPARAM, call)
  on.exit(close_backend(backend), add = TRUE)
  if (is.null(group)) {
    check_group_list(groups, "groups", call)
    data <- stats::setNames(groups, sprintf("groups[[%d]]", seq_along(groups)))
  } else {
    data <- list(groups = groups)
  }
  # With `group`, every level has the columns that chisq3 needs; with a list,
  # the groups that the hypotheses involve (below).
  samples <- test_samples(data, group, min_columns = 4L, calibration = calibration,
                          cubic_columns = if (!is.null(group) && calibration == "chisq3") 6L else 4L,
                          call = call)
  K <- length(samples$sizes)
  G <- check_hypothesis_matrix(G, K, "G", call)
  involved <- colSums(G != 0) > 0
  w <- ksample_weights(G, as.double(samples$sizes), weights)
  # Relabelling needs groups that the hypotheses make exchangeable: for other
  # hypotheses the default is the analytic calibration.
  if (!chosen && !w$contrasts) calibration <- "chisq3"
  if (is.null(group) && calibration == "chisq3") {
    for (k in which(involved)) {
      check_test_columns(groups[[k]], samples$labels[[k]], 4L, calibration, 6L, call)
    }
  }
  if (calibration == "permutation" && !w$contrasts) {
    stop_arg(paste0(
      "`calibration` = \"permutation\" needs hypotheses on differences of the means ",
      "(the rows of `G` summing to 0), under which the groups they involve are ",
      "exchangeable; use \"chisq3\" for these"), call)
  }
  target <- if (is.null(sets)) {
    whole_target(samples, backend, call,
                 pooled_over = if (calibration == "permutation") which(involved))
  } else {
    data_arg <- if (is.null(group)) "groups[[1]]" else "groups"
    collection_target(samples, sets, 1L, data_arg,
                      rownames(if (is.null(group)) groups[[1L]] else groups), !is.null(group),
                      call)
  }
  ksample_test_on(target, G, weights, w$W, w$contrasts, involved, calibration, B, data.name,
                  if (is.null(group)) "`groups`" else "the groups", call, conf.level)
}

# ksample_mean_test() on its target (targets.R), with the weights W and
# whether the hypotheses are contrasts as ksample_weights() gives them, and
# the groups that the hypotheses involve. `data_what` names the data for
# the message of a null variance that is not positive.
ksample_test_on <- function(target, G, weights, W, contrasts, involved, calibration, B,
                            data.name, data_what, call, conf.level = 0.95) {
  samples <- target$samples
  n <- as.double(samples$sizes)
  K <- length(n)
  # The third cumulant serves the chi-squared calibration alone; the whole
  # data report it with every calibration.
  cubic <- all(n[involved] >= 6) && (target$whole || calibration == "chisq3")
  tr <- target_traces(target, W, if (cubic) 2L else 0L)
  st <- ksample_mean_statistics(tr, n, W, contrasts, paste0("Sigma", seq_len(K)))
  target <- settle_flat(target, st$flat, st$what, data_what, st$v, call)
  own <- diag(W) != 0
  cross <- W != 0 & row(W) != col(W)
  pairs <- which(cross & own[row(W)] & row(W) < col(W), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  exponent <- spread(target, tr$exponent)
  # Relabelling the groups that the hypotheses involve.
  relabelled <- if (calibration == "permutation") {
    relabel_each(target, samples$sizes[involved], B, function(i, s, labels, count, progress) {
      mean_permutations(sample_subset(s, which(involved)), W[involved, involved, drop = FALSE],
                        B = count, progress = progress, exponent = exponent[[i]], call = call,
                        labels = labels)
    })
  }
  check_dependence(target, tr, pairs, exponent,
                   list(whole = "its p-value has no meaning here.", sets = ""), call,
                   relabelled = relabelled$permuted, relabelled_groups = which(involved))
  cal <- mean_calibrations(spread(target, st$z), spread(target, st$v), spread(target, st$k3),
                           calibration, relabelled$permuted)
  if (!target$whole) {
    statistic <- spread(target, st$statistic)
    ok <- target$ok
    statistic[ok] <- ldexp(statistic[ok], 2 * exponent[ok])
    return(with_set_contributions(target = target, kind = "ksample", W = W, new_sets_result(
      target, statistic, spread(target, st$z), cal$p, cal$used, cal$source,
      method = sprintf(paste("High-dimensional test of G mu = 0 for %d groups, unequal",
                             "covariances (%s weights)"), K, weights),
      calibration = calibration, statistic.name = "T", data.name = data.name,
      design = relabelled$design, test = "ksample_mean_test",
      args = list(G = G, weights = weights, calibration = calibration,
                  B = if (is.null(relabelled$design)) B else relabelled$design$B))))
  }
  effects <- mean_effects(target, st, tr, W, 0, conf.level, "sum_kl W_kl mu_k'mu_l", "ksample")
  one <- set_calibration(cal)
  mean_htest(
    statistic = c(T = st$statistic), cal = one, z = st$z, permuted = relabelled$permuted[[1L]],
    estimate = set_estimates(st$estimates), E = tr$exponent,
    null.value = c("sum_kl W_kl mu_k'mu_l" = 0),
    method = sprintf(paste(
      "High-dimensional test of G mu = 0 for %d groups, unequal covariances",
      "(%s weights), %s"), K, weights, one$label),
    data.name = data.name,
    null.moments = c(variance = st$v, third.cumulant = st$k3, triangle = st$triangle),
    W = W, conf.int = effects$conf.int, effect = effects$effect, features = effects$features)
}

# The weight matrix W = G'(G D G')^-1 G of the k-sample statistic, with
# D = N^-1 ("ssp") or the identity ("projection"), and whether the rows of G
# are contrasts (G 1 = 0). W depends on G only through its row space: with
# U an orthonormal basis of the columns of D^(1/2) G', W = D^(-1/2) U U'
# D^(-1/2), which needs no inverse however ill-conditioned G is. When the
# row space is every contrast (H0: all means equal) W is written in closed
# form, N - n n'/sum(n) or I - 1 1'/K, the same doubles for every such G.
ksample_weights <- function(G, n, weights) {
  K <- length(n)
  contrasts <- all(abs(rowSums(G)) <= 1e-12 * rowSums(abs(G)))
  if (contrasts && nrow(G) == K - 1L) {
    W <- if (weights == "ssp") diag(n, K) - tcrossprod(n) / sum(n) else diag(K) - 1 / K
  } else {
    # Groups outside the hypotheses (zero columns) keep exact zeros.
    on <- colSums(G != 0) > 0
    root <- if (weights == "ssp") sqrt(n[on]) else rep(1, sum(on))
    B <- svd(t(G[, on, drop = FALSE]) / root, nu = nrow(G), nv = 0L)$u * root
    W <- matrix(0, K, K)
    W[on, on] <- tcrossprod(B)
  }
  list(W = W, contrasts = contrasts)
}
