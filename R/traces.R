# The traces of a test's samples, as one table for any number of sets of
# rows: the whole data (one test) or each set of a collection.
#
# The trace routines bring each sample to unit scale by an exact power of two
# 2^-e_k and return its traces at that scale, so that no trace overflows or
# underflows whatever the units of the data. A test works at one common
# scale per set, that of its largest sample (E = max e_k): the statistic,
# its null moments and their ratios (z, degrees of freedom) are then the
# same doubles for data X and 2^j X, over the whole range of normal doubles.
# Reported estimates are brought back to the data's scale.
#
# A trace table for K samples and S sets (statistics.R reads it):
#   tr1, tr2, tr3  K x S: tr(Sigma_k), tr(Sigma_k^2), tr(Sigma_k^3)
#   tr11, tr21     K x K x S: tr(Sigma_k Sigma_l), tr(Sigma_k^2 Sigma_l)
#   triangle       S: the triangle term of three or more samples
#   means          R x K: the mean of each sample on the rows of every set,
#                  the sets one after the other
#   set            R: the set of each row of `means`
#   exponent       S: each set's scale, the data times 2^-exponent
#   large_sample   K (the whole data): TRUE where tr(Sigma^3) took its
#                  large-sample form (left out the C1 sum's off-diagonal
#                  cubes, beyond their budget; closed_forms.h)
# NaN where W or the degree did not ask for a trace, or the samples have too
# few columns for it.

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

# The traces of the whole data of `samples` (test_samples()) that the weight
# matrix W and `degree` (0: up to tr(Sigma^2) and tr(Sigma_k Sigma_l); 1: also
# tr(Sigma^3); 2: also tr(Sigma_k^2 Sigma_l) and the triangle term) ask for,
# as a table of one set. Samples held as base matrices give them from the
# data, the others from their products formed once (sample_products()).
whole_traces <- function(samples, W, degree) {
  K <- length(samples$sizes)
  if (!is.null(samples$dense)) {
    tr <- sample_traces_cpp(samples$dense, W, degree)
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
  } else {
    p <- samples$products
    tr <- if (p$route == "d x d") {
      products_traces_cpp(p$groups, W, degree, p$exponent)
    } else {
      gram_traces_cpp(p$gram, matrix(p$sizes, 1L), unname(p$means), W, degree, p$exponent)
    }
    E <- p$exponent
  }
  list(tr1 = matrix(tr$tr1, K), tr2 = matrix(tr$tr2, K), tr3 = matrix(tr$tr3, K),
       tr11 = array(tr$tr11, c(K, K, 1L)), tr21 = array(tr$tr21, c(K, K, 1L)),
       triangle = tr$triangle, means = tr$means, set = rep.int(1L, nrow(tr$means)),
       exponent = E, large_sample = tr$large_sample)
}

# What a test's `method` says when the tr(Sigma^3) of some of its samples
# (`large_sample` of a trace table, for the samples `which`) took the
# large-sample form: "" otherwise.
large_sample_label <- function(tr, which = TRUE) {
  if (!isTRUE(any(tr$large_sample[which]))) return("")
  paste0(", tr(Sigma^3) of the large samples in its large-sample form (without the C1 sum's ",
         "off-diagonal cubes; ?mean_test, Large samples)")
}

# The traces of the sets of rows `rows` (a list of row indices) of the base
# matrices `dense`, each set at its own common scale, from one native pass
# that gathers each set's rows into contiguous matrices.
collection_traces <- function(dense, rows, W, degree) {
  tr <- collection_traces_cpp(dense, rows, W, degree)
  e <- tr$exponents
  K <- nrow(e)
  S <- ncol(e)
  E <- e[1L, ]
  for (k in seq_len(K)[-1L]) E <- pmax(E, e[k, ])
  shift <- e - rep(E, each = K)
  set <- rep.int(seq_len(S), lengths(rows))
  if (any(shift != 0)) {
    tr$tr1 <- ldexp(tr$tr1, 2 * shift)
    tr$tr2 <- ldexp(tr$tr2, 4 * shift)
    tr$tr3 <- ldexp(tr$tr3, 6 * shift)
    first <- shift[rep(seq_len(K), K), , drop = FALSE]        # [k, l, s]: shift of k
    second <- shift[rep(seq_len(K), each = K), , drop = FALSE] # [k, l, s]: shift of l
    tr$tr11 <- ldexp(tr$tr11, 2 * first + 2 * second)
    tr$tr21 <- ldexp(tr$tr21, 4 * first + 2 * second)
    tr$means <- ldexp(tr$means, t(shift)[set, , drop = FALSE])
  }
  tr$exponents <- NULL
  tr$exponent <- E
  tr$set <- set
  tr
}

# Sums of `x` by set (`set` as in a trace table: the sets 1 to S, in order),
# each summed as sum() sums.
sums_by_set <- function(x, set, S) {
  if (S == 1L) return(sum(x))
  groups <- structure(set, levels = as.character(seq_len(S)), class = "factor")
  vapply(split(x, groups), sum, 0, USE.NAMES = FALSE)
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
