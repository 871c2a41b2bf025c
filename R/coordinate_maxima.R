# The max-type statistic of the mean tests, and its combination with the
# sum statistic.
#
# The sum statistic averages the signal over all features: the most powerful
# test when many features move a little, and nearly blind when a few move a
# lot. The max-type statistic is the largest, over the features, of a
# coordinate statistic on the normal scale: the Welch t of two samples
# (Hall-corrected for its skewness), Welch's one-way analysis of variance of
# K samples, Hall's corrected t of one sample. It is calibrated by the same
# relabellings of the pooled columns as the sum (every relabelled data set
# studentized anew, so that unequal variances do not matter), or for one
# sample by sign flips of its columns; the combination refers the Cauchy
# combination of the two p-values to its own joint relabelling
# distribution, which keeps it exact under exchangeability.

# The coordinate statistic of the max for K samples (coordinate_maxima_cpp()
# kinds): the Hall-corrected Welch t for two, Welch's analysis of variance
# for more.
max_kind <- function(K) if (K == 2L) 1L else 2L

# Sign flips of n columns: column 1 keeps every sign (the observed data),
# columns 2 to B + 1 are drawn from R's stream one after the other, each
# sign +1 or -1 with equal chance.
draw_flips <- function(n, B) {
  flips <- matrix(1L, n, B + 1L)
  for (b in seq_len(B)) flips[, b + 1L] <- sample(c(-1L, 1L), n, replace = TRUE)
  flips
}

# The pooled columns of base matrices, centred by their pooled row means
# (two passes), for the coordinate statistics.
pooled_centred <- function(dense) centre_rows(do.call(cbind, dense))

# The maximum of the coordinate statistic over each set of `target` that
# has a statistic, for every labelling in `labels` (N x M, the observed
# labelling first) of the samples `which`, the first of them less `mu` (one
# value, or one per row of the data): list(maxima (M x S, NA for the other
# sets), first (for the whole data: the observed statistic of every
# feature)). Data not held in base matrices are read in blocks of rows, the
# maxima of the blocks combined.
relabelled_maxima <- function(target, which, labels, mu = 0, progress = FALSE) {
  kind <- max_kind(length(which))
  storage.mode(labels) <- "integer"
  engine <- function(Z, rows, progress) coordinate_maxima_cpp(Z, labels, kind, rows, progress)
  columns <- target$samples$columns[which]
  target_maxima(target, ncol(labels), mu, function(dense, shift) {
    dense[[which[[1L]]]] <- dense[[which[[1L]]]] - shift
    pooled_centred(dense[which])
  }, engine, function(block, shift) {
    first <- block[, columns[[1L]], drop = FALSE] - shift
    rest <- block[, unlist(columns[-1L], use.names = FALSE), drop = FALSE]
    pooled_centred(list(as.matrix(first), as.matrix(rest)))
  }, progress)
}

# The maxima of the one-sample coordinate statistic over each set under the
# sign flips `flips` (n x M, the observed signs first), the sample less `mu`:
# as relabelled_maxima().
flipped_maxima <- function(target, mu, flips, progress = FALSE) {
  storage.mode(flips) <- "integer"
  engine <- function(X, rows, progress) flipped_coordinate_maxima_cpp(X, flips, rows, progress)
  target_maxima(target, ncol(flips), mu, function(dense, shift) dense[[1L]] - shift, engine,
                function(block, shift) {
                  as.matrix(block[, target$samples$columns[[1L]], drop = FALSE]) - shift
                }, progress)
}

# The maxima of one engine (coordinate_maxima_cpp() or its one-sample
# form) over the sets of `target`: `prepare(dense, shift)` makes the
# engine's data of base matrices, `prepare_block(block, shift)` of a block of
# rows of data not held so, `shift` the hypothesised mean `mu` on their rows.
target_maxima <- function(target, M, mu, prepare, engine, prepare_block, progress) {
  samples <- target$samples
  maxima <- matrix(NA_real_, M, target$S)
  if (!target$whole) {
    ok <- target$ok
    if (any(ok)) {
      shift <- numeric(nrow(target$dense[[1L]]))
      for (i in which(ok)) shift[target$held_rows[[i]]] <- set_mu(target, mu, i)
      r <- engine(prepare(target$dense, shift), lapply(target$held_rows[ok], as.integer), 0L)
      maxima[, ok] <- r$maxima
    }
    return(list(maxima = maxima))
  }
  mu_rows <- rep_len(mu, samples$d)
  if (!is.null(samples$dense)) {
    X <- prepare(samples$dense, mu_rows)
    r <- engine(X, list(seq_len(nrow(X))), as.integer(progress))
    maxima[, 1L] <- r$maxima
    return(list(maxima = maxima, first = stats::setNames(r$first, rownames(X))))
  }
  parts <- fold_blocks(block_source(samples$x), function(block, span) {
    r <- engine(prepare_block(block, mu_rows[span]), list(seq_along(span)), 0L)
    list(maxima = r$maxima, first = r$first)
  }, list(), function(acc, part) {
    list(maxima = pmax(acc$maxima, part$maxima), first = c(acc$first, part$first))
  }, list(maxima = matrix(0, M, 1L), first = numeric()), target$backend)
  maxima[, 1L] <- parts$maxima
  list(maxima = maxima, first = stats::setNames(parts$first, rownames(samples$x)))
}

# The p-values of the max statistic of every set from its resampled maxima
# (M x S, the observed first), with where each comes from
# (resampling_p_value()).
max_p_values <- function(maxima) {
  out <- lapply(seq_len(ncol(maxima)), function(i) {
    m <- maxima[, i]
    if (is.na(m[[1L]])) return(list(p = NA_real_, source = NA_character_))
    resampling_p_value(m[[1L]], m[-1L], 0)
  })
  list(p = vapply(out, `[[`, 0, "p"), source = vapply(out, `[[`, "", "source"))
}

# The Cauchy combination of p-values (Liu and Xie 2020):
# sum_k tan(pi (1/2 - p_k)) / K, with its upper tail 1/2 - arctan(T)/pi
# under independence or any dependence of normal p-values. Written as
# 1 / tan(pi p) and arctan(1 / T) / pi, which keep tiny p-values (1/2 - p
# rounds to 1/2 below 1e-17, and 1/2 - arctan(T)/pi cancels for large T).
cauchy_statistic <- function(...) {
  p <- cbind(...)
  rowMeans(1 / tan(pi * p))
}
cauchy_upper <- function(T) ifelse(T > 0, atan(1 / T) / pi, 0.5 - atan(T) / pi)

# The combination of the sum and the max of every set: the Cauchy
# combination of their p-values, referred to its own joint distribution over
# the labellings where the sum was relabelled too (`sum_resampled`: M x S
# relabelled values of the sum's z, the observed first; the components'
# p-values are then their ranks among the M labellings, so that every
# labelling gets the same function of its data and the combination is exact
# under exchangeability), else to the Cauchy law (the analytic p-value of the
# sum with the relabelled max). Where fewer than `resampling_count_floor`
# labellings reach the observed combination, its p-value comes from the
# Cauchy law of the components' own p-values (`p_sum`, `p_max`, without a
# floor). Returns list(statistic, p, source).
combined_p_values <- function(p_sum, p_max, maxima, sum_resampled = NULL) {
  S <- length(p_sum)
  statistic <- cauchy_statistic(p_sum, p_max)
  if (is.null(sum_resampled)) {
    return(list(statistic = statistic, p = cauchy_upper(statistic),
                source = rep(NA_character_, S)))
  }
  p <- rep(NA_real_, S)
  source <- rep(NA_character_, S)
  for (i in seq_len(S)) {
    s <- sum_resampled[, i]
    m <- maxima[, i]
    if (is.na(p_sum[[i]]) || is.na(p_max[[i]])) next
    M <- length(s)
    rank_p <- function(x) (M - rank(x, ties.method = "min", na.last = FALSE) + 1) / M
    joint <- cauchy_statistic(rank_p(s), rank_p(m))
    count <- sum(joint[-1L] >= joint[[1L]])
    if (count >= resampling_count_floor) {
      r <- resampling_p_value(joint[[1L]], joint[-1L], 0)
      p[[i]] <- r$p
      source[[i]] <- "count"
    } else {
      p[[i]] <- cauchy_upper(statistic[[i]])
      source[[i]] <- "tail fit"
    }
  }
  list(statistic = statistic, p = p, source = source)
}

# The statistic a mean test reports (`statistic`: "sum", "max" or
# "combined") from the sum's calibrations `cal` (mean_calibrations()) of
# the sets of `target`: for "max" and "combined" the max-type statistic of
# the samples `which` under the sum's own relabellings (`relabelled`, from
# relabel_each(); the first of them where the max cannot afford them all),
# or under a design drawn here where the sum was not relabelled, or under
# sign flips for one sample (less `mu`). Returns NULL for "sum"; where the
# max would cost more than resampling_budget at any count and was not asked
# for (`chosen` FALSE), list(gave_way = what the method says); else
# list(kind (`statistic`), statistic (S), p, source, label, components (p of
# the sum and of the max), maxima, first, design, B).
max_component <- function(target, statistic, cal, relabelled, which, B, mu = 0,
                          chosen = TRUE) {
  if (statistic == "sum" || !any(target$ok)) return(NULL)
  samples <- target$samples
  progress <- target$whole && interactive()
  rows <- if (target$whole) samples$d else length(unique(unlist(target$held_rows[target$ok])))
  sizes <- samples$sizes[which]
  one <- length(samples$sizes) == 1L
  # Each relabelling adds up the columns of every group but the largest;
  # each flip those kept (half of them, on average).
  plan <- max_resampling_count(if (one) sizes[[1L]] / 2 else sum(sizes) - max(sizes), rows, B)
  if (!plan$fits && !chosen) {
    return(list(gave_way = sprintf(paste0(
      "; the sum alone: the max over %s features would cost more than the resampling budget ",
      "at any count of %s"), format(rows, big.mark = ","),
      if (one) "sign flips" else "relabellings")))
  }
  design <- relabelled$design
  sum_resampled <- if (!is.null(relabelled$permuted)) {
    vapply(relabelled$permuted, function(r) {
      if (is.null(r)) rep(NA_real_, design$B + 1L) else c(r$statistic, r$resampled)
    }, numeric(design$B + 1L))
  }
  if (one) {
    design <- list(seed = current_seed(), B = plan$B, requested = as.integer(B))
    m <- flipped_maxima(target, mu, draw_flips(sizes[[1L]], plan$B), progress)
    kind <- "the Hall-corrected t"
  } else {
    if (is.null(design)) {
      design <- list(seed = current_seed(), B = plan$B, requested = as.integer(B))
      design$labels <- draw_labellings(rep(seq_along(sizes), sizes), plan$B)
    } else if (design$B > plan$B) {
      # The first relabellings of the sum, for both.
      keep <- seq_len(plan$B + 1L)
      design$labels <- design$labels[, keep, drop = FALSE]
      design$B <- plan$B
      sum_resampled <- sum_resampled[keep, , drop = FALSE]
    }
    m <- relabelled_maxima(target, which, design$labels, mu, progress)
    kind <- if (length(which) == 2L) "the Hall-corrected Welch t" else
      "Welch's one-way analysis of variance"
  }
  pm <- max_p_values(m$maxima)
  max_label <- sprintf("the max over the features of %s, %d %s%s", kind, design$B,
                       if (one) "sign flips" else "relabellings",
                       if (design$B < B) sprintf(" of the %d asked for, by its cost", B) else "")
  out <- list(kind = statistic, maxima = m$maxima, first = m$first, design = design,
              B = design$B, components = cbind(sum = cal$p, max = pm$p))
  if (statistic == "max") {
    return(c(out, list(statistic = m$maxima[1L, ], p = pm$p, source = pm$source,
                       label = max_label)))
  }
  comb <- combined_p_values(cal$p, pm$p, m$maxima, sum_resampled)
  # A collection's method names the calibration its sets share.
  sum_label <- if (target$whole) cal$label[[1L]] else cal$shared
  c(out, list(statistic = comb$statistic, p = comb$p, source = comb$source,
              label = sprintf("the Cauchy combination of the sum (%s) and %s, %s",
                              sum_label, max_label,
                              if (is.null(sum_resampled)) "by the Cauchy law" else
                                "referred to their joint relabelling")))
}

# The number of relabellings (or sign flips) of the max, asked for B, where
# each adds up `added` columns of `rows` rows (about 1.5 operations per
# entry for its sums of powers, 30 per row for the coordinate statistics),
# as affordable_count() allows it: list(B, fits).
max_resampling_count <- function(added, rows, B) affordable_count(rows * (1.5 * added + 30), B)
