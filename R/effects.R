# How big, and which features: the interval and the effect size of a mean
# test's effect, and the features' contributions to the statistics of the
# mean and covariance-equality tests (feature_contributions(), and the
# columns of a sets table).
#
# The statistics are sums over the rows (features): the mean statistics
# T = sum_j c_j with c_j = sum_kl W_kl xbar_kj xbar_lj - sum_k W_kk s2_kj / n_k,
# each c_j unbiased for the squared shift of feature j, and the equality
# statistic T = sum_f (A_f + B_f - 2 C_f), the estimate of the f-th diagonal
# entry of (Sigma1 - Sigma2)^2. The interval rests on the variance of the
# mean statistic under the alternative, which adds to the null variance
# v0 the term 4 sum_k eta_k' Sigma_k eta_k / n_k (eta_k = sum_l W_kl mu_l),
# estimated without bias from the Gram matrix of each group (U-statistics).

# ---------------------------------------------------------------------------
# Arguments.

# `conf.level`: a single number strictly between 0 and 1.
check_conf_level <- function(x, arg, call) {
  if (!(is.numeric(x) && !is.object(x) && length(x) == 1L && !is.na(x) && x > 0 && x < 1)) {
    stop_arg(sprintf("`%s` must be a single number between 0 and 1 (as 0.95), not %s", arg,
                     if (is.numeric(x) && length(x) == 1L) format(x) else describe_object(x)),
             call)
  }
  invisible(x)
}

# ---------------------------------------------------------------------------
# The data of a test, a block of rows at a time.

# Calls f(acc, blocks, rows) for blocks of rows of the K samples of a test
# (test_samples(), or samples_on_rows()): `blocks` the K samples' base
# matrices on `rows`. Base matrices are one block; other containers are read
# a block of about 10^7 values at a time.
fold_sample_rows <- function(samples, f, acc) {
  if (!is.null(samples$dense)) return(f(acc, samples$dense, seq_len(samples$d)))
  sizes <- samples$sizes
  at <- split(seq_len(sum(sizes)), rep.int(seq_along(sizes), sizes))
  columns <- unlist(samples$columns, use.names = FALSE)
  step <- max(1L, floor(1e7 / max(1, sum(sizes))))
  for (start in seq(1L, samples$d, by = step)) {
    rows <- start:min(samples$d, start + step - 1L)
    block <- as.matrix(samples$x[rows, columns, drop = FALSE])
    acc <- f(acc, lapply(at, function(j) block[, j, drop = FALSE]), rows)
  }
  acc
}

# x * 2^k, without a copy where k is 0.
at_scale <- function(x, k) if (all(k == 0)) x else ldexp(x, k)

# The mean and the unbiased variance of every row of each sample, at the
# scale 2^-E: list(means, variances), each d x K.
row_moments <- function(samples, E) {
  K <- length(samples$sizes)
  d <- samples$d
  init <- list(means = matrix(NA_real_, d, K), variances = matrix(NA_real_, d, K))
  fold_sample_rows(samples, function(acc, blocks, rows) {
    for (k in seq_len(K)) {
      y <- at_scale(blocks[[k]], -E)
      m <- rowMeans(y)
      m <- m + rowMeans(y - m)
      acc$means[rows, k] <- m
      acc$variances[rows, k] <- rowSums((y - m)^2) / (ncol(y) - 1)
    }
    acc
  }, init)
}

# ---------------------------------------------------------------------------
# The interval of a mean test's effect.

# The unbiased estimates, at the traces' scale, of eta_k' Sigma_k eta_k / n_k
# for the groups k of the whole data of a mean test, where
# eta_k = sum_l W_kl mu_l (mu_1 less `mu` for the tests of mean_test()): a
# U-statistic of order 4 in group k, with eta_k / W_kk estimated by
# xbar_k - c_k from the other groups' means (c_k = -sum_{l != k} W_kl xbar_l
# / W_kk), less the noise of c_k, sum_{l != k} (W_kl / W_kk)^2
# tr(Sigma_k Sigma_l) / n_l. It needs, besides the traces, each column's
# squared norm about its group mean and its inner product with xbar_k - c_k:
# one more pass over data not held in base matrices.
linear_variance_terms <- function(samples, tr, W, mu, E) {
  n <- as.double(samples$sizes)
  K <- length(n)
  own <- which(diag(W) != 0)
  means <- tr$means
  means[, 1L] <- means[, 1L] - ldexp(rep_len(mu, nrow(means)), -E)
  shift <- matrix(0, nrow(means), K)
  for (k in own) shift[, k] <- drop(means %*% W[k, ]) / W[k, k]
  # The columns' products at the data's scale where that is near unit scale
  # (no copy of the data), brought to the traces' scale.
  e <- working_exponent(E)
  centre <- ldexp(tr$means, E - e)
  towards <- ldexp(shift, E - e)
  products <- fold_sample_rows(samples, function(acc, blocks, rows) {
    for (k in own) {
      yc <- at_scale(blocks[[k]], -e) - centre[rows, k]
      acc$norms[[k]] <- acc$norms[[k]] + colSums(yc^2)
      acc$u[[k]] <- acc$u[[k]] + drop(crossprod(yc, towards[rows, k]))
    }
    acc
  }, list(norms = lapply(n, numeric), u = lapply(n, numeric)))
  products <- lapply(products, lapply, ldexp, -2 * (E - e))
  out <- numeric(K)
  for (k in own) {
    out[[k]] <- W[k, k]^2 * (shifted_quadratic(products$norms[[k]], products$u[[k]],
                                               sum(shift[, k]^2), tr$tr2[k, 1L], n[[k]]) -
      sum(vapply(setdiff(which(W[k, ] != 0), k), function(l) {
        (W[k, l] / W[k, k])^2 * tr$tr11[min(k, l), max(k, l), 1L] / n[[l]]
      }, 0))) / n[[k]]
  }
  out
}

# The mean over distinct (i, j, k, l) of <w_k, w_i - w_j> <w_i - w_j, w_l> / 2,
# an unbiased estimate of (E w)' Sigma (E w), for w_i = y_i + D with y_i the
# columns centred by their mean: from their squared norms `a`, u_i = <y_i, D>,
# ||D||^2 and the unbiased tr(Sigma^2) `tr2` (which gives the squared entries
# of the Gram matrix of the y_i, through its U-centred form).
shifted_quadratic <- function(a, u, DD, tr2, n) {
  t <- sum(a)
  b <- a / (n - 2)
  c <- t / ((n - 1) * (n - 2))
  # The sum of the squared off-diagonal Gram entries, from
  # sum_{i != j} U_ij^2 = n (n - 3) tr2 with U_ij = G_ij + b_i + b_j - c.
  off <- n * (n - 3) * tr2 + 4 * sum(a^2) / (n - 2) - 2 * t^2 / ((n - 1) * (n - 2)) -
    (2 * (n - 1) * sum(b^2) + 2 * (sum(b)^2 - sum(b^2)) - 4 * c * (n - 1) * sum(b) +
       n * (n - 1) * c^2)
  squares <- off + sum(a^2) + 2 * n * sum(u^2) + n^2 * DD^2 - sum((a + 2 * u + DD)^2)
  r <- -a + (n - 2) * u + (n - 1) * DD
  s <- -t + n * (n - 1) * DD
  ((n - 3) * (sum(r^2) - squares) - (s^2 - 4 * sum(r^2) + 2 * squares)) /
    (n * (n - 1) * (n - 2) * (n - 3))
}

# The confidence interval (at level `level`) of the effect theta that a mean
# statistic T estimates, at the traces' scale. T - theta has the variance
# V(theta) = v0 + 4 theta rho, rho the Rayleigh quotient of the groups'
# covariances along the shift, and the third cumulant k3 + 24 theta rho^2
# (Gaussian). The interval holds the theta whose T is neither too large nor
# too small under the law b1 (chisq_f - f) / sqrt(chisq_nu / nu) matched to
# those moments: f from the skewness, as in the chi-squared calibration, and
# nu, Satterthwaite's degrees of freedom of the variance estimate (the
# linear term with those of a Welch test, the null variance with those of a
# trace estimate of effective dimension f). rho is estimated by the ratio
# of the linear term's unbiased estimate to T, shrunk towards the quotient
# of the leading directions k3 / (4 v0) by one null standard deviation (the
# ratio is noise where T is within its null spread). Limits below 0 are 0.
effect_interval <- function(T, v0, k3, linear, n, level) {
  if (!is.finite(T) || !is.finite(v0) || !(v0 > 0)) return(c(NA_real_, NA_real_))
  alpha <- (1 - level) / 2
  sd0 <- sqrt(v0)
  skewed <- is.finite(k3) && k3 > 0
  lead <- if (skewed) k3 / (4 * v0) else sqrt(v0 / 2)
  N <- sum(linear)
  rho <- (N + sd0 * lead) / (T + sd0)
  if (!is.finite(rho) || T + sd0 <= 0 || rho < 0) rho <- lead
  # Degrees of freedom of the variance estimate at T.
  m <- min(n) - 1
  f0 <- if (skewed) 8 * (v0 / k3)^2 * v0 else Inf
  nu0 <- 2 / (8 / (m * f0) + 4 / m^2)
  parts <- pmax(linear, 0)
  nu1 <- if (sum(parts) > 0) sum(parts)^2 / sum(parts^2 / (n - 1)) else Inf
  lin <- 4 * rho * max(T, 0)
  nu <- (v0 + lin)^2 / (v0^2 / nu0 + if (lin > 0) lin^2 / nu1 else 0)
  # The variance estimate's noise as that of one scale estimate c ~
  # chisq_m / m, which the null variance holds squared (it is quadratic in
  # the covariances) and the linear term once: s^2 = w0 c^2 + w1 c, with m
  # from Satterthwaite's nu.
  w0 <- v0 / (v0 + lin)
  m_scale <- (2 * w0 + (1 - w0))^2 * nu
  nodes <- if (is.finite(m_scale) && m_scale < 1e6) {
    c_scale <- stats::qchisq((seq_len(48L) - 0.5) / 48, m_scale) / m_scale
    sqrt(w0 * c_scale^2 + (1 - w0) * c_scale)
  } else 1
  variance <- function(theta) v0 + 4 * theta * rho
  df <- function(theta) {
    k <- if (skewed) k3 + 24 * theta * rho^2 else Inf
    if (is.finite(k)) 8 * (variance(theta) / k)^2 * variance(theta) else Inf
  }
  # Quantile p of (chisq_f - f) / sqrt(2 f) / s, s over the nodes.
  quantile_of <- function(p, f) {
    cdf <- if (f > 1e6) function(x) mean(stats::pnorm(x * nodes)) else {
      function(x) mean(stats::pchisq(f + x * nodes * sqrt(2 * f), f))
    }
    lo <- -4
    while (cdf(lo) > p) lo <- 2 * lo
    hi <- 4
    while (cdf(hi) < p) hi <- 2 * hi
    stats::uniroot(function(x) cdf(x) - p, c(lo, hi), tol = 1e-9)$root
  }
  pivot <- function(theta) (T - theta) / sqrt(variance(theta))
  lower_gap <- function(theta) pivot(theta) - quantile_of(1 - alpha, df(theta))
  upper_gap <- function(theta) pivot(theta) - quantile_of(alpha, df(theta))
  tol <- 1e-10 * max(abs(T), sd0)
  root <- function(gap) {
    if (gap(0) <= 0) return(0)
    hi <- max(T, 0) + sd0
    while (gap(hi) > 0) hi <- 2 * hi
    stats::uniroot(gap, c(0, hi), tol = tol)$root
  }
  c(root(lower_gap), root(upper_gap))
}

# What the htest of a mean test gains (at the data's scale): the interval
# `conf.int` of its effect, `effect` (the estimate and the effect size) and
# `features` (what feature_contributions() reads). `W` is the test's weight
# matrix (1 for one sample, the two-sample difference for two), `mu` the
# hypothesised mean (of sample 1 less sample 2), st and tr the test's
# statistics and traces.
mean_effects <- function(target, st, tr, W, mu, level, effect_name, kind) {
  samples <- target$samples
  n <- as.double(samples$sizes)
  E <- tr$exponent
  own <- diag(W) != 0
  linear <- linear_variance_terms(samples, tr, W, mu, E)[own]
  interval <- ldexp(effect_interval(st$statistic, st$v, st$k3, linear, n[own], level), 2 * E)
  attr(interval, "conf.level") <- level
  scale <- if (length(n) == 1L) tr$tr1[1L, 1L] else sum(diag(W)) / 2 * mean(tr$tr1[own, 1L])
  list(conf.int = interval,
       effect = stats::setNames(c(ldexp(st$statistic, 2 * E), st$statistic / scale),
                                c(effect_name, "effect size")),
       features = feature_state(kind, samples, mu, W))
}

# ---------------------------------------------------------------------------
# Contributions.

# What feature_contributions() needs of a test's whole data: the samples as
# they are held (no copy: a grouping keeps the matrix and its columns), the
# hypothesised mean and the weights.
feature_state <- function(kind, samples, mu = 0, W = NULL) {
  held <- if (!is.null(samples$x)) {
    list(x = samples$x, columns = samples$columns)
  } else {
    list(dense = samples$dense)
  }
  structure(c(list(kind = kind, sizes = samples$sizes, labels = samples$labels,
                   d = samples$d, mu = mu, W = W), held), class = "tavo_features")
}

# The exponent of the scale at which the contributions of data at the scale
# 2^E are computed: the data's own (0) where no product of four entries
# leaves the range of doubles, else 2^-E (near unit scale).
working_exponent <- function(E) if (abs(E) <= 100) 0L else E

# The exponent e of a power of two near the largest entry of the samples
# (0 for data of zeros), as working_exponent() takes it.
samples_exponent <- function(samples) {
  largest <- fold_sample_rows(samples, function(acc, blocks, rows) {
    max(acc, vapply(blocks, function(b) if (length(b)) max(abs(b)) else 0, 0))
  }, 0)
  working_exponent(if (!is.finite(largest) || largest == 0) 0L else
    as.integer(floor(log2(largest))) + 1L)
}

# The per-feature table of a mean test: contributions c_j (at scale 2^-E),
# the group means, the direction and the standardised statistic, from the
# rows' moments (row_moments()); `mu` on these rows.
mean_feature_values <- function(moments, n, W, mu, E, kind) {
  m <- moments$means
  s2 <- moments$variances
  K <- length(n)
  shifted <- m
  shifted[, 1L] <- shifted[, 1L] - ldexp(rep_len(mu, nrow(m)), -E)
  # A common mean is taken off first, as the k-sample statistic does.
  if (kind == "ksample" && all(abs(rowSums(W)) <= 1e-12 * max(abs(W)))) {
    shifted <- shifted - drop(shifted %*% (n / sum(n)))
  }
  contribution <- rowSums((shifted %*% W) * shifted) - drop(s2 %*% (diag(W) / n))
  values <- list(means = m, contribution = contribution)
  values$standardised <- switch(kind,
    mean1 = shifted[, 1L] / sqrt(s2[, 1L] / n[[1L]]),
    mean2 = (shifted[, 1L] - shifted[, 2L]) / sqrt(s2[, 1L] / n[[1L]] + s2[, 2L] / n[[2L]]),
    ksample = {
      own <- diag(W) != 0
      null <- drop((s2^2)[, own, drop = FALSE] %*% (diag(W)[own]^2 * 2 / (n[own] * (n[own] - 1))))
      for (k in seq_len(K)) for (l in seq_len(K)) {
        if (k != l && W[k, l] != 0) null <- null + W[k, l]^2 * 2 * s2[, k] * s2[, l] / (n[[k]] * n[[l]])
      }
      contribution / sqrt(null)
    })
  values$difference <- switch(kind, mean1 = shifted[, 1L], mean2 = shifted[, 1L] - shifted[, 2L],
                              NULL)
  values
}

# The per-feature contributions to the covariance-equality statistic of two
# samples held as base matrices (at the scale 2^-E): for feature f,
# A_f + B_f - 2 C_f with A_f the f-th term of the U-centred estimate of
# tr(Sigma1^2) (y_f' U y_f / (n (n - 3)), U the U-centred Gram matrix),
# C_f = (S1 S2)_ff, and the variances; the direction is that of the
# variances, the standardised statistic the log ratio of the variances over
# its Gaussian standard error.
equality_feature_values <- function(dense, E) {
  y <- lapply(dense, function(x) centre_rows(at_scale(x, -E)))
  n <- vapply(y, ncol, 0L)
  a <- lapply(y, function(yc) colSums(yc^2))
  # sum_g (Y Y')_fg^2 = y_f' G y_f, from the d x d products where a set has
  # fewer rows than columns.
  wide <- nrow(y[[1L]]) <= min(n)
  rows_products <- if (wide) lapply(y, tcrossprod)
  squared <- function(k) {
    if (wide) rowSums(rows_products[[k]]^2) else rowSums((y[[k]] %*% crossprod(y[[k]])) * y[[k]])
  }
  own <- function(k) {
    m <- n[[k]]
    t <- sum(a[[k]])
    (squared(k) - (m / (m - 2)) * drop(y[[k]]^2 %*% a[[k]]) +
       t * rowSums(y[[k]]^2) / ((m - 1) * (m - 2))) / (m * (m - 3))
  }
  cross <- if (wide) rowSums(rows_products[[1L]] * rows_products[[2L]]) else {
    rowSums((y[[1L]] %*% crossprod(y[[1L]], y[[2L]])) * y[[2L]])
  }
  cross <- cross / ((n[[1L]] - 1) * (n[[2L]] - 1))
  variances <- cbind(rowSums(y[[1L]]^2) / (n[[1L]] - 1), rowSums(y[[2L]]^2) / (n[[2L]] - 1))
  list(variances = variances, contribution = own(1L) + own(2L) - 2 * cross,
       standardised = log(variances[, 1L] / variances[, 2L]) /
         sqrt(2 / (n[[1L]] - 1) + 2 / (n[[2L]] - 1)))
}

# The data frame of feature_contributions() from the values above (at scale
# 2^-E), sorted by contribution, largest first.
contribution_frame <- function(values, kind, features, labels, E, statistic) {
  power <- if (kind == "equality") 4 else 2
  contribution <- ldexp(values$contribution, power * E)
  out <- data.frame(feature = features, stringsAsFactors = FALSE)
  if (kind == "equality") {
    out$variance1 <- ldexp(values$variances[, 1L], 2 * E)
    out$variance2 <- ldexp(values$variances[, 2L], 2 * E)
    out$direction <- ifelse(values$variances[, 1L] >= values$variances[, 2L], "up", "down")
  } else {
    for (k in seq_len(ncol(values$means))) {
      out[[if (kind == "mean1") "mean" else paste0("mean", k)]] <- ldexp(values$means[, k], E)
    }
    if (kind == "ksample") {
      out$highest <- labels[max.col(values$means, ties.method = "first")]
    } else {
      out$difference <- ldexp(values$difference, E)
      out$direction <- ifelse(values$difference >= 0, "up", "down")
    }
  }
  out$contribution <- contribution
  out$share <- contribution / statistic
  out[[if (kind %in% c("mean1", "mean2")) "t" else "z"]] <- values$standardised
  out <- out[order(-contribution, seq_along(contribution)), , drop = FALSE]
  row.names(out) <- NULL
  structure(out, statistic = statistic)
}

# The contributions of the samples `samples` (test_samples() or
# samples_on_rows(); `features` the names of their rows) to a statistic
# whose value is `statistic` (at the data's scale).
sample_contributions <- function(kind, samples, mu, W, features, statistic) {
  E <- samples_exponent(samples)
  values <- if (kind == "equality") {
    dense <- fold_sample_rows(samples, function(acc, blocks, rows) {
      for (k in seq_along(blocks)) acc[[k]][rows, ] <- blocks[[k]]
      acc
    }, lapply(samples$sizes, function(n) matrix(0, samples$d, n)))
    equality_feature_values(dense, E)
  } else {
    mean_feature_values(row_moments(samples, E), as.double(samples$sizes), W, mu, E, kind)
  }
  contribution_frame(values, kind, features, samples$labels, E, statistic)
}

#' Which features carry a test's statistic, which way and how much
#'
#' `feature_contributions()` splits the statistic of a mean test
#' ([mean_test()], [ksample_mean_test()]) or of the covariance-equality test
#' ([cov_equality_test()]) into one term per feature (row of the data, with
#' **one column per observation**): the statistics are sums over the
#' features, and each term is itself an unbiased estimate of that feature's
#' part of the effect. The terms sum to the statistic (to rounding, about
#' 1e-12 relative).
#'
#' @section Contributions:
#' * Mean tests: feature j contributes
#'   \eqn{c_j = \sum_{kl} W_{kl} \bar x_{kj} \bar x_{lj} - \sum_k W_{kk}
#'   s^2_{kj}/n_k}{c_j = sum_kl W_kl xbar_kj xbar_lj - sum_k W_kk s2_kj / n_k},
#'   for two samples \eqn{(\bar x_{1j} - \bar x_{2j} - \mu_{0j})^2 -
#'   s^2_{1j}/n_1 - s^2_{2j}/n_2}{(xbar_1j - xbar_2j - mu0_j)^2 - s2_1j/n1 -
#'   s2_2j/n2}, an unbiased estimate of the squared shift of feature j
#'   (one sample: \eqn{(\bar x_j - \mu_{0j})^2 - s^2_j/n}{(xbar_j - mu0_j)^2 -
#'   s2_j / n}). A feature that does not move contributes about 0, as often
#'   below 0 as above.
#' * Covariance equality: feature f contributes the unbiased estimate of the
#'   f-th diagonal entry of \eqn{(\Sigma_1 - \Sigma_2)^2}{(Sigma1 - Sigma2)^2},
#'   \eqn{\sum_g (\Sigma_1 - \Sigma_2)_{fg}^2}{sum_g (Sigma1 - Sigma2)_fg^2}:
#'   the change of its variance and of its covariances with every other
#'   feature. Its terms are those of [A3_i()] (the row f of the U-centred
#'   products) and of [A2_ir()] (\eqn{(S_1 S_2)_{ff}}{(S1 S2)_ff}).
#'
#' @param result The result of [mean_test()], [ksample_mean_test()] or
#'   [cov_equality_test()]: an htest, or a table of a test called with
#'   `sets` (see [tavo_sets]) with `set` naming one of its sets.
#' @param set For a table over sets: the name of one set (as in its column
#'   `set`) or its row number; `NULL` for an htest.
#' @return A data frame with one row per feature, the largest contribution
#'   first:
#'   * `feature`: the row name (or number) of the feature in the data;
#'   * the groups' means `mean` (one sample) or `mean1`, `mean2`, ... (in the
#'     order of the samples), or for the equality test their variances
#'     `variance1`, `variance2`;
#'   * `difference` (one and two samples): `mean - mu` or
#'     `mean1 - mean2 - mu`;
#'   * `direction`: `"up"` where the first sample's mean (variance) is the
#'     higher (for one sample: the mean above `mu`), `"down"` otherwise; for
#'     K groups `highest`, the group of the highest mean;
#'   * `contribution`: the feature's term of the statistic (these sum to
#'     it); `share`: the contribution over the statistic;
#'   * a standardised statistic of the feature alone: `t`, the one-sample t
#'     or Welch's two-sample t statistic; `z` for K groups (the feature's
#'     contribution over its estimated null standard deviation) and for the
#'     equality test (the log ratio of the variances over its Gaussian
#'     standard error \eqn{\sqrt{2/(n_1 - 1) + 2/(n_2 - 1)}}{sqrt(2/(n1 - 1)
#'     + 2/(n2 - 1))}).
#'
#'   The attribute `statistic` is the test's statistic.
#'
#' @section Cost and memory:
#' The htest keeps the data it was computed from as the caller holds them
#' (no copy in the session; saved to a file, the object holds the data), and
#' the contributions are computed on request: for the mean tests one pass
#' over the data (the row means and variances), for the equality test the
#' Gram matrices of the two samples and their products with the data, about
#' three `crossprod()` of the data. A table over sets keeps its rows as the
#' sets' test does and computes one set's contributions from them. The
#' table itself carries, for every set, its leading features and the shares
#' of its statistic from features that move up and down (see [tavo_sets]),
#' from one pass over the rows of all sets for the mean tests.
#' @seealso [mean_test()] for the interval and the effect size of a mean
#'   test's effect.
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(50 * 20), 50, 20,   # 50 features (rows), 20 observations
#'             dimnames = list(sprintf("gene%d", 1:50), NULL))
#' X[1:3, 11:20] <- X[1:3, 11:20] - 1.5  # genes 1-3 are lower in the second group
#' res <- mean_test(X[, 1:10], X[, 11:20])
#' head(feature_contributions(res))
#' sum(feature_contributions(res)$contribution) - res$statistic
#' @export
feature_contributions <- function(result, set = NULL) {
  call <- sys.call()
  if (inherits(result, "tavo_sets")) {
    state <- attr(result, "set.test")
    kind <- switch(state$test, mean_test = if (length(state$dense) == 1L) "mean1" else "mean2",
                   ksample_mean_test = "ksample", cov_equality_test = "equality", NA_character_)
    if (is.na(kind)) {
      stop_arg(sprintf(paste0(
        "`result` must come from mean_test(), ksample_mean_test() or cov_equality_test(); ",
        "%s() has no contributions of features"), state$test), call)
    }
    if (is.null(set)) {
      stop_arg("`set` must name one set of `result`, a table over sets (or give its row number)",
               call)
    }
    i <- if (is.character(set) && length(set) == 1L && !is.na(set)) match(set, result$set) else
      if (is.numeric(set) && length(set) == 1L && !is.na(set) && set == trunc(set) &&
          set >= 1 && set <= nrow(result)) as.integer(set) else -1L
    if (is.na(i) || i < 0L) {
      stop_arg(sprintf(paste0(
        "`set` must be the name of one set of `result` or its row number (1 to %d), not %s"),
        nrow(result), if (is.character(set) && length(set) == 1L) sprintf("\"%s\"", set) else
          describe_object(set)), call)
    }
    if (!is.na(result$reason[[i]])) {
      stop_arg(sprintf("`set` names the set \"%s\", which has no result: %s", result$set[[i]],
                       result$reason[[i]]), call)
    }
    at <- match(result$set[[i]], state$names)
    rows <- state$rows[[at]]
    sizes <- vapply(state$dense, ncol, 0L)
    args <- state$args
    mu <- if (is.null(args$mu)) 0 else if (length(args$mu) == 1L) args$mu else
      args$mu[args$mu_rows[[at]]]
    W <- switch(kind, mean1 = matrix(1), mean2 = matrix(c(1, -1, -1, 1), 2L),
                ksample = ksample_weights(args$G, as.double(sizes), args$weights)$W, NULL)
    samples <- list(dense = lapply(state$dense, function(x) x[rows, , drop = FALSE]),
                    sizes = sizes, d = length(rows),
                    labels = sprintf("sample %d", seq_along(sizes)))
    features <- rownames(state$dense[[1L]])[rows]
    if (is.null(features)) {
      features <- as.character(if (is.null(state$data_rows)) rows else state$data_rows[[at]])
    }
    # The contributions are the sum's, whatever statistic the table reports.
    sum_statistic <- if (!is.null(state$sum_statistic)) state$sum_statistic[[at]] else
      result$statistic[[i]]
    return(sample_contributions(kind, samples, mu, W, features, sum_statistic))
  }
  features <- if (inherits(result, "htest")) result$features
  if (inherits(result, "htest") && identical(features, "scaled")) {
    stop_arg(paste0(
      "`result` comes from a test with scale = \"features\", whose statistic (less its ",
      "estimated bias) is not split over the features; call the test without `scale` for ",
      "the contributions"), call)
  }
  if (!inherits(features, "tavo_features")) {
    stop_arg(sprintf(paste0(
      "`result` must be the result of mean_test(), ksample_mean_test() or ",
      "cov_equality_test() (an htest), or of one of them called with `sets`, not %s"),
      describe_object(result)), call)
  }
  if (!is.null(set)) stop_arg("`set` must be NULL for an htest (a test without `sets`)", call)
  row_names <- rownames(if (!is.null(features$x)) features$x else features$dense[[1L]])
  samples <- features[c("dense", "x", "columns", "sizes", "labels", "d")]
  samples <- samples[!vapply(samples, is.null, TRUE)]
  # The contributions are those of the sum, also where the test reports
  # the max or the combination.
  sum_statistic <- if (!is.null(result$sum.statistic)) result$sum.statistic else result$statistic
  sample_contributions(features$kind, samples, features$mu, features$W,
                       if (is.null(row_names)) as.character(seq_len(features$d)) else row_names,
                       unname(sum_statistic))
}

# ---------------------------------------------------------------------------
# The table over sets.

# Adds to the table of a test over sets (new_sets_result()) the columns
#   top         the three features with the largest contributions, by name
#   share.up    the share of the set's statistic from the features that move
#               up (the first sample's mean, or variance, the higher)
#   share.down  the same for those that move down (NA for K > 2 groups and
#               where the statistic is not positive)
# (of the sum `statistic`, whatever statistic the table reports; NA for
# features scaled by the test, `scaled`) computed for all sets together:
# the mean tests' contributions are
# per-row and are formed once over the rows of every set; the equality
# test's from each set's products, at the scale 2^exponent of its traces.
with_set_contributions <- function(table, target, kind, mu = 0, W = NULL, exponent = NULL,
                                   statistic = table$statistic, scaled = FALSE) {
  S <- target$S
  top <- rep(NA_character_, S)
  up <- down <- rep(NA_real_, S)
  # The scaled sum is less its bias, which no feature's term carries.
  ok <- if (scaled) integer() else which(target$ok)
  if (length(ok)) {
    names_of <- rownames(target$dense[[1L]])
    per_set <- if (kind == "equality") {
      lapply(ok, function(i) {
        dense <- lapply(target$dense, function(x) x[target$held_rows[[i]], , drop = FALSE])
        # The set's scale, as its traces took it.
        E <- working_exponent(exponent[[i]])
        v <- equality_feature_values(dense, E)
        list(c = ldexp(v$contribution, 4 * E), up = v$variances[, 1L] >= v$variances[, 2L])
      })
    } else {
      rows <- sort(unique(unlist(target$held_rows[ok], use.names = FALSE)))
      dense <- lapply(target$dense, function(x) x[rows, , drop = FALSE])
      samples <- list(dense = dense, d = length(rows), sizes = target$samples$sizes)
      E <- samples_exponent(samples)
      mu_rows <- if (length(mu) == 1L) mu else {
        at <- integer(nrow(target$dense[[1L]]))
        at[unlist(target$held_rows, use.names = FALSE)] <- unlist(target$rows, use.names = FALSE)
        mu[at[rows]]
      }
      v <- mean_feature_values(row_moments(samples, E), as.double(samples$sizes), W, mu_rows,
                               E, kind)
      c_all <- ldexp(v$contribution, 2 * E)
      up_all <- if (!is.null(v$difference)) v$difference >= 0
      lapply(ok, function(i) {
        at <- match(target$held_rows[[i]], rows)
        list(c = c_all[at], up = if (!is.null(up_all)) up_all[at])
      })
    }
    for (j in seq_along(ok)) {
      i <- ok[[j]]
      r <- per_set[[j]]
      held <- target$held_rows[[i]]
      lead <- utils::head(order(-r$c, seq_along(r$c)), 3L)
      top[[i]] <- paste(if (is.null(names_of)) target$rows[[i]][lead] else names_of[held[lead]],
                        collapse = ", ")
      if (!is.null(r$up) && statistic[[i]] > 0) {
        up[[i]] <- sum(r$c[r$up]) / statistic[[i]]
        down[[i]] <- sum(r$c[!r$up]) / statistic[[i]]
      }
    }
  }
  table$top <- top
  table$share.up <- up
  table$share.down <- down
  # The sets' rows in the data, for the names of rows without names.
  attr(table, "set.test")$data_rows <- target$rows
  table
}
