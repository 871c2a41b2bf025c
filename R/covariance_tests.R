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
#'   is \eqn{(1 + \#\{S^* \ge S\})/(B + 1)}{(1 + #{S* >= S}) / (B + 1)} (with
#'   the place of S between its neighbouring draws, and a chi-squared fit to
#'   the draws' tail where fewer than 10 reach S, as for the relabelling of
#'   [mean_test()]; `simulated$p.value.from` says which).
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
#'   or logical matrix, a sparse `Matrix` object (e.g. a `dgCMatrix`), a
#'   Bioconductor `DelayedMatrix` (e.g. an `HDF5Matrix`) or a
#'   `SummarizedExperiment` (features x samples, read through its assay
#'   `assay`). Data with one row per observation must be transposed first,
#'   e.g. `t(as.matrix(df))`.
#' @param calibration `"chisq"` (the default), `"normal"` or `"simulated"`;
#'   see Calibrations.
#' @param B The number of simulated null statistics for `"simulated"` (999
#'   by default; fewer where they would cost much, see Calibrations).
#' @param BPPARAM For data not held in a base matrix, read block by block:
#'   `NULL` (the default) reads the blocks in this process, a BiocParallel
#'   backend in its workers; see [mean_test()], whose Large samples section
#'   (the products of data not held in base matrices) applies here too.
#' @param sets `NULL` (the default), or a collection of sets of rows to test
#'   one by one: a list of vectors of feature IDs (row names of `X`) or row
#'   indices, named by the sets, or a data frame of two columns (set name,
#'   feature ID); IDs that the data do not have are dropped. The result is
#'   then a table with a row per set; `set_test(result, "name")` gives the
#'   htest of one set, the same as the test on that set's rows,
#'   `cov_identity_test(X[S, ])`. See [tavo_sets].
#' @param set_size,assay As for [mean_test()].
#' @param group Not used: the test is of one sample's covariance matrix, and
#'   a `group` is refused with a message. Test the columns of one group,
#'   `cov_identity_test(X[, group == "a"])`, or compare two groups with
#'   [cov_equality_test()].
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
                              BPPARAM = NULL, sets = NULL, set_size = c(1, Inf), assay = NULL,
                              group = NULL) {
  one_sample_covariance_test(X, calibration, B, "identity", substitute(X), BPPARAM, sys.call(),
                             sets, set_size, assay, group)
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
#'   one by one, as for [cov_identity_test()]. The result is then a table
#'   with a row per set; `set_test(result, "name")` gives the htest of one
#'   set, the same as the test on that set's rows,
#'   `cov_sphericity_test(X[S, ])`. See [tavo_sets].
#' @param group Not used: the test is of one sample's covariance matrix, and
#'   a `group` is refused with a message. Test the columns of one group,
#'   `cov_sphericity_test(X[, group == "a"])`, or compare two groups with
#'   [cov_equality_test()].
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
                                BPPARAM = NULL, sets = NULL, set_size = c(1, Inf), assay = NULL,
                                group = NULL) {
  one_sample_covariance_test(X, calibration, B, "sphericity", substitute(X), BPPARAM, sys.call(),
                             sets, set_size, assay, group)
}

# The identity and the sphericity test of X (given by the expression
# `expr`): U_n with Nagao's degrees of freedom, or V_n with John's. They take
# no grouping: they test the covariance matrix of one sample, and pooling
# groups' covariance matrices would test another hypothesis.
one_sample_covariance_test <- function(X, calibration, B, shape, expr, BPPARAM, call,
                                       sets, set_size, assay, group) {
  identity <- shape == "identity"
  if (!is.null(group)) {
    test <- if (identity) "cov_identity_test" else "cov_sphericity_test"
    stop_arg(sprintf(paste0(
      "`group` does not apply: %s() tests the covariance matrix of one sample; test the ",
      "columns of one group, %s(X[, group == \"a\"]), or compare the covariance matrices ",
      "of two groups with cov_equality_test(X, group = group)"), test, test), call)
  }
  input <- experiment_input(X, assay, NULL, expr, NULL, "X", call)
  X <- input$data
  data.name <- input$name
  calibration <- check_choice(calibration, c("chisq", "normal", "simulated"), "calibration",
                              call)
  if (calibration == "simulated") check_replicates(B, "B", call)
  backend <- call_backend(BPPARAM, call)
  on.exit(close_backend(backend), add = TRUE)
  samples <- test_samples(list(X = X), call = call)
  target <- if (is.null(sets)) {
    if (!identity) check_min_rows(X, 2L, "X", call)
    whole_target(samples, backend, call)
  } else {
    collection_target(samples, sets, if (identity) 1L else 2L, "X", rownames(X), FALSE, call,
                      needs = "1 row: the sphericity test needs at least 2", set_size = set_size)
  }
  covariance_test_on(target, calibration, B, shape, data.name, call)
}

# The identity or the sphericity test on its target (targets.R).
covariance_test_on <- function(target, calibration, B, shape, data.name, call) {
  identity <- shape == "identity"
  samples <- target$samples
  n <- as.double(samples$sizes)
  tr <- target_traces(target, matrix(1), 0L)
  d <- as.double(if (target$whole) samples$d else target$sizes[target$tested])
  st <- if (identity) identity_statistics(tr, n, d) else sphericity_statistics(tr, n, d)
  target <- settle_flat(target, st$flat, st$what, "`X`", tr$tr1[1L, ], call)
  ok <- target$ok
  p.values <- cbind(chisq = spread(target, chisq_upper(st$df, st$excess)),
                    normal = spread(target, normal_upper(st$z)))
  # The Gaussian null law of the statistic depends on n and d: one simulated
  # per distinct set size, in the order of the sets, with the stream's state
  # before each.
  simulated <- NULL
  if (calibration == "simulated") {
    statistic <- spread(target, st$statistic)
    sizes <- if (target$whole) samples$d else target$sizes
    simulated <- list(p = rep(NA_real_, target$S), source = rep(NA_character_, target$S),
                      seeds = list(), draws = list())
    for (size in unique(sizes[ok])) {
      simulated$seeds[[as.character(size)]] <- current_seed()
      plan <- simulation_plan(n, size, B)
      draws <- covariance_simulations(n, size, plan$B, shape, progress = target$whole &&
                                        interactive())
      at <- ok & sizes == size
      for (i in which(at)) {
        r <- resampling_p_value(statistic[[i]], draws, 0)
        simulated$p[[i]] <- r$p
        simulated$source[[i]] <- r$source
      }
      simulated$draws[[as.character(size)]] <- list(statistics = draws, B = plan$B,
                                                     requested = plan$requested)
    }
    p.values <- cbind(simulated = simulated$p, p.values)
  }
  p <- p.values[, calibration]
  name <- paste0(if (identity) "High-dimensional test of Sigma = I" else
    "High-dimensional test of sphericity, Sigma = sigma^2 I", " (Chen-Zhang-Zhong statistic)")
  if (!target$whole) {
    return(new_sets_result(
      target, spread(target, st$statistic), spread(target, st$z), p,
      rep(calibration, target$S),
      if (is.null(simulated)) rep(NA_character_, target$S) else simulated$source,
      method = name, calibration = calibration,
      statistic.name = if (identity) "U" else "V", data.name = data.name,
      design = if (!is.null(simulated) && any(ok)) {
        list(simulated = TRUE, B = min(vapply(simulated$draws, `[[`, 0L, "B")), requested = B)
      },
      test = if (identity) "cov_identity_test" else "cov_sphericity_test",
      args = list(calibration = calibration, B = B), seeds = simulated$seeds))
  }
  statistic <- stats::setNames(st$statistic, if (identity) "U" else "V")
  draws <- simulated$draws[[1L]]
  label <- switch(calibration,
    chisq = "chi-squared calibration", normal = "normal calibration",
    simulated = sprintf("Gaussian null simulated (%d draws%s%s)", draws$B,
                        if (draws$B < draws$requested) {
                          sprintf(" of the %d asked for, by the cost of this shape", draws$requested)
                        } else "",
                        if (simulated$source[[1L]] == "tail fit") {
                          ", p-value from a fit to their tail"
                        } else ""))
  estimate <- set_estimates(st$estimates)
  estimate <- at_data_scale(estimate$values, estimate$powers, tr$exponent)
  new_htest(
    statistic = statistic,
    parameter = switch(calibration, chisq = c(df = st$df), simulated = c(draws = draws$B)),
    p.value = p[[1L]], estimate = drop_note(estimate),
    null.value = if (identity) c("tr((Sigma - I)^2) / d" = 0) else
      c("d tr(Sigma^2) / tr(Sigma)^2 - 1" = 0),
    method = paste0(name, ", ", label), data.name = data.name, z = st$z,
    p.values = p.values[1L, ], calibration = calibration,
    simulated = if (!is.null(draws)) c(draws, list(p.value.from = simulated$source[[1L]])),
    note = c(if (identity && is.infinite(statistic)) paste(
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
#'   \eqn{(1 + \#\{T^* \ge T\})/(B + 1)}{(1 + #{T* >= T}) / (B + 1)} (with the
#'   place of T between its neighbouring relabelled values, and a chi-squared
#'   fit to their tail where fewer than 10 reach T, as for [mean_test()];
#'   `resampling$p.value.from` says which) over B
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
#'   individuals (paired or repeated measurements) draw a warning that the
#'   samples do not look independent, on either of two signs, in every test
#'   of two or more samples:
#'   - matched columns: for two samples of equal size, column i of the one
#'     and column i of the other (the same individual, in the same order)
#'     far more alike than random matchings of the columns make them: the
#'     sum of their centred inner products more than 5 standard deviations
#'     above 0, its distribution over the matchings being known exactly for
#'     independent samples whatever their laws and covariance matrices;
#'   - in any order: the estimate of \eqn{tr(\Sigma_1\Sigma_2)} far too
#'     large, so that T is below 0 and below every relabelled value (a chance
#'     of at most 1 in 1000 with 999 relabellings for independent samples).
#'     With fewer relabellings T must also lie more than 4 standard errors
#'     below 0, both with the pooled scale and with a standard error that
#'     does not assume equal covariance matrices (with the normal
#'     calibration 199 relabellings are then drawn for the check, with R's
#'     random stream put back afterwards).
#'
#'   Over the sets of a collection (`sets`), where a chance of 1 in 1000 per
#'   set adds up, the sets are judged together: the warning names the sets
#'   below all their relabelled values when they are at least 5 % of the
#'   sets tested and more than chance explains (binomial, at 0.001), and the
#'   sets of matched columns. The p-value is still returned but has no
#'   meaning. Measured: 20 of 20 simulated paired calls warned (10 with
#'   Y = X + noise, 10 of the same individuals measured twice with t5
#'   innovations; d = 50 and 300, eigenvalues 1/k), 17 of 20 with the
#'   columns shuffled, none of 60 null splits of 1 420 gene sets of the
#'   bladder arrays of [mean_test()] (`bench/real-data-calibration.R`).
#'   Pairing too weak to show draws none: renal carcinoma and adjacent
#'   normal tissue of 7 patients (GEOquery's GDS507), whose matched columns
#'   lie 1.9 standard deviations above 0.
#' * The test is one-sided, as published.
#'
#' @param X,Y The two samples, with **one column per observation** and one
#'   row per variable, on the same d variables (equal row counts), finite,
#'   with at least 4 columns each: numeric or logical matrices, sparse
#'   `Matrix` objects, `DelayedMatrix` objects or `SummarizedExperiment`
#'   objects (read through their assay `assay`). Data with one row per
#'   observation must be transposed first, e.g.
#'   `cov_equality_test(t(obs1), t(obs2))`. With `group`, `X` holds both
#'   samples and `Y` is `NULL`.
#' @param calibration `"permutation"` (the default) or `"normal"`; see
#'   Calibrations.
#' @param B The number of relabellings for `"permutation"` (999 by default;
#'   fewer are drawn where they would cost much, see Calibrations).
#' @param group `NULL`, or one value per column of `X` with two levels: the
#'   two samples, in the order of the levels, or the name of a column of the
#'   `colData` of a `SummarizedExperiment`; see [mean_test()].
#' @param BPPARAM For data not held in base matrices, read block by block;
#'   see [mean_test()], whose Large samples section (the products of such
#'   data, tr(Sigma^3) of many observations) applies here too; relabelling
#'   such data needs their N x N Gram matrix, so the permutation calibration
#'   refuses more than 8192 columns of them before reading the data.
#' @param sets `NULL` (the default), or a collection of sets of rows to test
#'   one by one, as for [mean_test()]. The result is then a table with a row
#'   per set; `set_test(result, "name")` gives the htest of one set, the same
#'   as the test on that set's rows, `cov_equality_test(X[S, ], Y[S, ])`,
#'   with the relabellings that all sets share. See [tavo_sets].
#' @param set_size,assay As for [mean_test()].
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
#'   shows it; `features`, what [feature_contributions()] reads (the
#'   features' terms of T: which features change their variances and
#'   covariances, and which way). No confidence interval of
#'   \eqn{\|\Sigma_1 - \Sigma_2\|_F^2}{||Sigma1 - Sigma2||_F^2} is given: its
#'   variance away from the null hypothesis involves traces of fourth order
#'   (and its null variance already \eqn{tr(\Sigma^4)}, which the test does
#'   not estimate; see Limitations), so no interval built from the
#'   estimates at hand holds its level where a few directions dominate.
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
                              group = NULL, BPPARAM = NULL, sets = NULL, set_size = c(1, Inf),
                              assay = NULL) {
  call <- sys.call()
  input <- experiment_input(X, assay, group, substitute(X), substitute(group), "X", call)
  X <- input$data
  group <- input$group
  second <- experiment_input(Y, if (!is.null(Y)) assay, NULL, substitute(Y), NULL, "Y", call)
  Y <- second$data
  data.name <- if (is.null(group)) paste(input$name, "and", second$name) else
    paste(input$name, "by", input$group_name)
  calibration <- check_choice(calibration, c("permutation", "normal"), "calibration", call)
  if (calibration == "permutation") check_replicates(B, "B", call)
  backend <- call_backend(BPPARAM, call)
  on.exit(close_backend(backend), add = TRUE)
  if (is.null(group) == is.null(Y)) {
    stop_arg(paste0(
      "give the second sample as `Y`, or `group` to split the columns of `X` ",
      "into the two samples, not ", if (is.null(Y)) "neither" else "both"), call)
  }
  samples <- test_samples(if (is.null(Y)) list(X = X) else list(X = X, Y = Y), group,
                          levels = c(2, 2), call = call)
  # Refused before the data are read.
  if (calibration == "permutation" && is.null(sets)) {
    check_relabelling_fits(samples, resampling_plan(samples$sizes, samples$d, B,
                                                    square_only = is.null(samples$dense)), call)
  }
  target <- if (is.null(sets)) {
    whole_target(samples, backend, call, degree = 1L, relabels = calibration == "permutation")
  } else {
    collection_target(samples, sets, 1L, "X", rownames(X), !is.null(group), call,
                      set_size = set_size)
  }
  equality_test_on(target, calibration, B, data.name, call)
}

# cov_equality_test() on its target (targets.R).
equality_test_on <- function(target, calibration, B, data.name, call) {
  samples <- target$samples
  pair <- sprintf("`%s` and `%s`", samples$labels[[1L]], samples$labels[[2L]])
  tr <- target_traces(target, matrix(1, 2L, 2L), 1L)
  st <- equality_statistics(tr, samples$sizes)
  target <- settle_flat(target, st$flat, st$what, pair, st$A + st$B, call)
  exponent <- spread(target, tr$exponent)
  relabelled <- if (calibration == "permutation") {
    relabel_each(target, samples$sizes, B, function(i, s, labels, count, progress) {
      equality_permutations(s, B = count, progress = progress, exponent = exponent[[i]],
                            call = call, labels = labels)
    })
  }
  permuted <- relabelled$permuted
  dependent <- check_dependence(target, tr, matrix(1:2, 1L), exponent,
                                list(whole = "its p-value has no meaning here.", sets = ""),
                                call, relabelled = permuted, relabelled_groups = 1:2)
  normal <- spread(target, normal_upper(st$z))
  relabelled_p <- if (!is.null(permuted)) resampled_p_values(permuted)
  p <- if (is.null(permuted)) normal else relabelled_p$p
  source <- if (is.null(permuted)) rep(NA_character_, target$S) else relabelled_p$source
  effective <- spread(target, st$effective)
  low <- target$ok & !is.na(effective) & effective < low_effective_dimension
  if (calibration == "normal" && !dependent && any(low)) {
    warning(simpleWarning(if (target$whole) sprintf(paste0(
      "the estimated effective dimension tr(Sigma^2)^3 / tr(Sigma^3)^2 of %s ",
      "(pooled) is %.3g, below %d: a few directions dominate the ",
      "covariance matrices, and then the normal calibration of this test is ",
      "unreliable (liberal: sizes of 0.08 to 0.14 at a nominal 0.05 were measured with ",
      "eigenvalues 1/k); the default calibration = \"permutation\" holds there"),
      pair, effective, low_effective_dimension) else sprintf(paste0(
      "the estimated effective dimension tr(Sigma^2)^3 / tr(Sigma^3)^2 (pooled) is below ",
      "%d on %d of the %d sets tested (%s): a few directions dominate their covariance ",
      "matrices, and there the normal calibration of this test is unreliable (liberal); ",
      "the default calibration = \"permutation\" holds there"), low_effective_dimension,
      sum(low), sum(target$ok), quoted_list(target$names[low])), call))
  }
  method <- "High-dimensional test of Sigma1 = Sigma2 (Li-Chen statistic, pooled scale)"
  if (!target$whole) {
    statistic <- spread(target, st$statistic)
    ok <- target$ok
    statistic[ok] <- ldexp(statistic[ok], 4 * exponent[ok])
    return(with_set_contributions(target = target, kind = "equality", exponent = exponent,
                                  new_sets_result(
      target, statistic, spread(target, st$z), p, rep(calibration, target$S), source,
      method = method,
      calibration = calibration, statistic.name = "T", data.name = data.name,
      design = relabelled$design, test = "cov_equality_test",
      args = list(calibration = calibration,
                  B = if (is.null(relabelled$design)) B else relabelled$design$B))))
  }
  E <- tr$exponent
  statistic <- at_data_scale(c(T = st$statistic), 4, E)
  estimate <- set_estimates(st$estimates)
  estimate <- at_data_scale(estimate$values, estimate$powers, E)
  one <- permuted[[1L]]
  new_htest(
    statistic = drop_note(statistic),
    parameter = if (!is.null(one)) c(resamples = one$B), p.value = p[[1L]],
    estimate = drop_note(estimate),
    null.value = c("tr((Sigma1 - Sigma2)^2)" = 0),
    method = paste0(method, ", ", if (is.null(one)) "normal calibration" else
      resampling_label(one, source[[1L]]), large_sample_label(tr)),
    data.name = data.name, z = st$z,
    p.values = if (is.null(one)) c(normal = normal[[1L]]) else
      c(permutation = p[[1L]], normal = normal[[1L]]),
    calibration = calibration, effective.dimension = st$effective,
    resampling = if (!is.null(one)) resampling_summary(one, 4, E, source[[1L]]),
    features = feature_state("equality", samples),
    note = scale_notes(statistic, estimate))
}
