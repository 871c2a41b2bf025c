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

# P(chi^2_df >= df + excess), over vectors. Beyond a million degrees of
# freedom df + excess would round away the digits of `excess`; there the
# Wilson-Hilferty cube root, accurate to about 0.01/df, is written in terms
# of excess / df.
chisq_upper <- function(df, excess) {
  big <- !is.na(df) & df > 1e6
  p <- numeric(length(df))
  p[!big] <- stats::pchisq((df + excess)[!big], df[!big], lower.tail = FALSE)
  if (any(big)) {
    ratio <- (excess / df)[big]
    s <- sqrt(2 / (9 * df[big]))
    p[big] <- ifelse(ratio <= -1, 1, stats::pnorm(
      (expm1(log1p(pmax(ratio, -1)) / 3) + 2 / (9 * df[big])) / s, lower.tail = FALSE))
  }
  p
}

# The standard normal upper tail.
normal_upper <- function(z) stats::pnorm(z, lower.tail = FALSE)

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

# The chi-squared p-values of mean statistics (over vectors of z, v and k3),
# and why a statistic without a positive, finite third cumulant has none:
# list(p, df, fallback), NA where there is none.
chisq3_p_values <- function(z, v, k3) {
  fits <- is.finite(k3) & k3 > 0
  p <- df <- rep(NA_real_, length(z))
  if (any(fits)) {
    fit <- chisq3_calibration(z[fits], v[fits], k3[fits])
    p[fits] <- fit$p
    df[fits] <- fit$df
  }
  fallback <- ifelse(fits, NA_character_, ifelse(
    is.finite(k3), "the estimated third cumulant is not positive",
    "the estimated third cumulant is not finite"))
  list(p = p, df = df, fallback = fallback)
}

# The name of the calibration that gave a mean statistic's p-value, and its
# p-value, over vectors: "chisq3" falls back to the normal one where it has
# none and says so. Also the normal p-values and, for "chisq3", the
# chisq3_p_values() they came from.
mean_p_values <- function(z, v, k3, calibration) {
  normal <- normal_upper(z)
  if (calibration == "normal") {
    return(list(p = normal, used = rep("normal", length(z)), normal = normal))
  }
  chisq3 <- chisq3_p_values(z, v, k3)
  fell <- !is.na(chisq3$fallback)
  list(p = ifelse(fell, normal, chisq3$p),
       used = ifelse(fell, sprintf("normal (fallback from chisq3: %s)", chisq3$fallback),
                     "chisq3"),
       normal = normal, chisq3 = chisq3)
}

# The calibrations of mean statistics over S sets (z, v, k3 vectors; NA
# where a set has no statistic) and the one asked for, with what the htest
# of one of them reports: a chi-squared calibration without a positive,
# finite third cumulant falls back to the normal one and says so;
# "permutation" takes its p-values from `permuted` (relabel_each() of
# mean_permutations()). Returns
#   p          the p-value of the calibration used
#   used       its name (with the reason of a fallback)
#   p.values   S x calibrations: every calibration's p-value
#   parameter  the chi-squared degrees of freedom or the resample count
#              (NA where there is none), named by `parameter_name`
#   label      the calibration's name for the method
#   shared     its name for a collection's method (what every set shares)
#   source     where a resampled p-value comes from, "count" or "tail fit"
#              (NA for the analytic calibrations)
mean_calibrations <- function(z, v, k3, calibration, permuted = NULL) {
  cal <- mean_p_values(z, v, k3, "chisq3")
  chisq3 <- cal$chisq3
  S <- length(z)
  p.values <- cbind(chisq3 = chisq3$p, normal = cal$normal)
  none <- rep(NA_character_, S)
  if (calibration == "permutation") {
    p <- resampled_p_values(permuted)
    first <- first_resampling(permuted)
    return(list(p = p$p, used = rep("permutation", S),
                p.values = cbind(permutation = p$p, p.values),
                parameter = rep(if (is.null(first)) NA_real_ else first$B, S),
                parameter_name = "resamples",
                label = if (is.null(first)) rep("permutation calibration", S) else
                  vapply(p$source, resampling_label, "", permuted = first, USE.NAMES = FALSE),
                shared = if (is.null(first)) "permutation calibration" else
                  resampling_label(first),
                source = p$source))
  }
  if (calibration == "normal") {
    return(list(p = cal$normal, used = rep("normal", S), p.values = p.values,
                parameter = rep(NA_real_, S), parameter_name = "df",
                label = rep("normal calibration", S), shared = "normal calibration",
                source = none))
  }
  fell <- !is.na(chisq3$fallback)
  list(p = cal$p, used = cal$used, p.values = p.values,
       parameter = ifelse(fell, NA_real_, chisq3$df), parameter_name = "df",
       label = ifelse(fell, sprintf("normal calibration (fallback: %s)", chisq3$fallback),
                      "three-cumulant chi-squared calibration"),
       shared = "three-cumulant chi-squared calibration", source = none)
}

# The calibrations of one set (i) of a calibration table (mean_calibrations()
# and the like) as an htest reports them: p, parameter (NULL where there is
# none), the named p.values, the calibration used and its label.
set_calibration <- function(cal, i = 1L) {
  parameter <- cal$parameter[[i]]
  list(p = cal$p[[i]], used = cal$used[[i]], p.values = cal$p.values[i, ],
       parameter = if (!is.na(parameter)) stats::setNames(parameter, cal$parameter_name),
       label = cal$label[[i]], source = cal$source[[i]])
}
