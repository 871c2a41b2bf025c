# Tests of covariance matrices in high dimension: identity and sphericity of
# one sample, equality of two. Each reads its traces from one registered
# routine. The dependence warning of the two-sample tests lives here too: it
# judges the covariance-equality statistic.

#' High-dimensional test that a covariance matrix is the identity
#'
#' `cov_identity_test()` tests \eqn{H_0: \Sigma = I} against
#' \eqn{\Sigma \ne I}{Sigma != I} from one sample, when the number of variables d may
#' exceed the number of observations n, with the statistic of Chen, Zhang
#' and Zhong (2010)
#' \deqn{U_n = \hat t_2/d - 2\hat t_1/d + 1,}{U_n = t2/d - 2 t1/d + 1,}
#' an unbiased estimate of \eqn{tr((\Sigma - I)^2)/d}, where
#' \eqn{\hat t_1}{t1} = [A1_i()] and \eqn{\hat t_2}{t2} = [A3_i()] are the
#' unbiased estimates of \eqn{tr(\Sigma)} and \eqn{tr(\Sigma^2)}, valid
#' whatever the mean. Large values reject.
#'
#' @section Calibrations:
#' * `"chisq"` (the default): under \eqn{H_0} and for fixed d,
#'   \eqn{nU_n/2} tends to \eqn{(\chi^2_\nu - \nu)/d} with
#'   \eqn{\nu = d(d+1)/2} (Nagao's statistic); the p-value is
#'   \eqn{P(\chi^2_\nu \ge \nu + d\sqrt{n(n-1)}\,U_n/2)}{P(chisq_nu >= nu +
#'   d sqrt(n(n-1)) U_n / 2)}, which matches the exact second-order
#'   variance of \eqn{nU_n/2} for Gaussian data and tends to the normal
#'   calibration as d grows.
#' * `"normal"`: \eqn{1 - \Phi(nU_n/2)}, the calibration of Chen, Zhang and
#'   Zhong.
#' * `"simulated"`: the Gaussian null law of the statistic, simulated. The
#'   statistic depends on the data only through the Gram matrix of the
#'   centred columns, whose law for Gaussian data under \eqn{H_0} is a
#'   Wishart law that depends on n and d alone: B of them are drawn
#'   (Bartlett's decomposition, or d x n Gaussian data when d < n, from R's
#'   random stream, so `set.seed()` reproduces the p-value), and the p-value
#'   is \eqn{(1 + \#\{S^* \ge S\})/(B + 1)}{(1 + #{S* >= S}) / (B + 1)}.
#'   Exact for Gaussian data at any n, which the chi-squared calibration is
#'   not at small n; each draw costs about \eqn{n^2 \min(n, d)/2}{n^2 min(n,
#'   d) / 2} multiply-adds (1000 draws at n = 50-100 about one second), and
#'   fewer draws are made where B would cost much (large n, where the
#'   chi-squared calibration is accurate for Gaussian data anyway).
#'
#' Measured sizes at a nominal 0.05 (0.01), Gaussian and skewed data,
#' n = 20 and 100, d = 50 and 300 (`bench/hypothesis-sizes.R`, 2000
#' replicates per setting): `"chisq"` 0.053-0.080 (0.010-0.026), `"normal"`
#' 0.056-0.085 (0.011-0.032); at n = 100 both stay within 0.053-0.060.
#' With `"simulated"` (`bench/calibration-sizes.R`, 1000 replicates per
#' setting, \eqn{\Sigma = I}, n = 20 and 50, d = 50 and 300): Gaussian data
#' 0.040-0.054 (0.007-0.013) for the identity test and 0.041-0.060
#' (0.006-0.014) for the sphericity test, against 0.049-0.063 (0.009-0.020)
#' and 0.048-0.062 (0.009-0.019) for `"chisq"` in the same runs; skewed
#' (centred gamma) data 0.042-0.065 (0.008-0.019) and 0.041-0.063
#' (0.008-0.015).
#'
#' @section Limitations:
#' * At small n the statistic's variance exceeds its second-order value
#'   (by about 10% at n = 20), so both calibrations are somewhat liberal
#'   there, even for Gaussian data.
#' * Heavy tails make them liberal too: the variance grows with the
#'   kurtosis of the data, which no calibration estimates, `"simulated"`
#'   included, since it simulates Gaussian data (t5 data at n = d = 50:
#'   0.089 at a nominal 0.05 for `"chisq"` and 0.087 for `"simulated"`;
#'   0.082 and 0.075 for the sphericity test). An estimate of the kurtosis term from the Gram matrix
#'   proved too noisy to correct for it.
#' * The statistic is not scale-invariant (the null hypothesis fixes the
#'   scale): data far from the scale of \eqn{\Sigma = I} give
#'   \eqn{U_n} about 1 (entries around 1e-30) or beyond the range of
#'   doubles (entries around 1e80 and beyond: \eqn{U_n} and z are then Inf,
#'   with a `note` in the result), and the test rejects, as it should. Its
#'   traces are computed at unit scale all the same, so they never overflow
#'   on the way; estimates beyond the range of doubles are reported as Inf
#'   or 0 with a `note`.
#' * The test is one-sided, as published.
#'
#' @param X The data, with **one column per observation** and one row per
#'   variable (d rows, n columns), finite, with at least 4 columns: a numeric
#'   or logical matrix, a sparse `Matrix` object (e.g. a `dgCMatrix`) or a
#'   Bioconductor `DelayedMatrix` (e.g. an `HDF5Matrix`). Data with one row
#'   per observation must be transposed first, e.g. `t(as.matrix(df))`.
#' @param calibration `"chisq"` (the default), `"normal"` or `"simulated"`;
#'   see Calibrations.
#' @param B The number of simulated null statistics for `"simulated"` (999
#'   by default; fewer where they would cost much, see Calibrations).
#' @param BPPARAM For data not held in a base matrix, read block by block:
#'   `NULL` (the default) reads the blocks in this process, a BiocParallel
#'   backend in its workers; see [mean_test()].
#' @param sets `NULL` (the default), or a collection of sets of rows to test
#'   one by one: a list of vectors of row indices or of row names of `X`
#'   (named by the sets). The result is then a table with a row per set;
#'   `set_test(result, "name")` gives the htest of one set, the same as the
#'   test on that set's rows, `cov_identity_test(X[S, ])`. See [tavo_sets].
#' @return An object of class `"htest"` (with `sets`, a table of class
#'   `"tavo_sets"`, see [tavo_sets]) with `statistic` (U_n), `parameter`
#'   (the chi-squared degrees of freedom with `"chisq"`, the draws with
#'   `"simulated"`), `p.value`, `estimate` (the estimates of
#'   \eqn{tr(\Sigma)} and \eqn{tr(\Sigma^2)}), `null.value`, `alternative`
#'   (`"greater"`), `method`, `data.name`, and `z` (\eqn{nU_n/2}, the
#'   statistic over its leading null standard deviation), `p.values` (the
#'   p-value of each calibration), `calibration` (the one that gave
#'   `p.value`), with `"simulated"` the list `simulated` (the simulated
#'   null `statistics`, `B` used and `requested`), and `note` when needed
#'   (see Limitations).
#' @references
#' Chen, S. X., Zhang, L.-X. and Zhong, P.-S. (2010). Tests for
#' high-dimensional covariance matrices. Journal of the American
#' Statistical Association 105, 810-819.
#'
#' Nagao, H. (1973). On some test criteria for covariance matrix. Annals of
#' Statistics 1, 700-709.
#' @seealso [cov_sphericity_test()] for \eqn{\Sigma = \sigma^2 I}.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(40 * 80), nrow = 40)  # 40 observations of 80 variables
#' X <- t(obs)                              # columns are observations
#' cov_identity_test(X)                     # Sigma = I: not rejected
#' cov_identity_test(1.2 * X)               # Sigma = 1.44 I: rejected
#' @export
cov_identity_test <- function(X, calibration = c("chisq", "normal", "simulated"), B = 999,
                              BPPARAM = NULL, sets = NULL) {
  one_sample_covariance_test(X, calibration, B, "identity", deparse1(substitute(X)), BPPARAM,
                             sys.call(), sets)
}

#' High-dimensional test that a covariance matrix is spherical
#'
#' `cov_sphericity_test()` tests \eqn{H_0: \Sigma = \sigma^2 I} for some
#' \eqn{\sigma^2 > 0} from one sample, when the number of variables d may
#' exceed the number of observations n, with the statistic of Chen, Zhang
#' and Zhong (2010)
#' \deqn{V_n = \frac{\hat t_2/d}{(\hat t_1/d)^2} - 1,}{V_n = (t2/d) / (t1/d)^2 - 1,}
#' which estimates \eqn{d\,tr(\Sigma^2)/tr(\Sigma)^2 - 1 \ge 0}{d tr(Sigma^2)/tr(Sigma)^2 - 1 >= 0}, zero
#' exactly under \eqn{H_0}; \eqn{\hat t_1}{t1} = [A1_i()] and
#' \eqn{\hat t_2}{t2} = [A3_i()] are the unbiased estimates of
#' \eqn{tr(\Sigma)} and \eqn{tr(\Sigma^2)}, valid whatever the mean. The
#' test does not change when the data are scaled. Large values reject.
#'
#' @section Calibrations:
#' * `"chisq"` (the default): John's statistic with
#'   \eqn{\nu = d(d+1)/2 - 1} degrees of freedom; the p-value is
#'   \eqn{P(\chi^2_\nu \ge \nu + d\sqrt{n(n-1)}\,V_n/2)}{P(chisq_nu >= nu +
#'   d sqrt(n(n-1)) V_n / 2)}, which tends to the normal calibration as d
#'   grows.
#' * `"normal"`: \eqn{1 - \Phi(nV_n/2)}, the calibration of Chen, Zhang and
#'   Zhong.
#'
#' Measured sizes at a nominal 0.05 (0.01), Gaussian and skewed data,
#' n = 20 and 100, d = 50 and 300 (`bench/hypothesis-sizes.R`, 2000
#' replicates per setting): `"chisq"` 0.049-0.076 (0.009-0.022), `"normal"`
#' 0.053-0.086 (0.011-0.028); at n = 100 both stay within 0.049-0.058.
#'
#' @section Units of the data:
#' The test does not depend on the units of the data: the samples are
#' brought to unit scale by exact powers of two before their traces are
#' computed, so \eqn{2^k X}{2^k X} gives the same p-values and z as X over
#' the whole range of doubles. Estimates beyond the range of doubles at the
#' data's scale are reported as Inf or 0, with a `note` in the result.
#'
#' @section Limitations:
#' The same as for [cov_identity_test()]: somewhat liberal at small n, and
#' liberal for heavy-tailed data, whose kurtosis the calibrations do not
#' estimate. The test is one-sided, as published.
#'
#' @param X The data, as for [cov_identity_test()], with at least 2 rows
#'   (with `sets`, a set of fewer rows has no result).
#' @inheritParams cov_identity_test
#' @param sets `NULL` (the default), or a collection of sets of rows to test
#'   one by one: a list of vectors of row indices or of row names of `X`
#'   (named by the sets). The result is then a table with a row per set;
#'   `set_test(result, "name")` gives the htest of one set, the same as the
#'   test on that set's rows, `cov_sphericity_test(X[S, ])`. See [tavo_sets].
#' @return An object of class `"htest"` like that of [cov_identity_test()],
#'   with `statistic` V_n and `z` \eqn{nV_n/2}.
#' @references
#' Chen, S. X., Zhang, L.-X. and Zhong, P.-S. (2010). Tests for
#' high-dimensional covariance matrices. Journal of the American
#' Statistical Association 105, 810-819.
#'
#' John, S. (1972). The distribution of a statistic used for testing
#' sphericity of normal distributions. Biometrika 59, 169-173.
#' @examples
#' set.seed(1)
#' obs <- matrix(rnorm(40 * 80, sd = 3), nrow = 40)  # 40 observations of 80 variables
#' X <- t(obs)                                      # columns are observations
#' cov_sphericity_test(X)                           # Sigma = 9 I: not rejected
#' cov_sphericity_test(X * (1:80 > 40) + X)         # two variance levels: rejected
#' @export
cov_sphericity_test <- function(X, calibration = c("chisq", "normal", "simulated"), B = 999,
                                BPPARAM = NULL, sets = NULL) {
  one_sample_covariance_test(X, calibration, B, "sphericity", deparse1(substitute(X)), BPPARAM,
                             sys.call(), sets)
}

# The identity and the sphericity test of X: U_n with Nagao's degrees of
# freedom, or V_n with John's.
one_sample_covariance_test <- function(X, calibration, B, shape, data.name, BPPARAM, call,
                                       sets = NULL) {
  identity <- shape == "identity"
  calibration <- check_choice(calibration, c("chisq", "normal", "simulated"), "calibration",
                              call)
  if (calibration == "simulated") check_replicates(B, "B", call)
  samples <- test_samples(list(X = X), call = call)
  if (!is.null(sets)) {
    return(covariance_sets_test(samples, sets, calibration, B, shape, data.name, call,
                                row_names = rownames(X)))
  }
  if (!identity) check_min_rows(X, 2L, "X", call)
  n <- as.double(samples$sizes)
  d <- as.double(samples$d)
  tr <- test_traces(samples, matrix(1), 0L, BPPARAM, call)
  E <- tr$exponent
  if (identity) {
    # U at the data's scale from the traces at scale 2^-E: the terms are
    # 2^(4E) tr2/d, 2^(2E) 2 tr1/d and 1; the largest scale is factored out
    # so that the others underflow rather than the difference overflow. Far
    # from unit scale U is about 2^(4E) tr2/d (E > 0) or 1 (E < 0): Sigma is
    # far from I and the test rejects.
    S <- c(U = if (E == 0) {
      tr$tr2 / d - 2 * tr$tr1 / d + 1
    } else if (E > 0) {
      ldexp(tr$tr2 / d - ldexp(2 * tr$tr1 / d, -2 * E) + ldexp(1, -4 * E), 4 * E)
    } else {
      ldexp(ldexp(tr$tr2 / d, 2 * E) - 2 * tr$tr1 / d, 2 * E) + 1
    })
    df <- d * (d + 1) / 2
  } else {
    check_positive_variance(tr$tr1, "tr(Sigma)", "`X`", call)
    S <- c(V = (tr$tr2 / d) / (tr$tr1 / d)^2 - 1)
    df <- d * (d + 1) / 2 - 1
  }
  # Under H0: the normal calibration of nS/2, and the chi-squared one with
  # sqrt(n(n - 1)) scaling.
  z <- n * S[[1L]] / 2
  p.values <- c(chisq = chisq_upper(df, d * sqrt(n * (n - 1)) * S[[1L]] / 2),
                normal = normal_upper(z))
  simulated <- NULL
  if (calibration == "simulated") {
    plan <- simulation_plan(n, d, B)
    simulated <- covariance_simulations(n, d, plan$B, shape, progress = interactive())
    p.values <- c(simulated = (1 + sum(simulated >= S[[1L]])) / (plan$B + 1), p.values)
  }
  parameter <- switch(calibration, chisq = c(df = df), simulated = c(draws = length(simulated)))
  label <- switch(calibration,
    chisq = "chi-squared calibration", normal = "normal calibration",
    simulated = sprintf("Gaussian null simulated (%d draws%s)", plan$B,
                        if (plan$B < plan$requested) {
                          sprintf(" of the %d asked for, by the cost of this shape", plan$requested)
                        } else ""))
  estimate <- at_data_scale(c("tr(Sigma)" = tr$tr1, "tr(Sigma^2)" = tr$tr2), c(2, 4), E)
  new_htest(
    statistic = S, parameter = parameter, p.value = p.values[[calibration]],
    estimate = drop_note(estimate),
    null.value = if (identity) c("tr((Sigma - I)^2) / d" = 0) else
      c("d tr(Sigma^2) / tr(Sigma)^2 - 1" = 0),
    method = paste0(
      if (identity) "High-dimensional test of Sigma = I" else
        "High-dimensional test of sphericity, Sigma = sigma^2 I",
      " (Chen-Zhang-Zhong statistic), ", label),
    data.name = data.name, z = z, p.values = p.values, calibration = calibration,
    simulated = if (!is.null(simulated)) list(statistics = simulated, B = plan$B,
                                              requested = plan$requested),
    note = c(if (identity && is.infinite(S[[1L]])) paste(
      "U is beyond the range of doubles: the data's scale is far from that of",
      "Sigma = I, and the test rejects"), scale_notes(estimate)))
}

# Below this effective dimension the normal calibration of the covariance
# equality test is unreliable.
low_effective_dimension <- 20

#' High-dimensional test that two covariance matrices are equal
#'
#' `cov_equality_test()` tests \eqn{H_0: \Sigma_1 = \Sigma_2} from two
#' independent samples, when the number of variables d may exceed the
#' numbers of observations, with the statistic of Li and Chen (2012)
#' \deqn{T = \hat A + \hat B - 2\hat C,}{T = A + B - 2C,}
#' an unbiased estimate of \eqn{tr((\Sigma_1 - \Sigma_2)^2)}, where
#' \eqn{\hat A}{A} and \eqn{\hat B}{B} are [A3_i()] of each sample
#' (estimating \eqn{tr(\Sigma_1^2)} and \eqn{tr(\Sigma_2^2)}) and
#' \eqn{\hat C}{C} is [A2_ir()] (estimating \eqn{tr(\Sigma_1\Sigma_2)}),
#' all valid whatever the means. Large values reject.
#'
#' @section Calibrations:
#' * `"permutation"` (the default): the p-value is
#'   \eqn{(1 + \#\{T^* \ge T\})/(B + 1)}{(1 + #{T* >= T}) / (B + 1)} over B
#'   random relabellings of the pooled columns into groups of n1 and n2
#'   (each sample first centred by its own mean), which is exact when the
#'   two samples are exchangeable under \eqn{H_0} (the same law) and holds
#'   whatever the spectrum of \eqn{\Sigma}. All B statistics come from one
#'   Gram matrix of the pooled columns: after it, about \eqn{4B/d}
#'   `crossprod()` of one sample for d = n. The relabellings are drawn from
#'   R's random stream, so `set.seed()` reproduces the p-value. Resamples
#'   within a relative 1e-9 of T count as ties (as large), so that the
#'   p-value does not depend on the last bits of the BLAS. When B relabellings
#'   would cost much (more than about 15 s under R's reference BLAS, e.g. for
#'   5000 columns per sample), fewer are drawn (499, 199 or 99), by the
#'   shapes alone; the method and `resampling` say how many.
#' * `"normal"`: \eqn{1 - \Phi(T/\hat\sigma)}{1 - Phi(T / sigma)} with
#'   \eqn{\hat\sigma = 2(1/n_1 + 1/n_2)\,\hat t}{sigma = 2 (1/n1 + 1/n2) t}
#'   and the pooled \eqn{\hat t = (n_1\hat A + n_2\hat B)/(n_1 + n_2)}{t =
#'   (n1 A + n2 B) / (n1 + n2)}, unbiased for \eqn{tr(\Sigma^2)} under
#'   \eqn{H_0}. It needs many comparable directions of variation: with a
#'   few dominant directions the statistic is a weighted sum of few
#'   chi-squares, skewed, and the normal calibration is liberal (no
#'   variance correction fixes that). The result reports the estimated
#'   effective dimension \eqn{\hat t_2^3/\hat t_3^2}{t2^3 / t3^2}
#'   (\eqn{\hat t_2}{t2}, \eqn{\hat t_3}{t3} the estimates of
#'   \eqn{tr(\Sigma^2)} and \eqn{tr(\Sigma^3)} pooled over the samples with
#'   at least 6 observations; `NA` when the pooled \eqn{tr(\Sigma^3)}
#'   estimate is not positive, which happens when the effective dimension
#'   is large), and with this calibration warns when it is below 20.
#'
#' Measured sizes at a nominal 0.05 (0.01) (`bench/calibration-sizes.R`,
#' 2000 replicates per setting), eigenvalues \eqn{1/k}, Gaussian, skewed
#' (centred gamma) and heavy-tailed (t5) data, n = 20 and 50 per sample,
#' d = 50, 300 and 1000, sample means +1 and -1: `"permutation"`
#' 0.049-0.065 (0.009-0.021), `"normal"` 0.068-0.177 (0.027-0.114); with
#' unequal sizes 40/20 and with samples of two laws (Gaussian or gamma
#' against t5), `"permutation"` 0.051-0.073 (0.009-0.020). The largest
#' rates of `"permutation"` come from skewed data at n = 20 and from samples
#' of different laws, where relabelling is not exact.
#'
#' @section Units of the data:
#' The test does not depend on the units of the data: the samples are
#' brought to unit scale by exact powers of two before their traces are
#' computed, so \eqn{2^k X}{2^k X} gives the same p-values and z as X over
#' the whole range of doubles. Estimates beyond the range of doubles at the
#' data's scale are reported as Inf or 0, with a `note` in the result.
#'
#' @section Limitations:
#' * Relabelling is exact when the samples have the same law; with equal
#'   covariance matrices but other differences of law (a skewed and a
#'   heavy-tailed sample, say) it is approximate, and so is every
#'   calibration at small n.
#' * The normal calibration is liberal at low effective dimension and with
#'   heavy tails (above).
#' * The two samples must be independent. Samples from the same
#'   individuals (paired or repeated measurements) make the estimate of
#'   \eqn{tr(\Sigma_1\Sigma_2)} far too large and the statistic strongly
#'   negative: the function then warns that the samples do not look
#'   independent. With the permutation calibration and at least 999
#'   relabellings that is T below 0 and below every relabelled value (a
#'   chance of at most 1 in 1000 for independent samples); otherwise T must
#'   also lie more than 4 standard errors below 0, both with the pooled
#'   scale and with a standard error that does not assume equal covariance
#'   matrices (with the normal calibration 199 relabellings are then drawn
#'   for the check, with R's random stream put back afterwards). The p-value
#'   is still returned but has no meaning.
#' * The test is one-sided, as published.
#'
#' @param X,Y The two samples, with **one column per observation** and one
#'   row per variable, on the same d variables (equal row counts), finite,
#'   with at least 4 columns each: numeric or logical matrices, sparse
#'   `Matrix` objects or `DelayedMatrix` objects. Data with one row per
#'   observation must be transposed first, e.g.
#'   `cov_equality_test(t(obs1), t(obs2))`. With `group`, `X` holds both
#'   samples and `Y` is `NULL`.
#' @param calibration `"permutation"` (the default) or `"normal"`; see
#'   Calibrations.
#' @param B The number of relabellings for `"permutation"` (999 by default;
#'   fewer are drawn where they would cost much, see Calibrations).
#' @param group `NULL`, or one value per column of `X` with two levels: the
#'   two samples, in the order of the levels; see [mean_test()].
#' @param BPPARAM For data not held in base matrices, read block by block;
#'   see [mean_test()].
#' @param sets `NULL` (the default), or a collection of sets of rows to test
#'   one by one: a list of vectors of row indices or of row names of `X`
#'   (named by the sets). The result is then a table with a row per set;
#'   `set_test(result, "name")` gives the htest of one set, the same as the
#'   test on that set's rows, `cov_equality_test(X[S, ], Y[S, ])`, with the
#'   relabellings that all sets share. See [tavo_sets].
#' @return An object of class `"htest"` (with `sets`, a table of class
#'   `"tavo_sets"`, see [tavo_sets]) with `statistic` (T), `parameter`
#'   (the relabellings used, with `"permutation"`), `p.value`, `estimate`
#'   (the estimates of \eqn{tr(\Sigma_1^2)}, \eqn{tr(\Sigma_2^2)},
#'   \eqn{tr(\Sigma_1\Sigma_2)}, \eqn{tr(\Sigma_1^3)} and
#'   \eqn{tr(\Sigma_2^3)}), `null.value`, `alternative` (`"greater"`),
#'   `method`, `data.name`, and `z` (\eqn{T/\hat\sigma}{T / sigma}),
#'   `p.values` (of both calibrations when relabelled), `calibration`,
#'   `effective.dimension` (pooled), and with `"permutation"` `resampling`: a
#'   list with the null distribution `statistics` (the B relabelled values
#'   of T), the `observed` T computed by the same code, the `route` of the
#'   computation, `B` used and `requested`; `hist(res$resampling$statistics)`
#'   shows it.
#' @references
#' Li, J. and Chen, S. X. (2012). Two sample tests for high-dimensional
#' covariance matrices. Annals of Statistics 40, 908-940.
#' @seealso [cov_identity_test()], [mean_test()].
#' @examples
#' set.seed(1)
#' obs1 <- matrix(rnorm(40 * 60), nrow = 40)  # 40 observations of 60 variables
#' obs2 <- matrix(rnorm(30 * 60), nrow = 30)  # 30 observations, same variables
#' cov_equality_test(t(obs1), t(obs2))       # columns are observations
#' cov_equality_test(t(obs1), 1.5 * t(obs2)) # Sigma2 = 2.25 Sigma1: rejected
#' # One matrix and a grouping of its columns:
#' both <- cbind(t(obs1), t(obs2))
#' cov_equality_test(both, group = rep(c("a", "b"), c(40, 30)), B = 199)$p.value
#' @export
cov_equality_test <- function(X, Y = NULL, calibration = c("permutation", "normal"), B = 999,
                              group = NULL, BPPARAM = NULL, sets = NULL) {
  call <- sys.call()
  data.name <- if (is.null(group)) data_names(substitute(X), substitute(Y)) else
    paste(deparse1(substitute(X)), "by", deparse1(substitute(group)))
  calibration <- check_choice(calibration, c("permutation", "normal"), "calibration", call)
  if (calibration == "permutation") check_replicates(B, "B", call)
  if (is.null(group) == is.null(Y)) {
    stop_arg(paste0(
      "give the second sample as `Y`, or `group` to split the columns of `X` ",
      "into the two samples, not ", if (is.null(Y)) "neither" else "both"), call)
  }
  samples <- test_samples(if (is.null(Y)) list(X = X) else list(X = X, Y = Y), group,
                          levels = c(2, 2), call = call)
  if (!is.null(sets)) {
    return(equality_sets_test(samples, sets, calibration, B, data.name, call,
                              grouped = !is.null(group), row_names = rownames(X)))
  }
  n1 <- as.double(samples$sizes[[1L]])
  n2 <- as.double(samples$sizes[[2L]])
  pair <- sprintf("`%s` and `%s`", samples$labels[[1L]], samples$labels[[2L]])
  tr <- test_traces(samples, matrix(1, 2L, 2L), 1L, BPPARAM, call)
  E <- tr$exponent
  A <- tr$tr2[[1L]]
  B_ <- tr$tr2[[2L]]
  C <- tr$tr11[1L, 2L]
  check_positive_variance(A + B_, "tr(Sigma1^2) + tr(Sigma2^2)", pair, call)
  T <- A + B_ - 2 * C
  z <- equality_z(A, B_, C, n1, n2)
  # The effective dimension tr(Sigma^2)^3 / tr(Sigma^3)^2, pooled, from the
  # ratio tr(Sigma^3) / tr(Sigma^2)^(3/2).
  cubic <- tr$tr3
  weights <- c(n1, n2)[is.finite(cubic)]
  pooled3 <- if (length(weights)) sum(weights * cubic[is.finite(cubic)]) / sum(weights) else NA
  pooled2 <- if (length(weights)) sum(weights * c(A, B_)[is.finite(cubic)]) / sum(weights) else NA
  effective <- if (!is.na(pooled3) && pooled3 > 0 && pooled2 > 0) {
    1 / (pooled3 / (pooled2 * sqrt(pooled2)))^2
  } else {
    NA_real_
  }
  normal <- normal_upper(z)
  permuted <- if (calibration == "permutation") {
    equality_permutations(samples, B = B, progress = interactive(), BPPARAM = BPPARAM,
                          exponent = E, call = call)
  }
  reference <- if (is.null(permuted)) {
    dependence_reference(samples, 1L, 2L, E, BPPARAM, call)
  } else {
    function() permuted
  }
  dependent <- warn_if_dependent(A, B_, C, n1, n2, "its p-value has no meaning here.", call,
                                 samples = pair, reference = reference,
                                 screen = length(permuted$resampled) < dependence_calibrated)
  if (calibration == "normal" && !dependent && !is.na(effective) &&
      effective < low_effective_dimension) {
    warning(simpleWarning(sprintf(paste0(
      "the estimated effective dimension tr(Sigma^2)^3 / tr(Sigma^3)^2 of %s ",
      "(pooled) is %.3g, below %d: a few directions dominate the ",
      "covariance matrices, and then the normal calibration of this test is ",
      "unreliable (liberal: sizes of 0.08 to 0.14 at a nominal 0.05 were measured with ",
      "eigenvalues 1/k); the default calibration = \"permutation\" holds there"),
      pair, effective, low_effective_dimension), call))
  }
  statistic <- at_data_scale(c(T = T), 4, E)
  estimate <- at_data_scale(
    c("tr(Sigma1^2)" = A, "tr(Sigma2^2)" = B_, "tr(Sigma1 Sigma2)" = C,
      "tr(Sigma1^3)" = tr$tr3[[1L]], "tr(Sigma2^3)" = tr$tr3[[2L]]), c(4, 4, 4, 6, 6), E)
  if (is.null(permuted)) {
    p.values <- c(normal = normal)
    label <- "normal calibration"
  } else {
    p.values <- c(permutation = resampling_p_value(permuted$statistic, permuted$resampled,
                                                   permuted$scale),
                  normal = normal)
    label <- resampling_label(permuted)
  }
  new_htest(
    statistic = drop_note(statistic),
    parameter = if (!is.null(permuted)) c(resamples = permuted$B), p.value = p.values[[1L]],
    estimate = drop_note(estimate),
    null.value = c("tr((Sigma1 - Sigma2)^2)" = 0),
    method = paste("High-dimensional test of Sigma1 = Sigma2 (Li-Chen statistic,",
                   "pooled scale),", label),
    data.name = data.name, z = z, p.values = p.values, calibration = calibration,
    effective.dimension = effective,
    resampling = if (!is.null(permuted)) resampling_summary(permuted, 4, E),
    note = scale_notes(statistic, estimate))
}

# The warning about two samples that look dependent: tr(Sigma1 Sigma2)-hat
# exceeds the mean of tr(Sigma1^2)-hat and tr(Sigma2^2)-hat, i.e. the
# covariance-equality statistic T = A + B - 2C is negative, by more than its
# sampling noise explains. Independent samples cannot do this beyond noise
# (Cauchy-Schwarz); samples from the same individuals do it routinely.
#
# The noise is judged against the permutation distribution of T: the
# relabellings of the pooled columns make samples that are independent and
# exchangeable, so for independent samples of equal covariance matrices T
# falls below every one of B relabelled values with probability 1/(B + 1)
# whatever the law and its spectrum (and less often when the covariance
# matrices differ, since T then grows), while paired columns put T below
# them all: relabelling splits the pairs. Normal standard errors alone are
# not calibrated: with heavy tails and a few dominant directions they put
# independent samples 4 to 12 standard errors below 0. They serve as a
# cheap first screen: T must first lie `dependence_z` standard errors below
# 0 by the pooled scale of the equality test and by the leading standard
# error sqrt(4A^2/n1^2 + 4B^2/n2^2 + 8C^2/(n1 n2)); only then is
# `reference()` called, which returns the permutation distribution
# (equality_permutations()). A test that has the permutation distribution
# at hand with at least `dependence_calibrated` values (`screen = FALSE`)
# needs no screen: T below all of them has chance at most 1/1000 for
# independent samples, while the screen would hide pairing wherever a few
# directions dominate (paired data along eigenvalues 1/k lie only 1 to 3
# standard errors below 0, yet below every relabelled value). Tests over
# feature sets keep the screen: a chance of 1/1000 per set adds up over
# hundreds of sets. `samples` names the two samples.
dependence_z <- -4
dependence_calibrated <- 999L
warn_if_dependent <- function(A, B, C, n1, n2, advice, call, samples, reference, screen = TRUE) {
  first <- dependence_screen(A, B, C, n1, n2, screen)
  if (!first$pass) return(invisible(FALSE))
  z_pooled <- first$z_pooled
  z_free <- first$z_free
  ref <- reference()
  if (!(ref$statistic < min(ref$resampled, na.rm = TRUE))) return(invisible(FALSE))
  warning(simpleWarning(sprintf(paste0(
    "%s do not look like independent samples: the estimate of ",
    "tr(Sigma1 Sigma2) (%s) exceeds sqrt(tr(Sigma1^2) tr(Sigma2^2)) (%s) by ",
    "far more than sampling noise explains (the covariance-equality ",
    "statistic lies %.1f standard errors below 0, and below all %d values of ",
    "its permutation distribution). Samples from the same individuals ",
    "(paired or repeated measurements) do this. The test assumes independent ",
    "samples and does not apply; %s"), samples,
    format(signif(C, 4)), format(signif(sqrt(A * B), 4)), -max(z_pooled, z_free),
    length(ref$resampled), advice),
    call))
  invisible(TRUE)
}

# The two standard errors by which T lies below 0, and whether they pass the
# first conditions of warn_if_dependent() (both below 0, and below
# `dependence_z` where `screen`), over vectors of traces.
dependence_screen <- function(A, B, C, n1, n2, screen = TRUE) {
  z_pooled <- equality_z(A, B, C, n1, n2)
  z_free <- (A + B - 2 * C) / sqrt(4 * A^2 / n1^2 + 4 * B^2 / n2^2 + 8 * C^2 / (n1 * n2))
  pass <- is.finite(z_pooled) & is.finite(z_free) & z_pooled < 0 & z_free < 0
  if (screen) pass <- pass & z_pooled < dependence_z & z_free < dependence_z
  list(z_pooled = z_pooled, z_free = z_free, pass = pass)
}

# The permutation distribution of the equality statistic of samples k and l
# of a test (test_samples()), for the dependence warning of a test that has
# not computed it: `dependence_resamples` relabellings, drawn from R's stream
# with its state restored afterwards, so that the check leaves the stream
# where it was and gives the same answer for the same seed.
dependence_resamples <- 199L
dependence_reference <- function(samples, k, l, exponent, BPPARAM, call) {
  function() {
    with_preserved_seed(equality_permutations(
      sample_subset(samples, c(k, l)), B = dependence_resamples, progress = FALSE,
      BPPARAM = BPPARAM, exponent = exponent, call = call))
  }
}

# Evaluates `expr` and puts R's random stream back where it stood.
with_preserved_seed <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env) else
    rm(".Random.seed", envir = env))
  expr
}

# The z of the covariance-equality statistic T = A + B - 2C with the pooled
# scale 2 (1/n1 + 1/n2) (n1 A + n2 B) / (n1 + n2).
equality_z <- function(A, B, C, n1, n2) {
  pooled <- (n1 * A + n2 * B) / (n1 + n2)
  (A + B - 2 * C) / (2 * (1 / n1 + 1 / n2) * pooled)
}
