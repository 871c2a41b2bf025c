# Tests of hypotheses on means and covariance matrices in high dimension,
# built on the unbiased trace estimates. Each test reads every trace it needs
# from one registered routine, which forms the Gram products once.

# ---------------------------------------------------------------------------
# Calibrations

# Upper tail of the three-cumulant chi-squared approximation (Zhang 2005) to
# a statistic with null mean 0, variance v and third cumulant k3 > 0, at the
# standardised value z: the statistic is matched by b0 + b1 chi^2_df with
# b1 = k3 / (4 v) and df = 8 v^3 / k3^2, so the p-value is
# P(chi^2_df >= df + z sqrt(2 df)).
chisq3_calibration <- function(z, v, k3) {
  df <- 8 * v^3 / k3^2
  list(df = df, p = chisq_upper(df, z * sqrt(2 * df)))
}

# P(chi^2_df >= df + excess). Beyond a million degrees of freedom df + excess
# would round away the digits of `excess`; there the Wilson-Hilferty cube
# root, accurate to O(df^-1.5), is written in terms of excess / df.
chisq_upper <- function(df, excess) {
  if (df <= 1e6) return(stats::pchisq(df + excess, df, lower.tail = FALSE))
  ratio <- excess / df
  if (ratio <= -1) return(1)
  s <- sqrt(2 / (9 * df))
  stats::pnorm((expm1(log1p(ratio) / 3) + 2 / (9 * df)) / s, lower.tail = FALSE)
}

# The standard normal upper tail.
normal_upper <- function(z) stats::pnorm(z, lower.tail = FALSE)

# ---------------------------------------------------------------------------
# Shared pieces

# Names of the data arguments for `data.name`.
data_names <- function(...) paste(vapply(list(...), deparse1, ""), collapse = " and ")

# Stops when a quantity that the test divides by is zero or not finite, with
# what it means for the data.
check_estimates <- function(values, arg, call) {
  if (any(!is.finite(values))) {
    stop_arg(sprintf(paste0(
      "the trace estimates of %s are not finite: its entries are too large ",
      "for double precision (about 1e154 and beyond); rescale the data"), arg), call)
  }
}
check_positive_variance <- function(v, what, arg, call) {
  if (!(v > 0)) {
    stop_arg(sprintf(paste0(
      "the estimate of %s from %s is 0, so the test's null variance cannot ",
      "be estimated: the columns (observations) barely differ from each ",
      "other, or their differences are too small to square in double ",
      "precision (below about 1e-154)"), what, arg), call)
  }
}

# The warning about two samples that look dependent: tr(Sigma1 Sigma2)-hat
# exceeds the mean of tr(Sigma1^2)-hat and tr(Sigma2^2)-hat, i.e. the
# covariance-equality statistic T = A + B - 2C is negative, by more than its
# sampling noise explains. Independent samples cannot do this beyond noise
# (Cauchy-Schwarz); samples from the same individuals do it routinely. The
# noise of T is measured twice, by the pooled scale of the equality test
# (exact under equal covariance matrices) and by the leading standard error
# sqrt(4A^2/n1^2 + 4B^2/n2^2 + 8C^2/(n1 n2)), which assumes nothing about
# them; both must put T more than `dependence_z` standard errors below 0.
# Either alone drew false alarms in about 0.1-1% of independent samples with a
# few dominant directions and n of 10 to 20. `samples` names the two samples.
dependence_z <- -4
warn_if_dependent <- function(A, B, C, n1, n2, advice, call, samples = "`X` and `Y`") {
  z_pooled <- equality_z(A, B, C, n1, n2)
  z_free <- (A + B - 2 * C) / sqrt(4 * A^2 / n1^2 + 4 * B^2 / n2^2 + 8 * C^2 / (n1 * n2))
  if (!(is.finite(z_pooled) && is.finite(z_free) && z_pooled < dependence_z &&
        z_free < dependence_z)) {
    return(invisible(FALSE))
  }
  warning(simpleWarning(sprintf(paste0(
    "%s do not look like independent samples: the estimate of ",
    "tr(Sigma1 Sigma2) (%s) exceeds sqrt(tr(Sigma1^2) tr(Sigma2^2)) (%s) by ",
    "far more than sampling noise explains (the covariance-equality ",
    "statistic lies %.1f standard errors below 0). Samples from the same ",
    "individuals (paired or repeated measurements) do this. The test assumes ",
    "independent samples and does not apply; %s"), samples,
    format(signif(C, 4)), format(signif(sqrt(A * B), 4)), -max(z_pooled, z_free), advice),
    call))
  invisible(TRUE)
}

# The z of the covariance-equality statistic T = A + B - 2C with the pooled
# scale 2 (1/n1 + 1/n2) (n1 A + n2 B) / (n1 + n2).
equality_z <- function(A, B, C, n1, n2) {
  pooled <- (n1 * A + n2 * B) / (n1 + n2)
  (A + B - 2 * C) / (2 * (1 / n1 + 1 / n2) * pooled)
}

new_htest <- function(statistic, parameter, p.value, estimate, null.value, method,
                      data.name, z, p.values, calibration, ...) {
  structure(list(statistic = statistic, parameter = parameter, p.value = p.value,
                 estimate = estimate, null.value = null.value,
                 alternative = "greater", method = method, data.name = data.name,
                 z = z, p.values = p.values, calibration = calibration, ...),
            class = "htest")
}

# The p-values of a mean statistic under both calibrations, and the one
# asked for: a chi-squared calibration without a positive, finite third
# cumulant falls back to the normal one and says so.
mean_calibrations <- function(z, v, k3, calibration) {
  normal <- normal_upper(z)
  chisq3 <- NA_real_
  df <- NULL
  fallback <- NULL
  if (is.finite(k3) && k3 > 0) {
    fit <- chisq3_calibration(z, v, k3)
    chisq3 <- fit$p
    df <- c(df = fit$df)
  } else if (is.infinite(k3)) {
    fallback <- "the estimated third cumulant is not finite"
  } else if (!is.na(k3)) {
    fallback <- "the estimated third cumulant is not positive"
  } else {
    fallback <- "the third cumulant needs at least 6 observations per sample"
  }
  p.values <- c(chisq3 = chisq3, normal = normal)
  if (calibration == "normal") {
    return(list(p = normal, df = NULL, p.values = p.values, used = "normal",
                label = "normal calibration"))
  }
  if (is.null(fallback)) {
    return(list(p = chisq3, df = df, p.values = p.values, used = "chisq3",
                label = "three-cumulant chi-squared calibration"))
  }
  used <- sprintf("normal (fallback from chisq3: %s)", fallback)
  list(p = normal, df = NULL, p.values = p.values, used = used,
       label = sprintf("normal calibration (fallback: %s)", fallback))
}

# ---------------------------------------------------------------------------
# Tests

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
#' * `"chisq3"` (the default): the statistic is matched to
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
#'   instead, and `calibration` in the result says so.
#' * `"normal"`: \eqn{1 - \Phi(z)}, the calibration of Bai and Saranadasa
#'   and of Chen and Qin, which is liberal when the effective dimension is
#'   small.
#'
#' Measured sizes at a nominal 0.05 (0.01) over Gaussian and skewed data,
#' \eqn{\Sigma} the identity, AR(1) with \eqn{\rho = 0.5} and the spectrum
#' \eqn{\lambda_k = 1/k}, n = 20 and 100 per sample, d = 50 and 300
#' (`bench/test-sizes.R`, 2000 replicates per setting): `"chisq3"`
#' 0.043-0.069 (0.007-0.022), `"normal"` 0.053-0.087 (0.011-0.043), the
#' normal calibration's excess largest for the spectrum \eqn{1/k}.
#'
#' @section Limitations:
#' * When a few directions dominate the covariance matrix (e.g. eigenvalues
#'   \eqn{1/k}) and samples are small (n = 20), the estimate of
#'   \eqn{tr(\Sigma^3)} is noisy and even `"chisq3"` is somewhat liberal.
#' * The third cumulant is that of Gaussian data: the skewness term of
#'   non-symmetric laws, of relative size O(1/n), is not estimated.
#' * The two samples must be independent. For paired data (the same
#'   individuals measured twice) test the differences, `mean_test(X - Y)`;
#'   samples that look dependent draw a warning.
#' * The test is one-sided, as published: it rejects for large values only.
#'
#' @param X A numeric or logical matrix with **one column per observation**
#'   and one row per variable (d rows, n columns), with finite entries and
#'   at least 4 columns (6 for `calibration = "chisq3"`). Data with one row
#'   per observation must be transposed first, e.g. `t(as.matrix(df))`.
#' @param Y `NULL` for the one-sample test, or the second sample: a matrix
#'   like `X` on the same d variables (same number of rows).
#' @param mu The hypothesised mean vector (one sample) or difference of mean
#'   vectors \eqn{\mu_1 - \mu_2} (two samples): a single number, used for
#'   every variable, or a vector of length d.
#' @param calibration `"chisq3"` (the default) or `"normal"`; see
#'   Calibrations.
#' @return An object of class `"htest"` with the elements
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
#'   * `null.moments`: the estimated null variance and third cumulant.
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
mean_test <- function(X, Y = NULL, mu = 0, calibration = c("chisq3", "normal")) {
  call <- sys.call()
  two <- !is.null(Y)
  data.name <- if (two) data_names(substitute(X), substitute(Y)) else
    deparse1(substitute(X))
  check_data_matrix(X, "X", call)
  if (two) check_data_matrix(Y, "Y", call)
  calibration <- check_choice(calibration, c("chisq3", "normal"), "calibration", call)
  cubic_k <- if (calibration == "chisq3") 6L else 4L
  samples <- if (two) list(X = X, Y = Y) else list(X = X)
  for (arg in names(samples)) {
    check_finite(samples[[arg]], arg, call)
    check_min_rows(samples[[arg]], 1L, arg, call)
    check_test_columns(samples[[arg]], arg, 4L, calibration, cubic_k, call)
  }
  if (two) check_same_rows(X, Y, "X", "Y", call)
  d <- nrow(X)
  check_mean_vector(mu, d, "mu", call)
  mu <- as.vector(mu)
  if (!two) return(one_sample_mean_test(X, mu, calibration, data.name, call))
  two_sample_mean_test(X, Y, mu, calibration, data.name, call)
}

one_sample_mean_test <- function(X, mu, calibration, data.name, call) {
  n <- as.double(ncol(X))
  t <- one_sample_traces_cpp(X, 1L)
  W <- sum((attr(t, "mean") - mu)^2) - t[["tr"]] / n
  v <- 2 * t[["tr2"]] / (n * (n - 1))
  k3 <- 8 * (n - 2) * t[["tr3"]] / (n^2 * (n - 1)^2)
  check_estimates(c(W, v, t[["tr"]]), "`X`", call)
  check_positive_variance(v, "tr(Sigma^2)", "`X`", call)
  z <- W / sqrt(v)
  cal <- mean_calibrations(z, v, k3, calibration)
  new_htest(
    statistic = c(W1 = W), parameter = cal$df, p.value = cal$p,
    estimate = c("tr(Sigma)" = t[["tr"]], "tr(Sigma^2)" = t[["tr2"]],
                 "tr(Sigma^3)" = t[["tr3"]]),
    null.value = c("||mu - mu0||^2" = 0),
    method = paste("One-sample high-dimensional mean test (Chen-Qin statistic),",
                   cal$label),
    data.name = data.name, z = z, p.values = cal$p.values, calibration = cal$used,
    null.moments = c(variance = v, third.cumulant = k3))
}

two_sample_mean_test <- function(X, Y, mu, calibration, data.name, call) {
  n1 <- as.double(ncol(X))
  n2 <- as.double(ncol(Y))
  t <- two_sample_traces_cpp(X, Y, 2L)
  T <- sum((attr(t, "mean_x") - attr(t, "mean_y") - mu)^2) - t[["tr_x"]] / n1 - t[["tr_y"]] / n2
  v <- 2 * t[["tr_x2"]] / (n1 * (n1 - 1)) + 2 * t[["tr_y2"]] / (n2 * (n2 - 1)) +
    4 * t[["tr_xy"]] / (n1 * n2)
  k3 <- 8 * (n1 - 2) * t[["tr_x3"]] / (n1^2 * (n1 - 1)^2) +
    8 * (n2 - 2) * t[["tr_y3"]] / (n2^2 * (n2 - 1)^2) +
    24 * t[["tr_x2y"]] / (n1^2 * n2) + 24 * t[["tr_xy2"]] / (n1 * n2^2)
  check_estimates(c(T, v, t[["tr_x"]], t[["tr_y"]]), "`X` and `Y`", call)
  check_positive_variance(v, "tr(Sigma1^2) + tr(Sigma2^2)", "`X` and `Y`", call)
  warn_if_dependent(t[["tr_x2"]], t[["tr_y2"]], t[["tr_xy"]], n1, n2,
                    "for paired columns, test the differences with mean_test(X - Y).",
                    call)
  z <- T / sqrt(v)
  cal <- mean_calibrations(z, v, k3, calibration)
  new_htest(
    statistic = c(T = T), parameter = cal$df, p.value = cal$p,
    estimate = c("tr(Sigma1)" = t[["tr_x"]], "tr(Sigma2)" = t[["tr_y"]],
                 "tr(Sigma1^2)" = t[["tr_x2"]], "tr(Sigma2^2)" = t[["tr_y2"]],
                 "tr(Sigma1 Sigma2)" = t[["tr_xy"]], "tr(Sigma1^3)" = t[["tr_x3"]],
                 "tr(Sigma2^3)" = t[["tr_y3"]], "tr(Sigma1^2 Sigma2)" = t[["tr_x2y"]],
                 "tr(Sigma1 Sigma2^2)" = t[["tr_xy2"]]),
    null.value = c("||mu1 - mu2 - mu0||^2" = 0),
    method = paste("Two-sample high-dimensional mean test, unequal covariances",
                   "(Chen-Qin statistic),", cal$label),
    data.name = data.name, z = z, p.values = cal$p.values, calibration = cal$used,
    null.moments = c(variance = v, third.cumulant = k3))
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
#' As in [mean_test()]: `"chisq3"` (the default) matches T to a scaled
#' \eqn{\chi^2_f}{chisq_f} by its first three cumulants (Zhang 2005), with
#' the p-value \eqn{P(\chi^2_f \ge f + z\sqrt{2f})}{P(chisq_f >= f + z
#' sqrt(2f))}, \eqn{z = T/\sqrt{v}}{z = T / sqrt(v)}, and falls back to the
#' normal calibration when the estimated third cumulant is not positive;
#' `"normal"` gives \eqn{1 - \Phi(z)}{1 - Phi(z)}, which is liberal when a few
#' directions dominate the covariance matrices.
#'
#' Measured sizes at a nominal 0.05 (0.01): three groups with
#' \eqn{\Sigma_k = s_k\Sigma_0}{Sigma_k = s_k Sigma0}, s = (2, 1, 0.5),
#' n = (20, 20, 50) and (50, 50, 20), \eqn{\Sigma_0}{Sigma0} the identity or
#' with eigenvalues \eqn{1/j}, d = 50 and 300, Gaussian and skewed data
#' (`bench/test-sizes.R --only ksample`, 2000 replicates per setting):
#' `"chisq3"` 0.043-0.060 (0.008-0.021) with either weighting, `"normal"`
#' 0.046-0.082 (0.010-0.040), the normal calibration's excess largest for
#' the spectrum \eqn{1/j}.
#'
#' @section Cost:
#' Every trace comes from one set of products of the centred groups. A group
#' with d <= n_k (and more than 32 observations) forms four d x d or
#' n_k x n_k Gram products, after which each cross trace with another such
#' group costs \eqn{O(d^2)}; pairs and triples that involve a group with
#' d > n_k use the n_k x n_l cross-products of the groups instead. Five
#' groups of 1000 observations of 1000 variables take about as long as 22
#' `crossprod()` of one group's data (`bench/tests.R`).
#'
#' @section Limitations:
#' * The third cumulant is that of Gaussian data: the skewness terms of
#'   non-symmetric laws, of relative size O(1/n), are not estimated.
#' * The groups must be independent samples; groups that look dependent
#'   (measurements of the same individuals) draw a warning.
#' * The test is one-sided: it rejects for large values only.
#'
#' @param Xs A list of K groups: numeric or logical matrices with **one column
#'   per observation** and one row per variable, all on the same d variables
#'   (equal row counts), with finite entries and at least 4 columns each (6
#'   for `calibration = "chisq3"` in every group that the hypothesis
#'   involves). Data with one row per observation must be transposed first,
#'   e.g. `lapply(list(obs1, obs2, obs3), t)`.
#' @param G The hypothesis matrix: one row per hypothesis and one column per
#'   group, of full row rank (a vector of K values is one hypothesis). `NULL`
#'   (the default) tests that all means are equal, with the K - 1 successive
#'   differences \eqn{\mu_k - \mu_{k+1}}{mu_k - mu_(k+1)}; for one group it
#'   must be given, `G = 1` testing \eqn{\mu = 0}{mu = 0}.
#' @param weights `"ssp"` (the default) or `"projection"`; see Statistic.
#' @param calibration `"chisq3"` (the default) or `"normal"`; see
#'   Calibrations.
#' @return An object of class `"htest"` like that of [mean_test()]:
#'   * `statistic`: T;
#'   * `parameter`: the degrees of freedom f of the chi-squared calibration
#'     when it gave the p-value (absent otherwise);
#'   * `p.value`, and `p.values` of both calibrations (`NA` for `"chisq3"`
#'     where it does not apply);
#'   * `estimate`: the trace estimates the test used (`Sigma1` is the
#'     covariance matrix of `Xs[[1]]`, and so on);
#'   * `null.value`, `alternative` (`"greater"`), `method`, `data.name`;
#'   * `z`: T over its estimated null standard deviation;
#'   * `calibration`: the calibration that gave `p.value`, which names the
#'     reason when the normal one was used instead of `"chisq3"`;
#'   * `null.moments`: the estimated null variance and third cumulant, and the
#'     triangle term, the part of the third cumulant that the products of
#'     three groups give;
#'   * `W`: the K x K weight matrix.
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
#' Xs <- lapply(obs, t)              # ... transposed: columns are observations
#' ksample_mean_test(Xs)             # H0: mu1 = mu2 = mu3 (true here)
#' Xs[[3]] <- Xs[[3]] + 0.4          # the third group moves
#' ksample_mean_test(Xs)$p.value
#' ksample_mean_test(Xs, G = c(1, -1, 0))$p.value   # H0: mu1 = mu2 still holds
#' @export
ksample_mean_test <- function(Xs, G = NULL, weights = c("ssp", "projection"),
                              calibration = c("chisq3", "normal")) {
  call <- sys.call()
  data.name <- deparse1(substitute(Xs))
  check_groups(Xs, 4L, "Xs", call)
  K <- length(Xs)
  labels <- sprintf("Xs[[%d]]", seq_len(K))
  for (k in seq_len(K)) {
    check_finite(Xs[[k]], labels[[k]], call)
    check_min_rows(Xs[[k]], 1L, labels[[k]], call)
  }
  weights <- check_choice(weights, c("ssp", "projection"), "weights", call)
  calibration <- check_choice(calibration, c("chisq3", "normal"), "calibration", call)
  G <- check_hypothesis_matrix(G, K, "G", call)
  involved <- colSums(G != 0) > 0
  if (calibration == "chisq3") {
    for (k in which(involved)) check_test_columns(Xs[[k]], labels[[k]], 4L, calibration, 6L, call)
  }
  n <- vapply(Xs, function(x) as.double(ncol(x)), 0)
  d <- nrow(Xs[[1L]])
  w <- ksample_weights(G, n, weights)
  W <- w$W
  t <- ksample_traces_cpp(Xs, W, as.integer(all(n[involved] >= 6)))
  # T from the group means, less their grand mean where the hypotheses are
  # contrasts (W 1 = 0), which T ignores: then a large common mean costs no
  # digits.
  means <- matrix(vapply(Xs, rowMeans, numeric(d)), d, K)
  if (w$contrasts) means <- means - drop(means %*% (n / sum(n)))
  T <- sum(W * crossprod(means)) - sum(diag(W) * t$t1 / n)
  own <- diag(W) != 0
  cross <- W != 0 & row(W) != col(W)
  crossed_own <- cross & own[row(W)]
  v <- sum((diag(W)^2 * 2 * t$t2 / (n * (n - 1)))[own]) +
    sum((W^2 * 2 * t$t11 / tcrossprod(n))[cross])
  k3 <- sum((diag(W)^3 * 8 * (n - 2) * t$t3 / (n^2 * (n - 1)^2))[own]) +
    24 * sum((diag(W) * W^2 * t$t21 / outer(n^2, n))[crossed_own]) + 48 * t$triangle
  check_estimates(c(T, v, t$t1[own]), "`Xs`", call)
  check_positive_variance(v, "every tr(Sigma_k^2) and tr(Sigma_k Sigma_l)", "`Xs`", call)
  for (k in which(own)) {
    dependent <- FALSE
    for (l in which(cross[k, ] & seq_len(K) > k)) {
      dependent <- warn_if_dependent(
        t$t2[[k]], t$t2[[l]], t$t11[k, l], n[[k]], n[[l]], "its p-value has no meaning here.",
        call, samples = sprintf("`%s` and `%s`", labels[[k]], labels[[l]]))
      if (dependent) break
    }
    if (dependent) break
  }
  z <- T / sqrt(v)
  cal <- mean_calibrations(z, v, k3, calibration)
  sigma <- paste0("Sigma", seq_len(K))
  pairs <- cross & row(W) < col(W)
  estimate <- c(
    stats::setNames(t$t1, sprintf("tr(%s)", sigma))[own],
    stats::setNames(t$t2, sprintf("tr(%s^2)", sigma))[own],
    stats::setNames(t$t11[pairs], sprintf("tr(%s)", outer(sigma, sigma, paste)[pairs])),
    if (!all(is.na(t$t3[own]))) c(
      stats::setNames(t$t3, sprintf("tr(%s^3)", sigma))[own],
      # tr(Sigma_k^2 Sigma_l) by k, then l, the lower index first.
      stats::setNames(t(t$t21)[t(crossed_own)], t(outer(seq_len(K), seq_len(K), function(k, l) {
        ifelse(k < l, sprintf("tr(%s^2 %s)", sigma[k], sigma[l]),
               sprintf("tr(%s %s^2)", sigma[l], sigma[k]))
      }))[t(crossed_own)])))
  new_htest(
    statistic = c(T = T), parameter = cal$df, p.value = cal$p, estimate = estimate,
    null.value = c("sum_kl W_kl mu_k'mu_l" = 0),
    method = sprintf(paste(
      "High-dimensional test of G mu = 0 for %d groups, unequal covariances",
      "(%s weights), %s"), K, weights, cal$label),
    data.name = data.name, z = z, p.values = cal$p.values, calibration = cal$used,
    null.moments = c(variance = v, third.cumulant = k3, triangle = 48 * t$triangle),
    W = W)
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
#'
#' Measured sizes at a nominal 0.05 (0.01), Gaussian and skewed data,
#' n = 20 and 100, d = 50 and 300 (`bench/test-sizes.R`, 2000 replicates
#' per setting): `"chisq"` 0.053-0.080 (0.010-0.026), `"normal"`
#' 0.056-0.085 (0.011-0.032); at n = 100 both stay within 0.053-0.060.
#'
#' @section Limitations:
#' * At small n the statistic's variance exceeds its second-order value
#'   (by about 10% at n = 20), so both calibrations are somewhat liberal
#'   there, even for Gaussian data.
#' * Heavy tails make them liberal too: the variance grows with the
#'   kurtosis of the data, which the calibrations do not estimate (t5 data
#'   at d = 50: sizes near 0.09 at a nominal 0.05).
#' * The test is one-sided, as published.
#'
#' @param X A numeric or logical matrix with **one column per observation**
#'   and one row per variable (d rows, n columns), with finite entries and
#'   at least 4 columns. Data with one row per observation must be
#'   transposed first, e.g. `t(as.matrix(df))`.
#' @param calibration `"chisq"` (the default) or `"normal"`; see
#'   Calibrations.
#' @return An object of class `"htest"` with `statistic` (U_n), `parameter`
#'   (the chi-squared degrees of freedom, with `"chisq"`), `p.value`,
#'   `estimate` (the estimates of \eqn{tr(\Sigma)} and
#'   \eqn{tr(\Sigma^2)}), `null.value`, `alternative` (`"greater"`),
#'   `method`, `data.name`, and `z` (\eqn{nU_n/2}, the statistic over its
#'   leading null standard deviation), `p.values` (the p-value of each
#'   calibration) and `calibration` (the one that gave `p.value`).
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
cov_identity_test <- function(X, calibration = c("chisq", "normal")) {
  one_sample_covariance_test(X, calibration, "identity", deparse1(substitute(X)), sys.call())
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
#' n = 20 and 100, d = 50 and 300 (`bench/test-sizes.R`, 2000 replicates
#' per setting): `"chisq"` 0.049-0.076 (0.009-0.022), `"normal"`
#' 0.053-0.086 (0.011-0.028); at n = 100 both stay within 0.049-0.058.
#'
#' @section Limitations:
#' The same as for [cov_identity_test()]: somewhat liberal at small n, and
#' liberal for heavy-tailed data, whose kurtosis the calibrations do not
#' estimate. The test is one-sided, as published.
#'
#' @param X A numeric or logical matrix with **one column per observation**
#'   and one row per variable (d rows, n columns), with finite entries, at
#'   least 2 rows and at least 4 columns. Data with one row per observation
#'   must be transposed first, e.g. `t(as.matrix(df))`.
#' @inheritParams cov_identity_test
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
cov_sphericity_test <- function(X, calibration = c("chisq", "normal")) {
  one_sample_covariance_test(X, calibration, "sphericity", deparse1(substitute(X)), sys.call())
}

# The identity and the sphericity test of X: U_n with Nagao's degrees of
# freedom, or V_n with John's.
one_sample_covariance_test <- function(X, calibration, shape, data.name, call) {
  identity <- shape == "identity"
  check_data_matrix(X, "X", call)
  calibration <- check_choice(calibration, c("chisq", "normal"), "calibration", call)
  check_finite(X, "X", call)
  check_min_rows(X, if (identity) 1L else 2L, "X", call)
  check_min_columns(X, 4L, "X", call)
  n <- as.double(ncol(X))
  p <- as.double(nrow(X))
  t <- one_sample_traces_cpp(X, 0L)
  check_estimates(t[c("tr", "tr2")], "`X`", call)
  if (identity) {
    S <- c(U = t[["tr2"]] / p - 2 * t[["tr"]] / p + 1)
    df <- p * (p + 1) / 2
  } else {
    check_positive_variance(t[["tr"]], "tr(Sigma)", "`X`", call)
    S <- c(V = (t[["tr2"]] / p) / (t[["tr"]] / p)^2 - 1)
    check_estimates(S, "`X`", call)
    df <- p * (p + 1) / 2 - 1
  }
  # Under H0: the normal calibration of nS/2, and the chi-squared one with
  # sqrt(n(n - 1)) scaling.
  z <- n * S[[1L]] / 2
  p.values <- c(chisq = chisq_upper(df, p * sqrt(n * (n - 1)) * S[[1L]] / 2),
                normal = normal_upper(z))
  chisq <- calibration == "chisq"
  new_htest(
    statistic = S, parameter = if (chisq) c(df = df), p.value = p.values[[calibration]],
    estimate = c("tr(Sigma)" = t[["tr"]], "tr(Sigma^2)" = t[["tr2"]]),
    null.value = if (identity) c("tr((Sigma - I)^2) / d" = 0) else
      c("d tr(Sigma^2) / tr(Sigma)^2 - 1" = 0),
    method = paste0(
      if (identity) "High-dimensional test of Sigma = I" else
        "High-dimensional test of sphericity, Sigma = sigma^2 I",
      " (Chen-Zhang-Zhong statistic), ",
      if (chisq) "chi-squared calibration" else "normal calibration"),
    data.name = data.name, z = z, p.values = p.values, calibration = calibration)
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
#' @section Calibration:
#' Normal: \eqn{1 - \Phi(T/\hat\sigma)}{1 - Phi(T / sigma)} with
#' \eqn{\hat\sigma = 2(1/n_1 + 1/n_2)\,\hat t}{sigma = 2 (1/n1 + 1/n2) t} and
#' the pooled \eqn{\hat t = (n_1\hat A + n_2\hat B)/(n_1 + n_2)}{t = (n1 A +
#' n2 B) / (n1 + n2)}, unbiased for \eqn{tr(\Sigma^2)} under \eqn{H_0}.
#' The pooled scale grows with the within-sample fluctuations that make
#' \eqn{T} large, which keeps the size close to nominal; a scale from
#' \eqn{\hat C}{C} would shrink exactly when \eqn{T} is large.
#'
#' The normal limit needs many comparable directions of variation: the
#' result reports the estimated effective dimension
#' \eqn{\hat t_2^3/\hat t_3^2}{t2^3 / t3^2}, with \eqn{\hat t_2}{t2} and
#' \eqn{\hat t_3}{t3} the estimates of \eqn{tr(\Sigma^2)} and
#' \eqn{tr(\Sigma^3)} pooled over both samples like \eqn{\hat t}{t} (the
#' samples with at least 6 observations; `NA` when the pooled
#' \eqn{tr(\Sigma^3)} estimate is not positive, which happens when the
#' effective dimension is large), and warns when it is below 20.
#'
#' Measured sizes at a nominal 0.05 (0.01), Gaussian and skewed data,
#' n = 20 and 100 per sample, d = 50 and 300 (`bench/test-sizes.R`, 2000
#' replicates per setting): 0.044-0.085 (0.004-0.024) for \eqn{\Sigma} the
#' identity or AR(1) with \eqn{\rho = 0.5}, but 0.083-0.137
#' (0.032-0.080) for the spectrum \eqn{\lambda_k = 1/k}, whose effective
#' dimension is about 4.
#'
#' @section Limitations:
#' * Low effective dimension (a few dominant directions, e.g. eigenvalues
#'   \eqn{1/k}): the leading variance omits \eqn{tr(\Sigma^4)} terms and
#'   the statistic is skewed, so the test is liberal there. Hence the
#'   warning.
#' * Heavy tails (e.g. t5 data at d = 50) make it liberal too.
#' * The two samples must be independent. Samples from the same
#'   individuals (paired or repeated measurements) make the estimate of
#'   \eqn{tr(\Sigma_1\Sigma_2)} far too large and the statistic strongly
#'   negative: the function then warns that the samples do not look
#'   independent (T more than 4 standard errors below 0, both with the
#'   pooled scale and with a standard error that does not assume equal
#'   covariance matrices). The p-value is still returned but has no
#'   meaning.
#' * The test is one-sided, as published.
#'
#' @param X,Y Numeric or logical matrices with **one column per
#'   observation** and one row per variable: the two samples, on the same d
#'   variables (equal row counts), with finite entries and at least 4
#'   columns each. Data with one row per observation must be transposed
#'   first, e.g. `cov_equality_test(t(obs1), t(obs2))`.
#' @return An object of class `"htest"` with `statistic` (T), `p.value`,
#'   `estimate` (the estimates of \eqn{tr(\Sigma_1^2)},
#'   \eqn{tr(\Sigma_2^2)}, \eqn{tr(\Sigma_1\Sigma_2)}, \eqn{tr(\Sigma_1^3)}
#'   and \eqn{tr(\Sigma_2^3)}), `null.value`, `alternative` (`"greater"`),
#'   `method`, `data.name`, and `z` (\eqn{T/\hat\sigma}{T / sigma}), `p.values`,
#'   `calibration` (`"normal"`) and `effective.dimension` (pooled).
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
#' @export
cov_equality_test <- function(X, Y) {
  call <- sys.call()
  data.name <- data_names(substitute(X), substitute(Y))
  check_data_matrix(X, "X", call)
  check_data_matrix(Y, "Y", call)
  for (arg in c("X", "Y")) {
    x <- if (arg == "X") X else Y
    check_finite(x, arg, call)
    check_min_rows(x, 1L, arg, call)
    check_min_columns(x, 4L, arg, call)
  }
  check_same_rows(X, Y, "X", "Y", call)
  n1 <- as.double(ncol(X))
  n2 <- as.double(ncol(Y))
  t <- two_sample_traces_cpp(X, Y, 1L)
  A <- t[["tr_x2"]]
  B <- t[["tr_y2"]]
  C <- t[["tr_xy"]]
  check_estimates(c(A, B, C), "`X` and `Y`", call)
  check_positive_variance(A + B, "tr(Sigma1^2) + tr(Sigma2^2)", "`X` and `Y`", call)
  T <- A + B - 2 * C
  pooled <- (n1 * A + n2 * B) / (n1 + n2)
  sigma <- 2 * (1 / n1 + 1 / n2) * pooled
  z <- T / sigma
  cubic <- c(t[["tr_x3"]], t[["tr_y3"]])
  weights <- c(n1, n2)[is.finite(cubic)]
  pooled3 <- if (length(weights)) sum(weights * cubic[is.finite(cubic)]) / sum(weights) else NA
  pooled2 <- if (length(weights)) sum(weights * c(A, B)[is.finite(cubic)]) / sum(weights) else NA
  effective <- if (!is.na(pooled3) && pooled3 > 0) pooled2^3 / pooled3^2 else NA_real_
  dependent <- warn_if_dependent(A, B, C, n1, n2, "its p-value has no meaning here.", call)
  if (!dependent && !is.na(effective) && effective < low_effective_dimension) {
    warning(simpleWarning(sprintf(paste0(
      "the estimated effective dimension tr(Sigma^2)^3 / tr(Sigma^3)^2 of `X` ",
      "and `Y` (pooled) is %.3g, below %d: a few directions dominate the ",
      "covariance matrices, and then the normal calibration of this test is ",
      "unreliable (liberal: sizes of 0.08 to 0.14 at a nominal 0.05 were measured with ",
      "eigenvalues 1/k)"), effective, low_effective_dimension), call))
  }
  p <- normal_upper(z)
  new_htest(
    statistic = c(T = T), parameter = NULL, p.value = p,
    estimate = c("tr(Sigma1^2)" = A, "tr(Sigma2^2)" = B, "tr(Sigma1 Sigma2)" = C,
                 "tr(Sigma1^3)" = t[["tr_x3"]], "tr(Sigma2^3)" = t[["tr_y3"]]),
    null.value = c("tr((Sigma1 - Sigma2)^2)" = 0),
    method = paste("High-dimensional test of Sigma1 = Sigma2 (Li-Chen statistic,",
                   "pooled scale), normal calibration"),
    data.name = data.name, z = z, p.values = c(normal = p), calibration = "normal",
    effective.dimension = effective)
}
