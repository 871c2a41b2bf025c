# The scale-invariant sum statistic of the mean tests (`scale = "features"`):
# each feature divided by its standard deviation about the grand mean of all
# the test's columns, then the statistic, estimates and calibrations of the
# unscaled test. The sum statistic weighs each feature by its variance, so
# that a shift in a quiet feature is drowned by the noise of loud ones; after
# the scaling every feature weighs alike. The scale is the same for every
# relabelling of the columns (it ignores the labels), so the relabelling
# stays exact under exchangeability; a scale within the groups would not
# (and is liberal: it reaches 0.34 at a nominal 0.05 in measured cells).
#
# The one bias of the scaled statistic: with unequal variances and unequal
# group sizes (the Behrens-Fisher case), a feature's term has mean
# 2 (sigma1^2 - sigma2^2)^2 / (N (N - 1) s^4) to first order, s^2 the grand
# variance (the covariance of its numerator with the scale's between-group
# part). Two-sample tests subtract its unbiased estimate from the observed
# statistic; for exchangeable groups the estimate is of 0, with noise
# below 1/N^2 of the statistic's standard deviation.

# The samples (test_samples()) with every feature scaled: base matrices
# here; data not held so block by block in their one pass (`row_scale`). A
# feature that does not vary becomes 0.
scale_features <- function(samples) {
  if (is.null(samples$dense)) {
    samples$row_scale <- TRUE
    return(samples)
  }
  inverse <- inverse_scale(do.call(cbind, samples$dense))
  samples$dense <- lapply(samples$dense, function(x) x * inverse)
  samples
}

# 1 / the standard deviation of each row of the base matrix x about its mean
# (two-pass, divisor ncol(x) - 1), 0 where it is 0.
inverse_scale <- function(x) {
  y <- centre_rows(x)
  s <- sqrt(rowSums(y * y) / (ncol(x) - 1))
  ifelse(s > 0, 1 / s, 0)
}

# A block of whole rows (base matrix or dgCMatrix) with its rows scaled as
# scale_features() scales them, over its columns `columns`.
scale_block_rows <- function(block, columns) {
  if (!isS4(block)) return(block * inverse_scale(block[, columns, drop = FALSE]))
  inverse <- inverse_scale(as.matrix(block[, columns, drop = FALSE]))
  block@x <- block@x * inverse[block@i + 1L]
  block
}

# Per row of a block of whole rows and per group (`groups`, columns of the
# block), the sums of the squares and of the fourth powers of the entries
# about the group's mean: rows x (2 K), the squares of the groups first.
group_row_moments <- function(block, groups) {
  parts <- lapply(groups, function(g) {
    y <- centre_rows(as.matrix(block[, g, drop = FALSE]))
    y2 <- y * y
    cbind(rowSums(y2), rowSums(y2 * y2))
  })
  cbind(vapply(parts, function(p) p[, 1L], numeric(nrow(block))),
        vapply(parts, function(p) p[, 2L], numeric(nrow(block))))
}

# The estimated bias of each feature's term of the scaled two-sample
# statistic, 2 (sigma1^2 - sigma2^2)^2 / (N (N - 1)) (the features have unit
# grand variance), from the groups' sums of squares and fourth powers about
# their means (`moments`: rows x 4, group_row_moments() of two groups) and
# their sizes: (sigma1^2 - sigma2^2)^2 estimated without bias as
# u1 + u2 - 2 s1^2 s2^2, u_g the unbiased estimate of sigma_g^4.
scaled_bias <- function(moments, n) {
  fourth <- function(q2, q4, n) {
    m2 <- q2 / n
    m4 <- q4 / n
    a1 <- (n - 1) * (n^2 - 3 * n + 3) / n^3
    b1 <- 3 * (n - 1) * (2 * n - 3) / n^3
    a2 <- (n - 1)^2 / n^3
    b2 <- (n - 1) * (n^2 - 2 * n + 3) / n^3
    (a1 * m2^2 - a2 * m4) / (a1 * b2 - a2 * b1)
  }
  n1 <- as.double(n[[1L]])
  n2 <- as.double(n[[2L]])
  N <- n1 + n2
  s1 <- moments[, 1L] / (n1 - 1)
  s2 <- moments[, 2L] / (n2 - 1)
  difference <- fourth(moments[, 1L], moments[, 3L], n1) + fourth(moments[, 2L], moments[, 4L], n2) -
    2 * s1 * s2
  2 * difference / (N * (N - 1))
}

# The estimated bias of the scaled two-sample statistic of every tested set
# of `target` (sum over the set's features), at the trace table's scale.
target_scaled_bias <- function(target, tr) {
  samples <- target$samples
  n <- samples$sizes
  bias <- if (target$whole && is.null(samples$dense)) {
    scaled_bias(samples$products$moments, n)
  } else {
    dense <- if (target$whole) samples$dense else target$dense
    scaled_bias(cbind(group_row_moments(dense[[1L]], list(seq_len(n[[1L]]))),
                      group_row_moments(dense[[2L]], list(seq_len(n[[2L]]))))[, c(1L, 3L, 2L, 4L)],
                n)
  }
  rows <- if (target$whole) seq_along(bias) else unlist(target$held_rows[target$tested])
  ldexp(sums_by_set(bias[rows], tr$set, length(tr$exponent)), -2 * tr$exponent)
}
