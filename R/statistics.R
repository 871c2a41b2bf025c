# The statistics of the tests, each written once: from the traces of a test's
# samples (a trace table, traces.R) for S sets of rows at once, to the
# statistic, its null moments, z and what a set without a statistic lacks.
# One test of the whole data is S = 1; a test over a collection of feature
# sets has a column per set (feature_sets.R). Everything is at the common
# scale of each set's traces (the data times 2^-exponent): the statistic,
# its null moments and their ratios are then the same doubles for data in
# any units, and the drivers bring reported values back to the data's scale.
#
# Each function returns vectors over the S sets:
#   statistic  the test's statistic (at the traces' scale)
#   z          the statistic over its estimated null standard deviation
#   flat       TRUE where the estimate that the null variance (or scale)
#              rests on is not positive: no test there
#   what       the estimate `flat` speaks of, for messages
# and the test's own null moments (v, k3) and reported estimates.

# The squared norm of the rows of `centre` (R x 1) less the hypothesised
# mean `mu` (scalar or one value per row), per set, at each set's scale.
squares_about <- function(centre, mu, tr) {
  # mu at each set's scale (a zero mu is zero at every scale).
  if (any(mu != 0)) centre <- centre - ldexp(rep_len(mu, length(centre)), -tr$exponent[tr$set])
  sums_by_set(centre^2, tr$set, length(tr$exponent))
}

# The one-sample mean test (Chen-Qin): W1 = ||xbar - mu0||^2 - tr1 / n, with
# the exact null variance and the Gaussian third cumulant. `mu`: one value,
# or one per row of the table's means.
one_sample_mean_statistics <- function(tr, n, mu) {
  n <- as.double(n)
  statistic <- squares_about(tr$means[, 1L], mu, tr) - tr$tr1[1L, ] / n
  v <- 2 * tr$tr2[1L, ] / (n * (n - 1))
  k3 <- 8 * (n - 2) * tr$tr3[1L, ] / (n^2 * (n - 1)^2)
  mean_moments(statistic, v, k3, "tr(Sigma^2)", list(
    "tr(Sigma)" = list(tr$tr1[1L, ], 2), "tr(Sigma^2)" = list(tr$tr2[1L, ], 4),
    "tr(Sigma^3)" = list(tr$tr3[1L, ], 6)))
}

# The two-sample mean test (Chen-Qin) with unequal covariances:
# T = ||xbar - ybar - mu0||^2 - tr1_X / n1 - tr1_Y / n2, less `bias` (one per
# set) where one is estimated (the scaled statistic, scaled_features.R).
two_sample_mean_statistics <- function(tr, n, mu, bias = NULL) {
  n1 <- as.double(n[[1L]])
  n2 <- as.double(n[[2L]])
  statistic <- squares_about(tr$means[, 1L] - tr$means[, 2L], mu, tr) -
    tr$tr1[1L, ] / n1 - tr$tr1[2L, ] / n2
  if (!is.null(bias)) statistic <- statistic - bias
  v <- 2 * tr$tr2[1L, ] / (n1 * (n1 - 1)) + 2 * tr$tr2[2L, ] / (n2 * (n2 - 1)) +
    4 * tr$tr11[1L, 2L, ] / (n1 * n2)
  k3 <- 8 * (n1 - 2) * tr$tr3[1L, ] / (n1^2 * (n1 - 1)^2) +
    8 * (n2 - 2) * tr$tr3[2L, ] / (n2^2 * (n2 - 1)^2) +
    24 * tr$tr21[1L, 2L, ] / (n1^2 * n2) + 24 * tr$tr21[2L, 1L, ] / (n1 * n2^2)
  mean_moments(statistic, v, k3, "tr(Sigma1^2) + tr(Sigma2^2)", list(
    "tr(Sigma1)" = list(tr$tr1[1L, ], 2), "tr(Sigma2)" = list(tr$tr1[2L, ], 2),
    "tr(Sigma1^2)" = list(tr$tr2[1L, ], 4), "tr(Sigma2^2)" = list(tr$tr2[2L, ], 4),
    "tr(Sigma1 Sigma2)" = list(tr$tr11[1L, 2L, ], 4), "tr(Sigma1^3)" = list(tr$tr3[1L, ], 6),
    "tr(Sigma2^3)" = list(tr$tr3[2L, ], 6), "tr(Sigma1^2 Sigma2)" = list(tr$tr21[1L, 2L, ], 6),
    "tr(Sigma1 Sigma2^2)" = list(tr$tr21[2L, 1L, ], 6)))
}

# The k-sample mean test of G mu = 0 with the weight matrix W of
# ksample_weights(): T_W = sum_kl W_kl xbar_k'xbar_l - sum_k W_kk tr1_k / n_k,
# its null variance and Gaussian third cumulant (with the triangle term of
# three groups). With `contrasts` (W 1 = 0) T ignores a common mean, which is
# taken off first so that a large one costs no digits. `sigma`: the names of
# the groups' covariance matrices in the estimates.
ksample_mean_statistics <- function(tr, n, W, contrasts, sigma) {
  n <- as.double(n)
  K <- length(n)
  S <- length(tr$exponent)
  own <- diag(W) != 0
  cross <- W != 0 & row(W) != col(W)
  crossed_own <- cross & own[row(W)]
  means <- if (S == 1L) list(tr$means) else {
    split.data.frame(tr$means, structure(tr$set, levels = as.character(seq_len(S)),
                                         class = "factor"))
  }
  tr1_terms <- diag(W) * tr$tr1 / n
  statistic <- vapply(seq_len(S), function(j) {
    m <- means[[j]]
    if (contrasts) m <- m - drop(m %*% (n / sum(n)))
    sum(W * crossprod(m)) - sum(tr1_terms[, j])
  }, 0)
  by_pair <- function(a) matrix(a, K * K)
  v <- colSums((diag(W)^2 * 2 * tr$tr2 / (n * (n - 1)))[own, , drop = FALSE]) +
    colSums((as.vector(W^2 * 2) * by_pair(tr$tr11) / as.vector(tcrossprod(n)))[cross, , drop = FALSE])
  k3 <- colSums((diag(W)^3 * 8 * (n - 2) * tr$tr3 / (n^2 * (n - 1)^2))[own, , drop = FALSE]) +
    24 * colSums((as.vector(diag(W) * W^2) * by_pair(tr$tr21) /
                    as.vector(outer(n^2, n)))[crossed_own, , drop = FALSE]) + 48 * tr$triangle
  pairs <- cross & row(W) < col(W)
  # tr(Sigma_k^2 Sigma_l) by k, then l, the lower index first.
  cube_names <- t(outer(seq_len(K), seq_len(K), function(k, l) {
    ifelse(k < l, sprintf("tr(%s^2 %s)", sigma[k], sigma[l]),
           sprintf("tr(%s %s^2)", sigma[l], sigma[k]))
  }))[t(crossed_own)]
  rows_of <- function(a, keep) by_pair(aperm(a, c(2L, 1L, 3L)))[as.vector(t(keep)), , drop = FALSE]
  estimates <- c(
    named_rows(tr$tr1[own, , drop = FALSE], sprintf("tr(%s)", sigma[own]), 2),
    named_rows(tr$tr2[own, , drop = FALSE], sprintf("tr(%s^2)", sigma[own]), 4),
    named_rows(by_pair(tr$tr11)[as.vector(pairs), , drop = FALSE],
               sprintf("tr(%s)", outer(sigma, sigma, paste)[pairs]), 4),
    # The cubic traces where they were computed.
    if (!all(is.na(tr$tr3[own, ]))) c(
      named_rows(tr$tr3[own, , drop = FALSE], sprintf("tr(%s^3)", sigma[own]), 6),
      named_rows(rows_of(tr$tr21, crossed_own), cube_names, 6)))
  out <- mean_moments(statistic, v, k3, "every tr(Sigma_k^2) and tr(Sigma_k Sigma_l)", estimates)
  out$triangle <- 48 * tr$triangle
  out
}

# Rows of a matrix of estimates (one column per set) as
# list(name = list(values, power)).
named_rows <- function(values, names, power) {
  stats::setNames(lapply(seq_len(nrow(values)), function(i) list(values[i, ], power)), names)
}

# What every mean statistic returns: z = statistic / sqrt(v) where v > 0.
mean_moments <- function(statistic, v, k3, what, estimates) {
  flat <- !(v > 0)
  z <- ifelse(flat, NA_real_, statistic / sqrt(v))
  list(statistic = statistic, v = v, k3 = k3, z = z, flat = flat, what = what,
       estimates = estimates)
}

# The covariance-equality test (Li-Chen): T = A + B - 2C, the estimates of
# tr(Sigma1^2), tr(Sigma2^2) and tr(Sigma1 Sigma2), with the pooled scale,
# and the pooled effective dimension tr(Sigma^2)^3 / tr(Sigma^3)^2 of the
# samples whose tr(Sigma^3) is estimated (NA where that is not positive).
equality_statistics <- function(tr, n) {
  n1 <- as.double(n[[1L]])
  n2 <- as.double(n[[2L]])
  A <- tr$tr2[1L, ]
  B <- tr$tr2[2L, ]
  C <- tr$tr11[1L, 2L, ]
  # The effective dimension from the ratio tr(Sigma^3) / tr(Sigma^2)^(3/2);
  # the pooled sums over the samples with a finite tr(Sigma^3) estimate.
  cubic1 <- tr$tr3[1L, ]
  cubic2 <- tr$tr3[2L, ]
  f1 <- is.finite(cubic1)
  f2 <- is.finite(cubic2)
  weights <- n1 * f1 + n2 * f2
  pooled3 <- rowSums(cbind(ifelse(f1, n1 * cubic1, 0), ifelse(f2, n2 * cubic2, 0))) / weights
  pooled2 <- rowSums(cbind(ifelse(f1, n1 * A, 0), ifelse(f2, n2 * B, 0))) / weights
  effective <- ifelse(weights > 0 & !is.na(pooled3) & pooled3 > 0 & pooled2 > 0,
                      1 / (pooled3 / (pooled2 * sqrt(pooled2)))^2, NA_real_)
  flat <- !(A + B > 0)
  list(statistic = A + B - 2 * C, z = ifelse(flat, NA_real_, equality_z(A, B, C, n1, n2)),
       A = A, B = B, C = C, effective = effective, flat = flat,
       what = "tr(Sigma1^2) + tr(Sigma2^2)",
       estimates = list("tr(Sigma1^2)" = list(A, 4), "tr(Sigma2^2)" = list(B, 4),
                        "tr(Sigma1 Sigma2)" = list(C, 4), "tr(Sigma1^3)" = list(cubic1, 6),
                        "tr(Sigma2^3)" = list(cubic2, 6)))
}

# The z of the covariance-equality statistic T = A + B - 2C with the pooled
# scale 2 (1/n1 + 1/n2) (n1 A + n2 B) / (n1 + n2).
equality_z <- function(A, B, C, n1, n2) {
  pooled <- (n1 * A + n2 * B) / (n1 + n2)
  (A + B - 2 * C) / (2 * (1 / n1 + 1 / n2) * pooled)
}

# The identity test (Chen-Zhang-Zhong): U = tr2/d - 2 tr1/d + 1 of each set's
# d rows, at the data's scale: the traces come at scale 2^-E, the terms of U
# at the data's scale are 2^(4E) tr2/d, 2^(2E) 2 tr1/d and 1, and the
# largest scale is factored out so that the others underflow rather than the
# difference overflow. Far from unit scale U is about 2^(4E) tr2/d (E > 0) or
# 1 (E < 0): Sigma is far from I and the test rejects. With Nagao's degrees
# of freedom d(d + 1)/2.
identity_statistics <- function(tr, n, d) {
  E <- tr$exponent
  t1 <- tr$tr1[1L, ]
  t2 <- tr$tr2[1L, ]
  statistic <- ifelse(E == 0, t2 / d - 2 * t1 / d + 1,
                      ifelse(E > 0,
                             ldexp(t2 / d - ldexp(2 * t1 / d, -2 * E) + ldexp(1, -4 * E), 4 * E),
                             ldexp(ldexp(t2 / d, 2 * E) - 2 * t1 / d, 2 * E) + 1))
  covariance_moments(statistic, n, d, d * (d + 1) / 2, rep(FALSE, length(E)), "", t1, t2)
}

# The sphericity test (Chen-Zhang-Zhong): V = (tr2/d) / (tr1/d)^2 - 1, with
# John's degrees of freedom d(d + 1)/2 - 1; no test where tr(Sigma) is not
# positive.
sphericity_statistics <- function(tr, n, d) {
  t1 <- tr$tr1[1L, ]
  t2 <- tr$tr2[1L, ]
  flat <- !(t1 > 0)
  statistic <- ifelse(flat, NA_real_, (t2 / d) / (t1 / d)^2 - 1)
  covariance_moments(statistic, n, d, d * (d + 1) / 2 - 1, flat, "tr(Sigma)", t1, t2)
}

# Under H0 the normal calibration of n S / 2, and the chi-squared one with
# sqrt(n (n - 1)) scaling.
covariance_moments <- function(statistic, n, d, df, flat, what, t1, t2) {
  n <- as.double(n)
  list(statistic = statistic, z = n * statistic / 2, df = df,
       excess = d * sqrt(n * (n - 1)) * statistic / 2, flat = flat, what = what,
       estimates = list("tr(Sigma)" = list(t1, 2), "tr(Sigma^2)" = list(t2, 4)))
}

# The estimates of set i (`estimates` as the functions above return them) as
# a named vector and their degrees in the data.
set_estimates <- function(estimates, i = 1L) {
  list(values = vapply(estimates, function(e) e[[1L]][[i]], 0),
       powers = vapply(estimates, function(e) e[[2L]], 0))
}
