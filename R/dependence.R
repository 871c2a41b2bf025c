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

# One warning for the sets whose samples do not look independent
# (warn_if_dependent() of each set: `check(i)` is TRUE for those), checked
# where `screened` (dependence_screen() of the set's traces) lets a set through.
warn_dependent_sets <- function(names, check, ok, screened, advice, call) {
  candidates <- which(ok & screened)
  dependent <- vapply(candidates, check, TRUE)
  if (!any(dependent)) return(invisible(FALSE))
  which_sets <- names[candidates[dependent]]
  warning(simpleWarning(sprintf(paste0(
    "the samples do not look independent on %d of the %d sets tested (%s): the estimate ",
    "of tr(Sigma1 Sigma2) exceeds sqrt(tr(Sigma1^2) tr(Sigma2^2)) by far more than ",
    "sampling noise explains, as for samples of the same individuals; the tests assume ",
    "independent samples and their p-values have no meaning there (set_test() gives one ",
    "set's warning in full); %s"), length(which_sets), sum(ok), quoted_list(which_sets),
    advice), call))
  invisible(TRUE)
}

# The dependence check of a test on its target (targets.R): the pairs of
# samples `pairs` (a two-column matrix of sample numbers, checked in order)
# of every set that has a statistic, from the trace table `tr` of the
# tested sets. The whole data warn for the first pair that looks dependent
# (warn_if_dependent(), with `advice$whole`; `screen` as there); a
# collection warns once for its sets (warn_dependent_sets(), with
# `advice$sets`), where a set is checked if any pair passes the normal
# screen, which the sets always keep.
# `reference(samples, k, l, i)` gives the permutation distribution of the
# equality statistic of pair k, l of set i (the samples of that set).
# Returns TRUE when it warned.
check_dependence <- function(target, tr, pairs, reference, advice, call, screen = TRUE) {
  samples <- target$samples
  n <- as.double(samples$sizes)
  labels <- samples$labels
  slot <- cumsum(target$tested)  # the trace table's column of each tested set
  pair_warns <- function(i, k, l, text, quiet) {
    j <- slot[[i]]
    check <- function() {
      warn_if_dependent(tr$tr2[k, j], tr$tr2[l, j], tr$tr11[k, l, j], n[[k]], n[[l]], text,
                        call, samples = sprintf("`%s` and `%s`", labels[[k]], labels[[l]]),
                        reference = reference(target_samples(target, i), k, l, i),
                        screen = screen || !target$whole)
    }
    isTRUE(if (quiet) suppressWarnings(check()) else check())
  }
  if (target$whole) {
    if (!target$ok) return(FALSE)
    for (p in seq_len(nrow(pairs))) {
      if (pair_warns(1L, pairs[p, 1L], pairs[p, 2L], advice$whole, FALSE)) return(TRUE)
    }
    return(FALSE)
  }
  screened <- logical(target$S)
  at <- which(target$tested)
  for (p in seq_len(nrow(pairs))) {
    k <- pairs[p, 1L]
    l <- pairs[p, 2L]
    screened[at] <- screened[at] |
      dependence_screen(tr$tr2[k, ], tr$tr2[l, ], tr$tr11[k, l, ], n[[k]], n[[l]])$pass
  }
  warn_dependent_sets(target$names, function(i) {
    for (p in seq_len(nrow(pairs))) {
      if (pair_warns(i, pairs[p, 1L], pairs[p, 2L], "", TRUE)) return(TRUE)
    }
    FALSE
  }, target$ok, screened, advice$sets, call)
}
