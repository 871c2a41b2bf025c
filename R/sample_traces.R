# The traces of a test's samples at one scale.
#
# The trace routine brings each sample to unit scale by an exact power of two
# 2^-e_k and returns its traces at that scale, so that no trace overflows or
# underflows whatever the units of the data. The tests work at one common
# scale, that of the largest sample (E = max e_k): the statistic, its null
# moments and their ratios (z, degrees of freedom) are then the same doubles
# for data X and 2^j X, over the whole range of normal doubles. Reported
# estimates are brought back to the data's scale.

# x * 2^k for numeric x and integer k (recycled), exact where the result is a
# normal double, Inf or 0 where it leaves the range of doubles. In steps of
# at most 2^1000, towards the result, so no step overflows or underflows
# before the result does.
ldexp <- function(x, k) {
  k <- rep_len(k, length(x))
  while (any(big <- abs(k) > 1000)) {
    step <- ifelse(big, sign(k) * 1000, 0)
    x <- x * 2^step
    k <- k - step
  }
  x * 2^k
}

# The traces of `samples` (a list of d x n_k matrices) that the weight matrix
# W and `degree` (0: up to tr(Sigma^2) and tr(Sigma_k Sigma_l); 1: also
# tr(Sigma^3); 2: also tr(Sigma_k^2 Sigma_l) and the triangle term) ask for:
# tr1, tr2, tr3, tr11, tr21, triangle and the mean columns `means` (d x K),
# all at the common scale, the data times 2^-exponent.
sample_traces <- function(samples, W, degree) {
  tr <- sample_traces_cpp(samples, W, degree)
  e <- tr$exponents
  E <- max(e)
  shift <- e - E
  if (any(shift != 0)) {
    tr$tr1 <- ldexp(tr$tr1, 2 * shift)
    tr$tr2 <- ldexp(tr$tr2, 4 * shift)
    tr$tr3 <- ldexp(tr$tr3, 6 * shift)
    tr$tr11 <- ldexp(tr$tr11, outer(2 * shift, 2 * shift, "+"))
    tr$tr21 <- ldexp(tr$tr21, outer(4 * shift, 2 * shift, "+"))
    tr$means <- ldexp(tr$means, rep(shift, each = nrow(tr$means)))
  }
  tr$exponents <- NULL
  tr$exponent <- E
  tr
}

# `values` (named) computed at the scale 2^-E of the data, brought back to
# the data's scale: value k times 2^(powers[k] E), its degree in the data.
# A value that leaves the range of normal doubles there becomes Inf, or 0 or
# a subnormal with fewer digits; the attribute "note" then says so, with the
# value's order of magnitude, for the htest.
at_data_scale <- function(values, powers, E) {
  if (E == 0) return(values)
  out <- ldexp(values, powers * E)
  off <- is.finite(values) & values != 0 &
    (is.infinite(out) | abs(out) < .Machine$double.xmin)
  if (any(off)) {
    magnitude <- log10(abs(values[off])) + (powers * E)[off] * log10(2)
    attr(out, "note") <- sprintf(
      "%s is about %se%+d, beyond the range of doubles, and is reported as %s",
      names(values)[off],
      formatC(sign(values[off]) * 10^(magnitude - floor(magnitude)), digits = 2, format = "f"),
      as.integer(floor(magnitude)), ifelse(is.infinite(out[off]), format(out[off]), "0 or nearly"))
  }
  out
}

# The notes of values brought back by at_data_scale(), and a value without
# its note.
scale_notes <- function(...) {
  notes <- unlist(lapply(list(...), attr, "note"))
  if (length(notes)) notes
}
drop_note <- function(x) {
  attr(x, "note") <- NULL
  x
}
