# What a test runs on, and the steps that every test takes on it.
#
# A test runs on its whole data (the user's call without `sets`; one
# statistic, an htest) or on each set of rows of a collection (with `sets`;
# a table, feature_sets.R). Both are a target of S sets, the whole data
# being S = 1, and every test takes the same steps on either: the traces of
# the tested sets (traces.R), their statistics (statistics.R), the sets
# without a statistic, the dependence check (dependence.R), the resampling
# of one shared design, the calibrations, and the result. A target:
#   whole     TRUE for the whole data
#   samples   the test's samples (test_samples()), with their products
#   S         the number of sets (1 for the whole data)
#   tested    logical, S: the sets whose traces are computed
#   reason    character, S: NA, or why a set has no result
#   backend   the call's backend (backend.R), for passes over the whole data
# and for a collection the sets' names, sizes, rows and the base matrices
# that hold them (collection_target()).

# The whole data of a test as its target. Samples not held in base matrices
# get their products now, in one pass (sample_products()) for the traces of
# `degree`; `pooled_over`: the groups that a mean test relabels;
# `relabels`: whether the test's calibration relabels the columns (which
# reads their Gram matrix).
whole_target <- function(samples, backend, call, pooled_over = NULL, degree = 0L,
                         relabels = !is.null(pooled_over)) {
  list(whole = TRUE, samples = sample_products(samples, pooled_over, backend, call, degree,
                                               relabels),
       S = 1L, tested = TRUE, reason = NA_character_, backend = backend)
}

# The trace table of the tested sets of `target`: W and `degree` as for
# whole_traces().
target_traces <- function(target, W, degree) {
  if (target$whole) return(whole_traces(target$samples, W, degree))
  collection_traces(target$dense, target$held_rows[target$tested], W, degree)
}

# The samples of set i of `target`.
target_samples <- function(target, i) {
  if (target$whole) return(target$samples)
  samples_on_rows(target$samples, target$dense, target$held_rows[[i]])
}

# A hypothesised mean `mu` (one value, or one per row of the data) on the
# rows of the tested sets, as the trace table's means have them.
target_mu <- function(target, mu) {
  if (target$whole || length(mu) == 1L) return(mu)
  mu[unlist(target$rows[target$tested], use.names = FALSE)]
}

# The hypothesised mean `mu` on the rows of set i.
set_mu <- function(target, mu, i) {
  if (target$whole || length(mu) == 1L) mu else mu[target$rows[[i]]]
}

# `values` of the tested sets spread over all S sets, NA for the others.
spread <- function(target, values) {
  out <- rep(NA_real_, target$S)
  out[target$tested] <- values
  out
}

# The sets of `target` that have a statistic, after those whose null variance
# is not positive (`flat`, over the tested sets) are set aside: the whole data
# then stop with what that means for the data (`data_what` names them), a set
# keeps its row with the reason. Returns the target with `ok` (logical, S).
settle_flat <- function(target, flat, what, data_what, value, call) {
  if (target$whole) {
    if (flat) check_positive_variance(value, what, data_what, call)
    target$ok <- TRUE
    return(target)
  }
  bad <- which(target$tested)[flat]
  target$reason[bad] <- sprintf(paste0(
    "the estimate of %s is not positive: the set's rows do not vary around their mean"), what)
  target$ok <- target$tested & is.na(target$reason)
  target
}

# The resampled statistics of every set of `target` that has a statistic,
# under one design of relabellings of groups of `sizes` columns drawn from
# R's stream (draw_design()): `engine(i, samples, labels, count, progress)`
# gives set i's, for that set's samples, with `count` the relabellings to ask
# for (B for the whole data, whose resampling reports it; the design's count
# for a set). The whole data are planned by their shape
# (the n x n route alone for data not held in base matrices); a collection by
# its largest set, whose count every set then uses. Returns list(permuted (a
# list of S, NULL for sets without a statistic), design).
relabel_each <- function(target, sizes, B, engine) {
  ok <- target$ok
  if (!any(ok)) return(list(permuted = vector("list", target$S), design = NULL))
  design <- if (target$whole) {
    draw_design(sizes, target$samples$d, B, square_only = is.null(target$samples$dense))
  } else {
    draw_design(sizes, max(target$sizes[ok]), B)
  }
  progress <- target$whole && interactive()
  count <- if (target$whole) B else design$B
  run <- function(i) engine(i, target_samples(target, i), design$labels, count, progress)
  permuted <- if (target$whole) list(run(1L)) else over_sets(ok, run, "Relabelling")
  list(permuted = permuted, design = design)
}

# Calls f(i) for the sets `ok` of S, with a progress line on long runs in
# an interactive session; NULL for the others.
over_sets <- function(ok, f, what) {
  out <- vector("list", length(ok))
  start <- proc.time()[["elapsed"]]
  shown <- FALSE
  todo <- which(ok)
  for (j in seq_along(todo)) {
    out[[todo[[j]]]] <- f(todo[[j]])
    if (interactive() && proc.time()[["elapsed"]] - start > 2) {
      shown <- TRUE
      cat(sprintf("\r%s: set %d of %d", what, j, length(todo)), file = stderr())
    }
  }
  if (shown) cat("\n", file = stderr())
  out
}

# The p-values of resampled statistics (relabel_each()) and where each comes
# from ("count" or "tail fit", resampling_p_value()); NA where a set has none.
resampled_p_values <- function(permuted) {
  out <- lapply(permuted, function(r) {
    if (is.null(r)) list(p = NA_real_, source = NA_character_) else {
      resampling_p_value(r$statistic, r$resampled, r$scale)
    }
  })
  list(p = vapply(out, `[[`, 0, "p"), source = vapply(out, `[[`, "", "source"))
}

# The first resampling of a design (for the counts and route that every set
# shares); NULL when no set was resampled (none has a statistic).
first_resampling <- function(permuted) {
  done <- Filter(Negate(is.null), permuted)
  if (length(done)) done[[1L]]
}
