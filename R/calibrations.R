# Calibrations of the hypothesis tests (p-values from a statistic's
# standardised value and its null cumulants) and the htest objects they
# return.

# Upper tail of the three-cumulant chi-squared approximation (Zhang 2005) to
# a statistic with null mean 0, variance v and third cumulant k3 > 0, at the
# standardised value z: the statistic is matched by b0 + b1 chi^2_df with
# b1 = k3 / (4 v) and df = 8 v^3 / k3^2 = 8 / skewness^2, so the p-value is
# P(chi^2_df >= df + z sqrt(2 df)). The degrees of freedom come from the
# skewness k3 / v^(3/2), a ratio, so that neither v^3 nor k3^2 is formed.
chisq3_calibration <- function(z, v, k3) {
  skewness <- k3 / (v * sqrt(v))
  df <- 8 / skewness^2
  list(df = df, p = chisq_upper(df, z * sqrt(2 * df)))
}

# P(chi^2_df >= df + excess). Beyond a million degrees of freedom df + excess
# would round away the digits of `excess`; there the Wilson-Hilferty cube
# root, accurate to about 0.01/df, is written in terms of excess / df.
chisq_upper <- function(df, excess) {
  if (df <= 1e6) return(stats::pchisq(df + excess, df, lower.tail = FALSE))
  ratio <- excess / df
  if (ratio <= -1) return(1)
  s <- sqrt(2 / (9 * df))
  stats::pnorm((expm1(log1p(ratio) / 3) + 2 / (9 * df)) / s, lower.tail = FALSE)
}

# The standard normal upper tail.
normal_upper <- function(z) stats::pnorm(z, lower.tail = FALSE)

# Names of the data arguments for `data.name`.
data_names <- function(...) paste(vapply(list(...), deparse1, ""), collapse = " and ")

# R's "htest" object of a test that rejects for large values, with the
# standardised statistic `z`, the p-value of every calibration and the name
# of the one that gave `p.value`; `...` adds test-specific elements (NULL
# ones are left out), and
# `note`, when given, says what the reader of the numbers must know (values
# beyond the range of doubles, for one).
new_htest <- function(statistic, parameter, p.value, estimate, null.value, method,
                      data.name, z, p.values, calibration, ..., note = NULL) {
  extra <- Filter(Negate(is.null), list(...))
  structure(c(list(statistic = statistic, parameter = parameter, p.value = p.value,
                   estimate = estimate, null.value = null.value,
                   alternative = "greater", method = method, data.name = data.name,
                   z = z, p.values = p.values, calibration = calibration),
              extra, if (length(note)) list(note = note)),
            class = "htest")
}

# The p-values of a mean statistic under its calibrations, and the one
# asked for: a chi-squared calibration without a positive, finite third
# cumulant falls back to the normal one and says so; "permutation" takes its
# p-value from `permuted` (mean_permutations()).
mean_calibrations <- function(z, v, k3, calibration, permuted = NULL) {
  normal <- normal_upper(z)
  chisq3 <- NA_real_
  df <- NULL
  fallback <- NULL
  if (is.finite(k3) && k3 > 0) {
    fit <- chisq3_calibration(z, v, k3)
    chisq3 <- fit$p
    df <- c(df = fit$df)
  } else if (!is.finite(k3)) {
    fallback <- "the estimated third cumulant is not finite"
  } else {
    fallback <- "the estimated third cumulant is not positive"
  }
  p.values <- c(chisq3 = chisq3, normal = normal)
  if (calibration == "permutation") {
    p <- resampling_p_value(permuted$statistic, permuted$resampled, permuted$scale)
    return(list(p = p, df = c(resamples = permuted$B),
                p.values = c(permutation = p, p.values), used = "permutation",
                label = resampling_label(permuted)))
  }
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
