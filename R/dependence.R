# Whether the samples of a test look dependent (paired or repeated
# measurements of the same individuals), which the two-sample and k-sample
# tests assume they are not: one warning per call, for the whole data or for
# the sets of a collection.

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
  if (!is.null(ref) && !(ref$statistic < min(ref$resampled, na.rm = TRUE))) return(invisible(FALSE))
  warning(simpleWarning(sprintf(paste0(
    "%s do not look like independent samples: the estimate of ",
    "tr(Sigma1 Sigma2) (%s) exceeds sqrt(tr(Sigma1^2) tr(Sigma2^2)) (%s) by ",
    "far more than sampling noise explains (the covariance-equality ",
    "statistic lies %.1f standard errors below 0%s). Samples from the same individuals ",
    "(paired or repeated measurements) do this. The test assumes independent ",
    "samples and does not apply; %s"), samples,
    format(signif(C, 4)), format(signif(sqrt(A * B), 4)), -max(z_pooled, z_free),
    if (is.null(ref)) "" else sprintf(", and below all %d values of its permutation distribution",
                                      length(ref$resampled)),
    advice),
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
# of a test (test_samples(), with the products of the call where it has
# them), for the dependence warning of a test that has not computed it:
# `dependence_resamples` relabellings, drawn from R's stream with its state
# restored afterwards, so that the check leaves the stream where it was and
# gives the same answer for the same seed; NULL for samples not held in base
# matrices too large to relabel (relabelling_fits()), which the screen alone
# judges.
dependence_resamples <- 199L
dependence_reference <- function(samples, k, l, exponent, call) {
  # Samples too large to relabel are judged by the screen alone.
  if (!relabelling_fits(sample_subset(samples, c(k, l)))) return(function() NULL)
  function() {
    with_preserved_seed(equality_permutations(
      sample_subset(samples, c(k, l)), B = dependence_resamples, progress = FALSE,
      exponent = exponent, call = call))
  }
}

# The equality statistic of samples k and l (numbers among the relabelled
# groups) under every labelling of a relabelling (equality_permutations()
# or mean_permutations(): `permuted` traces, the observed labelling first),
# as a reference for warn_if_dependent().
relabelled_pair <- function(relabelling, k, l) {
  t <- relabelling$permuted
  T <- t$t2[k, ] + t$t2[l, ] - 2 * t$t11[k, l, ]
  list(statistic = T[[1L]], resampled = T[-1L])
}

# Columns paired by position. Two samples of n columns each, of which column
# i of one and column i of the other come from the same individual, have
# matched centred columns that are alike: M = sum_i <Y1_i, Y2_i> is large.
# For independent samples the columns of one are exchangeable against those
# of the other, so over the n! matchings M has mean 0 and variance
# ||C||_F^2 / (n - 1) = (n - 1) tr(Sigma1 Sigma2)-hat, C the doubly centred
# cross-Gram matrix, whatever the two laws and however their covariance
# matrices differ (the equality statistic cannot see pairing there). The
# check is M beyond `dependence_matched` of those standard deviations.
dependence_matched <- 5

# The sums over each row of the products of the two samples' centred
# entries, sum_i (x_ri - xbar_r)(y_ri - ybar_r), of base matrices x and y of
# the same shape, a chunk of rows at a time (the centring two-pass).
matched_row_products <- function(x, y) {
  out <- numeric(nrow(x))
  step <- max(1L, floor(chunk_bytes / (8 * ncol(x))))
  for (first in seq.int(1L, nrow(x), by = step)) {
    rows <- first:min(nrow(x), first + step - 1L)
    out[rows] <- rowSums(centre_rows(x[rows, , drop = FALSE]) *
                           centre_rows(y[rows, , drop = FALSE]))
  }
  out
}

# z of the matched columns of samples k and l (equal sizes) for every tested
# set of `target`, at the trace table's scale (NA where the sizes differ).
matched_z <- function(target, tr, k, l) {
  samples <- target$samples
  n <- samples$sizes[[k]]
  if (samples$sizes[[l]] != n || n < 3L) return(rep(NA_real_, sum(target$tested)))
  M <- if (target$whole && is.null(samples$dense)) {
    p <- samples$products
    start <- cumsum(c(0L, p$sizes))
    sum(p$gram[cbind(start[[k]] + seq_len(n), start[[l]] + seq_len(n))])
  } else {
    dense <- if (target$whole) samples$dense else target$dense
    r <- matched_row_products(dense[[k]], dense[[l]])
    if (target$whole) ldexp(sum(r), -2 * tr$exponent) else {
      ldexp(sums_by_set(r[unlist(target$held_rows[target$tested])], tr$set,
                        length(tr$exponent)), -2 * tr$exponent)
    }
  }
  # Where one sample lies far below the other's scale, tr(Sigma_k Sigma_l)
  # underflows at the common scale of the traces, and the check cannot be
  # made (NA rather than a z of Inf).
  t11 <- tr$tr11[k, l, ]
  ifelse(is.finite(t11) & t11 > 2^-900, M / sqrt((n - 1) * t11), NA_real_)
}

# The warning of matched columns (dependence_matched).
warn_matched <- function(z, samples, advice, call) {
  warning(simpleWarning(sprintf(paste0(
    "%s do not look like independent samples: column i of the one and column i of ",
    "the other are far more alike than random matchings of the columns make them (the ",
    "sum of their centred inner products lies %.1f standard deviations above 0), as ",
    "for measurements of the same individuals in the same order (paired or repeated ",
    "measurements). The test assumes independent samples and does not apply; %s"),
    samples, z, advice), call))
}

# The dependence check of a test on its target (targets.R): the pairs of
# samples `pairs` (a two-column matrix of sample numbers, checked in order)
# of every set that has a statistic, from the trace table `tr` of the
# tested sets, by two signs of samples of the same individuals:
#  * matched columns (dependence_matched), for two samples of equal size;
#  * the equality statistic below all its relabelled values
#    (warn_if_dependent()), against the relabellings the test drew
#    (`relabelled`, a list of S relabellings as relabel_each() returns them,
#    with `relabelled_groups` the samples they relabel) or else
#    `dependence_resamples` of its own, drawn with R's stream restored.
# The whole data warn for the first pair that looks dependent (with
# `advice$whole`; the normal screen of warn_if_dependent() is left out when
# the test drew at least `dependence_calibrated` relabellings). A
# collection warns once for all its sets (with `advice$sets`):
# dependence_over_sets(). `exponent`: each set's scale (S). Returns TRUE when
# it warned.
check_dependence <- function(target, tr, pairs, exponent, advice, call, relabelled = NULL,
                             relabelled_groups = NULL) {
  samples <- target$samples
  n <- as.double(samples$sizes)
  labels <- samples$labels
  named <- function(k, l) sprintf("`%s` and `%s`", labels[[k]], labels[[l]])
  # The pair's relabelled equality statistics of set i, where the test drew
  # them for both samples.
  drawn <- function(i, k, l) {
    at <- match(c(k, l), relabelled_groups)
    if (is.null(relabelled) || anyNA(at) || is.null(relabelled[[i]])) return(NULL)
    relabelled_pair(relabelled[[i]], at[[1L]], at[[2L]])
  }
  if (!target$whole) {
    return(dependence_over_sets(target, tr, pairs, exponent, advice$sets, call, drawn))
  }
  if (!target$ok) return(FALSE)
  for (p in seq_len(nrow(pairs))) {
    k <- pairs[p, 1L]
    l <- pairs[p, 2L]
    z <- matched_z(target, tr, k, l)
    if (isTRUE(z > dependence_matched)) {
      warn_matched(z, named(k, l), advice$whole, call)
      return(TRUE)
    }
    own <- drawn(1L, k, l)
    reference <- if (!is.null(own)) function() own else {
      dependence_reference(samples, k, l, exponent[[1L]], call)
    }
    if (warn_if_dependent(tr$tr2[k, 1L], tr$tr2[l, 1L], tr$tr11[k, l, 1L], n[[k]], n[[l]],
                          advice$whole, call, samples = named(k, l), reference = reference,
                          screen = is.null(own) || length(own$resampled) < dependence_calibrated)) {
      return(TRUE)
    }
  }
  FALSE
}

# The dependence check over the sets of a collection. Over hundreds of sets
# a rule of one set at a time cries wolf (a chance of 1/(B + 1) per set adds
# up, and the normal screen's standard errors are too small for small
# groups), so the sets are judged together. Samples of the same individuals
# put the equality statistic of nearly every set below all its relabelled
# values (of the test's own relabellings, shared by all sets, or
# `dependence_resamples` drawn for the sets whose statistic is negative,
# with R's stream restored), independent samples one set in B + 1 per pair
# of samples: the collection warns when those sets are at least
# `dependence_share` of the sets tested and more than chance explains
# (binomial, at `dependence_binomial`). Sets that fall together by chance
# (they share their samples) stay below that share but once in about
# B + 1 calls; the standardized position of a set's statistic among its
# relabelled values does not tell paired sets from chance extremes (measured
# -1.6 to -4.1 for paired sets of 25 to 300 genes at 20 columns). Sets whose
# matched columns lie beyond dependence_matched are named as well. One
# warning names them all.
dependence_binomial <- 0.001
dependence_share <- 0.05
dependence_over_sets <- function(target, tr, pairs, exponent, advice, call, drawn) {
  samples <- target$samples
  ok <- target$ok
  S <- target$S
  at <- which(target$tested)
  by_match <- logical(S)  # matched columns
  below <- logical(S)     # the equality statistic below all relabelled values
  counts <- NULL
  for (p in seq_len(nrow(pairs))) {
    k <- pairs[p, 1L]
    l <- pairs[p, 2L]
    z <- rep(NA_real_, S)
    z[at] <- matched_z(target, tr, k, l)
    by_match <- by_match | (ok & !is.na(z) & z > dependence_matched)
    T <- rep(NA_real_, S)
    T[at] <- tr$tr2[k, ] + tr$tr2[l, ] - 2 * tr$tr11[k, l, ]
    own <- lapply(seq_len(S), function(i) if (ok[[i]]) drawn(i, k, l))
    if (all(vapply(own[ok], is.null, TRUE))) {
      # The test drew none for this pair: relabellings of the pair alone,
      # one design for all sets, where the statistic is negative (a set
      # whose statistic is not negative cannot lie below all relabelled
      # values, whose mean is about 0).
      candidates <- ok & !is.na(T) & T < 0
      own <- vector("list", S)
      if (any(candidates)) {
        sizes <- samples$sizes[c(k, l)]
        own <- with_preserved_seed({
          design <- draw_design(sizes, max(target$sizes[candidates]), dependence_resamples)
          over_sets(candidates, function(i) {
            r <- equality_permutations(sample_subset(target_samples(target, i), c(k, l)),
                                       B = design$B, progress = FALSE,
                                       exponent = exponent[[i]], call = call,
                                       labels = design$labels)
            relabelled_pair(r, 1L, 2L)
          }, "Dependence check")
        })
        counts <- c(counts, design$B)
      } else {
        counts <- c(counts, dependence_resamples)
      }
    } else {
      counts <- c(counts, min(vapply(own[ok], function(r) length(r$resampled), 0L)))
    }
    below <- below | vapply(seq_len(S), function(i) {
      r <- own[[i]]
      !is.null(r) && r$statistic < min(r$resampled, na.rm = TRUE)
    }, TRUE)
  }
  # How many sets lie below all their relabelled values, against the chance
  # for independent samples.
  tested <- sum(ok)
  lying <- sum(below & ok)
  q <- min(1, nrow(pairs) / (min(counts) + 1))
  together <- lying >= dependence_share * tested &&
    stats::pbinom(lying - 1, tested, q, lower.tail = FALSE) <= dependence_binomial
  flagged <- which(by_match | (together & below & ok))
  if (!length(flagged)) return(invisible(FALSE))
  which_sets <- target$names[flagged]
  warning(simpleWarning(sprintf(paste0(
    "the samples do not look independent on %d of the %d sets tested (%s): their ",
    "columns are paired by position, or the estimate of tr(Sigma1 Sigma2) exceeds ",
    "sqrt(tr(Sigma1^2) tr(Sigma2^2)) by more than any relabelling of the columns gives on ",
    "more sets than chance explains, as for samples of the same individuals; the tests ",
    "assume independent samples and their p-values have no meaning there (set_test() ",
    "gives one set's warning in full); %s"), length(which_sets), tested,
    quoted_list(which_sets), advice), call))
  invisible(TRUE)
}
