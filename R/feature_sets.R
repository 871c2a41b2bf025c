# Tests over collections of feature sets: every test run on each of many
# sets of rows (gene sets: 10^2 to 10^4 overlapping sets of 5 to 500 genes)
# of the same data, for a table of p-values with false discovery rate
# control.
#
# Shared work: the data are checked once (test_samples()); the traces of
# every set come from one native call (set_traces_cpp), which gathers each
# set's rows into contiguous matrices and forms their products by the route
# that the set's shape calls for; the statistics, z and p-values are then
# computed for all sets at once. Data not held in base matrices are read
# once: the union of the sets' rows, as a base matrix. Resampling
# calibrations draw one design (the relabellings) for all sets. Every row
# of the table equals the test on that set's rows alone, which set_test()
# runs (with the shared design restored).

# The largest base matrix of the sets' rows that a test over sets makes of
# data not held in base matrices: 4 GiB.
max_set_rows_bytes <- 2^32

# The sets of rows `sets` of data with `d` rows and the row names
# `row_names` (NULL when it has none), checked: a list of row indices or of
# row names, its names naming the sets ("set1", ... where none is given).
# Duplicated rows of a set are dropped (the first kept); an empty set is
# valid (and has no test). `data_arg` names the data for messages. Returns
# list(rows (integer vectors), names, sizes).
check_sets <- function(sets, d, row_names, data_arg, call) {
  if (!is.list(sets) || is.data.frame(sets) || is.object(sets)) {
    stop_arg(sprintf(paste0(
      "`sets` must be a list of sets of rows, each a vector of row indices or row ",
      "names of `%s`, not %s"), data_arg, describe_object(sets)), call)
  }
  S <- length(sets)
  if (S == 0L) stop_arg("`sets` must hold at least one set of rows, not an empty list", call)
  set_names <- names(sets)
  if (is.null(set_names)) set_names <- character(S)
  unnamed <- is.na(set_names) | set_names == ""
  set_names[unnamed] <- paste0("set", which(unnamed))
  twice <- unique(set_names[duplicated(set_names)])
  if (length(twice)) {
    stop_arg(sprintf(paste0(
      "`sets` must have distinct names, which name the sets in the result; %s ",
      "appear%s more than once"), quoted_list(twice), if (length(twice) == 1L) "s" else ""),
      call)
  }
  rows <- all_set_rows(sets, d, row_names)
  if (!is.null(rows)) return(list(rows = rows, names = set_names, sizes = lengths(rows)))
  named_rows <- NULL
  rows <- vector("list", S)
  for (s in seq_len(S)) {
    x <- sets[[s]]
    what <- sprintf("set \"%s\"", set_names[[s]])
    if (is.null(x)) {
      rows[[s]] <- integer()
      next
    }
    if (is.factor(x) || !(is.character(x) || is.numeric(x)) || is.object(x) ||
        !is.null(dim(x)) && length(dim(x)) > 1L) {
      stop_arg(sprintf(paste0(
        "`sets` must hold vectors of row indices (whole numbers) or row names (character) ",
        "of `%s`; %s is %s%s"), data_arg, what,
        if (is.factor(x)) "a factor" else describe_object(x),
        if (is.factor(x)) "; give its row names with as.character()" else ""), call)
    }
    if (anyNA(x)) {
      stop_arg(sprintf("`sets` must hold rows without NA; %s has %d NA", what, sum(is.na(x))),
               call)
    }
    if (is.character(x)) {
      if (is.null(row_names)) {
        stop_arg(sprintf(paste0(
          "`sets` gives rows by name (%s), but `%s` has no row names; give row ",
          "indices, or set the row names of `%s`"), what, data_arg, data_arg), call)
      }
      if (is.null(named_rows)) {
        dup <- unique(row_names[duplicated(row_names)])
        if (length(dup)) {
          stop_arg(sprintf(paste0(
            "`sets` gives rows by name (%s), but the row names of `%s` are not unique ",
            "(%s); give row indices"), what, data_arg, quoted_list(dup)), call)
        }
        named_rows <- TRUE
      }
      at <- match(x, row_names)
      if (anyNA(at)) {
        unknown <- unique(x[is.na(at)])
        stop_arg(sprintf(paste0(
          "`sets` must name rows of `%s`; %d name%s of %s %s not among its row names: %s"),
          data_arg, length(unknown), if (length(unknown) == 1L) "" else "s", what,
          if (length(unknown) == 1L) "is" else "are", quoted_list(unknown)), call)
      }
      rows[[s]] <- unique(at)
    } else {
      bad <- !(x >= 1 & x <= d & x == trunc(x))
      if (any(bad)) {
        stop_arg(sprintf(paste0(
          "`sets` must hold row indices from 1 to %d (the rows of `%s`); %s has %s"),
          d, data_arg, what, paste(format(utils::head(unique(x[bad]), 5L), trim = TRUE),
                                   collapse = ", ")),
          call)
      }
      rows[[s]] <- unique(as.integer(x))
    }
  }
  list(rows = rows, names = set_names, sizes = lengths(rows))
}

# The rows of the usual collections, checked over all sets at once: every
# set a plain vector (no attributes) of row indices, or every set one of row
# names of data with unique row names, looked up in one match(). The rows
# are those check_sets() finds set by set (duplicates dropped, the first
# kept). NULL for any other collection, or one with a fault, which
# check_sets() then takes set by set for its message.
all_set_rows <- function(sets, d, row_names) {
  type <- vapply(sets, function(x) if (is.null(attributes(x))) typeof(x) else "", "")
  if (all(type %in% c("integer", "double"))) {
    rows <- unlist(sets, use.names = FALSE)
    if (anyNA(rows) || !all(rows >= 1 & rows <= d & rows == trunc(rows))) return(NULL)
  } else if (all(type == "character") && !is.null(row_names) && !anyDuplicated(row_names)) {
    rows <- match(unlist(sets, use.names = FALSE), row_names)
    if (anyNA(rows)) return(NULL)
  } else {
    return(NULL)
  }
  set <- rep.int(seq_along(sets), lengths(sets))
  first <- !duplicated((set - 1) * as.double(d) + rows)
  unname(split(as.integer(rows)[first],
               structure(set[first], levels = as.character(seq_along(sets)), class = "factor")))
}

# "\"a\", \"b\", \"c\" and 4 more".
quoted_list <- function(x, shown = 5L) {
  text <- paste0("\"", utils::head(x, shown), "\"", collapse = ", ")
  if (length(x) > shown) text <- sprintf("%s and %d more", text, length(x) - shown)
  text
}

# The samples of a test over sets as base matrices that hold every row of
# the sets: `samples` themselves when they are held so, else the union of
# the sets' rows read once (x[union, ], which reads no other rows), checked
# for finite values. Returns list(dense, rows): the sets' rows in `dense`.
set_data <- function(samples, rows, data_arg, grouped, call) {
  if (!is.null(samples$dense)) return(list(dense = samples$dense, rows = rows))
  union <- sort(unique(unlist(rows)))
  N <- sum(samples$sizes)
  bytes <- 8 * length(union) * N
  if (bytes > max_set_rows_bytes) {
    stop_arg(sprintf(paste0(
      "the sets use %s rows of `%s`; for data not held in base matrices they are read ",
      "once as a base matrix of %s x %s, which would take %s, and at most %s is allowed: ",
      "test fewer or smaller sets at a time"),
      format(length(union), big.mark = ","), data_arg, format(length(union), big.mark = ","),
      format(N, big.mark = ","), format_bytes(bytes / 8), format_bytes(max_set_rows_bytes / 8)),
      call)
  }
  block <- as.matrix(samples$x[union, , drop = FALSE])
  dense <- lapply(samples$columns, function(j) block[, j, drop = FALSE])
  if (grouped) {
    check_finite(block, data_arg, call)
  } else {
    for (k in seq_along(dense)) check_finite(dense[[k]], samples$labels[[k]], call)
  }
  list(dense = dense, rows = lapply(rows, match, union))
}

# The traces of the sets of rows `rows` of the base matrices `dense` that W
# and `degree` ask for (see sample_traces()), each set at its own common
# scale: tr1, tr2, tr3 (K x S), tr11 and tr21 (K x K x S), triangle (S),
# means (the sets' rows one after the other x K), exponent (S) and `set`,
# the set of each row of `means`.
set_traces <- function(dense, rows, W, degree) {
  tr <- set_traces_cpp(dense, rows, W, degree)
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

# Sums of `x` by set (`set` as set_traces() gives it: the sets 1 to S, in
# order), each summed as sum() sums.
sums_by_set <- function(x, set, S) {
  groups <- structure(set, levels = as.character(seq_len(S)), class = "factor")
  vapply(split(x, groups), sum, 0, USE.NAMES = FALSE)
}

# The samples of a test (test_samples()) cut down to the rows `r` of the
# base matrices `dense`.
set_samples <- function(samples, dense, r) {
  list(dense = lapply(dense, function(x) x[r, , drop = FALSE]), labels = samples$labels,
       sizes = samples$sizes, d = length(r))
}

# The preparation shared by the tests over sets: the sets checked against
# the data, the data as base matrices, and which sets have at least
# `min_rows` rows (the others get a reason).
prepare_sets <- function(samples, sets, min_rows, data_arg, row_names, grouped, call,
                         needs = "") {
  parsed <- check_sets(sets, samples$d, row_names, data_arg, call)
  data <- set_data(samples, parsed$rows, data_arg, grouped, call)
  S <- length(parsed$rows)
  reason <- rep(NA_character_, S)
  reason[parsed$sizes == 0L] <- "no rows"
  reason[parsed$sizes > 0L & parsed$sizes < min_rows] <- needs
  c(parsed, data[c("dense")], list(dense_rows = data$rows, reason = reason))
}

# The shared design of a resampling calibration over sets: the labellings
# of groups of `sizes` columns, drawn once from R's stream for the largest
# set (the count a single set of that size would use; every smaller set
# uses as many), with the stream's state before the draw, from which a
# single-set call draws the same labellings.
shared_labellings <- function(sizes, largest, B) {
  plan <- resampling_plan(sizes, largest, B)
  seed <- current_seed()
  list(labels = draw_labellings(rep(seq_along(sizes), sizes), plan$B), seed = seed,
       B = plan$B, requested = plan$requested)
}

# R's random stream's state, set up first if R has not used it yet.
current_seed <- function() {
  env <- globalenv()
  if (!exists(".Random.seed", envir = env, inherits = FALSE)) set.seed(NULL)
  get(".Random.seed", envir = env, inherits = FALSE)
}

# One warning for the sets whose samples do not look independent
# (warn_if_dependent() of each set: `check(i)` is TRUE for those), checked
# where `screened` (dependence_screen() of the set's traces) lets a set through.
warn_dependent_sets <- function(names, check, ok, screened, advice, call) {
  candidates <- which(ok & screened)
  dependent <- vapply(candidates, function(i) isTRUE(suppressWarnings(check(i))), TRUE)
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

# dependence_screen() of samples k and l of the S sets, from the traces `tr`
# of the sets `at` (set_traces()); FALSE for the others.
screened_sets <- function(S, at, tr, k, l, n1, n2) {
  out <- logical(S)
  out[at] <- dependence_screen(tr$tr2[k, ], tr$tr2[l, ], tr$tr11[k, l, ], n1, n2)$pass
  out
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

# The p-value and calibration columns of mean tests over sets from z, v, k3
# (NA where a set has no test) and the permuted values of each set.
mean_set_calibrations <- function(z, v, k3, ok, calibration, permuted = NULL) {
  p <- rep(NA_real_, length(z))
  used <- rep(NA_character_, length(z))
  if (calibration == "permutation") {
    for (i in which(ok)) {
      p[[i]] <- resampling_p_value(permuted[[i]]$statistic, permuted[[i]]$resampled,
                                   permuted[[i]]$scale)
    }
    used[ok] <- "permutation"
  } else if (any(ok)) {
    cal <- mean_p_values(z[ok], v[ok], k3[ok], calibration)
    p[ok] <- cal$p
    used[ok] <- cal$used
  }
  list(p = p, used = used)
}

# The reason of a set whose null variance is not positive.
flat_reason <- function(what) {
  sprintf("the estimate of %s is not positive: the set's rows do not vary around their mean",
          what)
}

# mean_test() with `sets`.
mean_sets_test <- function(samples, sets, mu, calibration, B, data.name, call, grouped,
                           row_names) {
  prep <- prepare_sets(samples, sets, 1L, "X", row_names, grouped, call)
  S <- length(prep$rows)
  ok <- is.na(prep$reason)
  K <- length(samples$sizes)
  n <- as.double(samples$sizes)
  # The third cumulant serves the chi-squared calibration alone.
  degree <- if (calibration != "chisq3") 0L else if (K == 1L) 1L else 2L
  tr <- set_traces(prep$dense, prep$dense_rows[ok], matrix(1, K, K), degree)
  E <- tr$exponent
  mu_rows <- if (length(mu) == 1L) rep(mu, length(tr$set)) else mu[unlist(prep$rows[ok])]
  centre <- if (K == 1L) tr$means[, 1L] else tr$means[, 1L] - tr$means[, 2L]
  # mu at each set's scale (a zero mu is zero at every scale).
  if (any(mu_rows != 0)) centre <- centre - ldexp(mu_rows, -E[tr$set])
  squares <- sums_by_set(centre^2, tr$set, sum(ok))
  stat <- z <- v <- k3 <- rep(NA_real_, S)
  if (K == 1L) {
    stat[ok] <- squares - tr$tr1[1L, ] / n
    v[ok] <- 2 * tr$tr2[1L, ] / (n * (n - 1))
    k3[ok] <- 8 * (n - 2) * tr$tr3[1L, ] / (n^2 * (n - 1)^2)
    what <- "tr(Sigma^2)"
  } else {
    n1 <- n[[1L]]
    n2 <- n[[2L]]
    stat[ok] <- squares - tr$tr1[1L, ] / n1 - tr$tr1[2L, ] / n2
    v[ok] <- 2 * tr$tr2[1L, ] / (n1 * (n1 - 1)) + 2 * tr$tr2[2L, ] / (n2 * (n2 - 1)) +
      4 * tr$tr11[1L, 2L, ] / (n1 * n2)
    k3[ok] <- 8 * (n1 - 2) * tr$tr3[1L, ] / (n1^2 * (n1 - 1)^2) +
      8 * (n2 - 2) * tr$tr3[2L, ] / (n2^2 * (n2 - 1)^2) +
      24 * tr$tr21[1L, 2L, ] / (n1^2 * n2) + 24 * tr$tr21[2L, 1L, ] / (n1 * n2^2)
    what <- "tr(Sigma1^2) + tr(Sigma2^2)"
  }
  exponent <- rep(0L, S)
  exponent[ok] <- E
  at <- which(ok)  # the traces' column of each set
  slot <- integer(S)
  slot[at] <- seq_along(at)
  flat <- ok & !(v > 0)
  prep$reason[flat] <- flat_reason(what)
  ok <- ok & !flat
  z[ok] <- stat[ok] / sqrt(v[ok])
  mu_of <- function(i) if (length(mu) == 1L) mu else mu[prep$rows[[i]]]
  design <- NULL
  permuted <- NULL
  if (K == 2L) {
    pair <- sprintf("`%s` and `%s`", samples$labels[[1L]], samples$labels[[2L]])
    if (calibration == "permutation" && any(ok)) {
      design <- shared_labellings(samples$sizes, max(prep$sizes[ok]), B)
      permuted <- over_sets(ok, function(i) {
        mean_permutations(shift_first_sample(set_samples(samples, prep$dense, prep$dense_rows[[i]]),
                                             mu_of(i), call),
                          matrix(c(1, -1, -1, 1), 2L), B = design$B, progress = FALSE,
                          exponent = exponent[[i]], call = call, labels = design$labels)
      }, "Relabelling")
    }
    warn_dependent_sets(prep$names, function(i) {
      j <- slot[[i]]
      warn_if_dependent(tr$tr2[1L, j], tr$tr2[2L, j], tr$tr11[1L, 2L, j], n1, n2, "", call,
                        samples = pair, reference = dependence_reference(
                          set_samples(samples, prep$dense, prep$dense_rows[[i]]), 1L, 2L,
                          exponent[[i]], NULL, call))
    }, ok, screened_sets(S, at, tr, 1L, 2L, n1, n2),
    "for paired columns, test the differences with mean_test(X - Y, sets = ).", call)
  }
  cal <- mean_set_calibrations(z, v, k3, ok, calibration, permuted)
  stat[ok] <- ldexp(stat[ok], 2 * exponent[ok])
  method <- if (K == 1L) "One-sample high-dimensional mean test (Chen-Qin statistic)" else
    "Two-sample high-dimensional mean test, unequal covariances (Chen-Qin statistic)"
  new_sets_result(
    prep, stat, z, cal$p, cal$used, ok, method = method, calibration = calibration,
    statistic.name = if (K == 1L) "W1" else "T", data.name = data.name, design = design,
    state = list(test = "mean_test", names = prep$names, dense = prep$dense, rows = prep$dense_rows,
                 args = list(mu = mu, mu_rows = prep$rows, calibration = calibration,
                             B = if (is.null(design)) B else design$B)))
}

# ksample_mean_test() with `sets`: W, the involved groups and whether the
# hypotheses are contrasts as the test has them.
ksample_sets_test <- function(samples, sets, G, weights, calibration, B, W, contrasts,
                              involved, data.name, call, grouped, data_arg, row_names) {
  prep <- prepare_sets(samples, sets, 1L, data_arg, row_names, grouped, call)
  S <- length(prep$rows)
  ok <- is.na(prep$reason)
  K <- length(samples$sizes)
  n <- as.double(samples$sizes)
  # The third cumulant serves the chi-squared calibration alone.
  tr <- set_traces(prep$dense, prep$dense_rows[ok], W,
                   if (calibration == "chisq3" && all(n[involved] >= 6)) 2L else 0L)
  E <- tr$exponent
  own <- diag(W) != 0
  cross <- W != 0 & row(W) != col(W)
  crossed_own <- cross & own[row(W)]
  at <- which(ok)
  slot <- integer(S)
  slot[at] <- seq_along(at)
  stat <- z <- v <- k3 <- rep(NA_real_, S)
  means <- split.data.frame(tr$means, structure(tr$set, levels = as.character(seq_along(at)),
                                                 class = "factor"))
  tr1_terms <- diag(W) * tr$tr1 / n
  stat[ok] <- vapply(seq_along(at), function(j) {
    m <- means[[j]]
    if (contrasts) m <- m - drop(m %*% (n / sum(n)))
    sum(W * crossprod(m)) - sum(tr1_terms[, j])
  }, 0)
  flat_cube <- function(a) matrix(a, K * K)
  v[ok] <- colSums((diag(W)^2 * 2 * tr$tr2 / (n * (n - 1)))[own, , drop = FALSE]) +
    colSums((as.vector(W^2 * 2) * flat_cube(tr$tr11) / as.vector(tcrossprod(n)))[cross, , drop = FALSE])
  k3[ok] <- colSums((diag(W)^3 * 8 * (n - 2) * tr$tr3 / (n^2 * (n - 1)^2))[own, , drop = FALSE]) +
    24 * colSums((as.vector(diag(W) * W^2) * flat_cube(tr$tr21) /
                    as.vector(outer(n^2, n)))[crossed_own, , drop = FALSE]) + 48 * tr$triangle
  exponent <- rep(0L, S)
  exponent[ok] <- E
  flat <- ok & !(v > 0)
  prep$reason[flat] <- flat_reason("every tr(Sigma_k^2) and tr(Sigma_k Sigma_l)")
  ok <- ok & !flat
  z[ok] <- stat[ok] / sqrt(v[ok])
  # The sets whose pairs of samples pass the dependence screen, any pair.
  screened <- logical(S)
  for (k in which(own)) {
    for (l in which(cross[k, ] & seq_len(K) > k)) {
      screened <- screened | screened_sets(S, at, tr, k, l, n[[k]], n[[l]])
    }
  }
  warn_dependent_sets(prep$names, function(i) {
    j <- slot[[i]]
    r <- prep$dense_rows[[i]]
    for (k in which(own)) {
      for (l in which(cross[k, ] & seq_len(K) > k)) {
        if (warn_if_dependent(
          tr$tr2[k, j], tr$tr2[l, j], tr$tr11[k, l, j], n[[k]], n[[l]], "", call,
          samples = sprintf("`%s` and `%s`", samples$labels[[k]], samples$labels[[l]]),
          reference = dependence_reference(set_samples(samples, prep$dense, r), k, l,
                                           exponent[[i]], NULL, call))) {
          return(TRUE)
        }
      }
    }
    FALSE
  }, ok, screened, "", call)
  design <- NULL
  permuted <- NULL
  if (calibration == "permutation" && any(ok)) {
    design <- shared_labellings(samples$sizes[involved], max(prep$sizes[ok]), B)
    permuted <- over_sets(ok, function(i) {
      mean_permutations(sample_subset(set_samples(samples, prep$dense, prep$dense_rows[[i]]),
                                      which(involved)),
                        W[involved, involved, drop = FALSE], B = design$B, progress = FALSE,
                        exponent = exponent[[i]], call = call, labels = design$labels)
    }, "Relabelling")
  }
  cal <- mean_set_calibrations(z, v, k3, ok, calibration, permuted)
  stat[ok] <- ldexp(stat[ok], 2 * exponent[ok])
  new_sets_result(
    prep, stat, z, cal$p, cal$used, ok,
    method = sprintf(paste("High-dimensional test of G mu = 0 for %d groups, unequal",
                           "covariances (%s weights)"), K, weights),
    calibration = calibration, statistic.name = "T", data.name = data.name, design = design,
    state = list(test = "ksample_mean_test", names = prep$names, dense = prep$dense, rows = prep$dense_rows,
                 args = list(G = G, weights = weights, calibration = calibration,
                             B = if (is.null(design)) B else design$B)))
}

# cov_equality_test() with `sets`.
equality_sets_test <- function(samples, sets, calibration, B, data.name, call, grouped,
                               row_names) {
  prep <- prepare_sets(samples, sets, 1L, "X", row_names, grouped, call)
  S <- length(prep$rows)
  ok <- is.na(prep$reason)
  n1 <- as.double(samples$sizes[[1L]])
  n2 <- as.double(samples$sizes[[2L]])
  tr <- set_traces(prep$dense, prep$dense_rows[ok], matrix(1, 2L, 2L), 1L)
  A <- B_ <- C <- effective <- stat <- z <- rep(NA_real_, S)
  A[ok] <- tr$tr2[1L, ]
  B_[ok] <- tr$tr2[2L, ]
  C[ok] <- tr$tr11[1L, 2L, ]
  exponent <- rep(0L, S)
  exponent[ok] <- tr$exponent
  # The pooled effective dimension, as the test has it.
  cubic1 <- tr$tr3[1L, ]
  cubic2 <- tr$tr3[2L, ]
  f1 <- is.finite(cubic1)
  f2 <- is.finite(cubic2)
  weights <- n1 * f1 + n2 * f2
  pooled3 <- (ifelse(f1, n1 * cubic1, 0) + ifelse(f2, n2 * cubic2, 0)) / weights
  pooled2 <- (ifelse(f1, n1 * A[ok], 0) + ifelse(f2, n2 * B_[ok], 0)) / weights
  effective[ok] <- ifelse(weights > 0 & pooled3 > 0 & pooled2 > 0,
                          1 / (pooled3 / (pooled2 * sqrt(pooled2)))^2, NA_real_)
  flat <- ok & !(A + B_ > 0)
  prep$reason[flat] <- flat_reason("tr(Sigma1^2) + tr(Sigma2^2)")
  ok <- ok & !flat
  stat[ok] <- A[ok] + B_[ok] - 2 * C[ok]
  z[ok] <- equality_z(A[ok], B_[ok], C[ok], n1, n2)
  p <- rep(NA_real_, S)
  p[ok] <- normal_upper(z[ok])
  design <- NULL
  permuted <- NULL
  if (calibration == "permutation" && any(ok)) {
    design <- shared_labellings(samples$sizes, max(prep$sizes[ok]), B)
    permuted <- over_sets(ok, function(i) {
      equality_permutations(set_samples(samples, prep$dense, prep$dense_rows[[i]]),
                            B = design$B, progress = FALSE, exponent = exponent[[i]],
                            call = call, labels = design$labels)
    }, "Relabelling")
    for (i in which(ok)) {
      p[[i]] <- resampling_p_value(permuted[[i]]$statistic, permuted[[i]]$resampled,
                                   permuted[[i]]$scale)
    }
  }
  pair <- sprintf("`%s` and `%s`", samples$labels[[1L]], samples$labels[[2L]])
  dependent <- warn_dependent_sets(prep$names, function(i) {
    reference <- if (is.null(permuted)) {
      dependence_reference(set_samples(samples, prep$dense, prep$dense_rows[[i]]), 1L, 2L,
                           exponent[[i]], NULL, call)
    } else {
      function() permuted[[i]]
    }
    warn_if_dependent(A[[i]], B_[[i]], C[[i]], n1, n2, "", call, samples = pair,
                      reference = reference)
  }, ok, dependence_screen(A, B_, C, n1, n2)$pass, "", call)
  low <- ok & !is.na(effective) & effective < low_effective_dimension
  if (calibration == "normal" && !dependent && any(low)) {
    warning(simpleWarning(sprintf(paste0(
      "the estimated effective dimension tr(Sigma^2)^3 / tr(Sigma^3)^2 (pooled) is below ",
      "%d on %d of the %d sets tested (%s): a few directions dominate their covariance ",
      "matrices, and there the normal calibration of this test is unreliable (liberal); ",
      "the default calibration = \"permutation\" holds there"), low_effective_dimension,
      sum(low), sum(ok), quoted_list(prep$names[low])), call))
  }
  stat[ok] <- ldexp(stat[ok], 4 * exponent[ok])
  used <- ifelse(ok, calibration, NA_character_)
  new_sets_result(
    prep, stat, z, p, used, ok,
    method = "High-dimensional test of Sigma1 = Sigma2 (Li-Chen statistic, pooled scale)",
    calibration = calibration, statistic.name = "T", data.name = data.name, design = design,
    state = list(test = "cov_equality_test", names = prep$names, dense = prep$dense, rows = prep$dense_rows,
                 args = list(calibration = calibration, B = if (is.null(design)) B else design$B)))
}

# cov_identity_test() and cov_sphericity_test() with `sets`.
covariance_sets_test <- function(samples, sets, calibration, B, shape, data.name, call,
                                 row_names) {
  identity <- shape == "identity"
  prep <- prepare_sets(samples, sets, if (identity) 1L else 2L, "X", row_names, FALSE, call,
                       needs = "1 row: the sphericity test needs at least 2")
  S <- length(prep$rows)
  ok <- is.na(prep$reason)
  n <- as.double(samples$sizes)
  d <- as.double(prep$sizes[ok])
  tr <- set_traces(prep$dense, prep$dense_rows[ok], matrix(1), 0L)
  E <- tr$exponent
  t1 <- tr$tr1[1L, ]
  t2 <- tr$tr2[1L, ]
  stat <- rep(NA_real_, S)
  if (identity) {
    # As the test has it: the largest scale factored out.
    stat[ok] <- ifelse(E == 0, t2 / d - 2 * t1 / d + 1,
                       ifelse(E > 0,
                              ldexp(t2 / d - ldexp(2 * t1 / d, -2 * E) + ldexp(1, -4 * E), 4 * E),
                              ldexp(ldexp(t2 / d, 2 * E) - 2 * t1 / d, 2 * E) + 1))
    df <- d * (d + 1) / 2
  } else {
    flat <- !(t1 > 0)
    prep$reason[which(ok)[flat]] <- flat_reason("tr(Sigma)")
    stat[ok] <- ifelse(flat, NA_real_, (t2 / d) / (t1 / d)^2 - 1)
    df <- d * (d + 1) / 2 - 1
  }
  sizes <- prep$sizes
  tested <- ok
  ok <- ok & is.na(prep$reason)
  keep <- ok[tested]
  df <- df[keep]
  d <- d[keep]
  z <- rep(NA_real_, S)
  z[ok] <- n * stat[ok] / 2
  p <- rep(NA_real_, S)
  p[ok] <- switch(calibration,
    chisq = chisq_upper(df, d * sqrt(n * (n - 1)) * stat[ok] / 2),
    normal = normal_upper(z[ok]),
    simulated = NA_real_)
  seeds <- NULL
  draws <- NULL
  if (calibration == "simulated" && any(ok)) {
    # One simulated null law per set size (the law depends on n and d), in
    # the order of the sets, with the stream's state before each.
    seeds <- list()
    for (size in unique(sizes[ok])) {
      seeds[[as.character(size)]] <- current_seed()
      plan <- simulation_plan(n, size, B)
      simulated <- covariance_simulations(n, size, plan$B, shape, progress = FALSE)
      at <- ok & sizes == size
      p[at] <- vapply(stat[at], function(s) (1 + sum(simulated >= s)) / (plan$B + 1), 0)
      draws <- c(draws, plan$B)
    }
  }
  used <- ifelse(ok, calibration, NA_character_)
  new_sets_result(
    prep, stat, z, p, used, ok,
    method = paste0(if (identity) "High-dimensional test of Sigma = I" else
      "High-dimensional test of sphericity, Sigma = sigma^2 I", " (Chen-Zhang-Zhong statistic)"),
    calibration = calibration, statistic.name = if (identity) "U" else "V",
    data.name = data.name,
    design = if (!is.null(seeds)) list(simulated = TRUE, B = min(draws), requested = B),
    state = list(test = if (identity) "cov_identity_test" else "cov_sphericity_test",
                 names = prep$names, dense = prep$dense, rows = prep$dense_rows,
                 args = list(calibration = calibration, B = B), seeds = seeds))
}

# The result of a test over sets: a data frame of class "tavo_sets" with a
# row per set, and what set_test() needs in the attribute "set.test".
new_sets_result <- function(prep, statistic, z, p, used, ok, method, calibration,
                            statistic.name, data.name, design, state) {
  p[!ok] <- NA_real_
  statistic[!ok] <- NA_real_
  z[!ok] <- NA_real_
  used[!ok] <- NA_character_
  table <- data.frame(set = prep$names, size = prep$sizes, statistic = statistic, z = z,
                      p.value = p, p.adjusted = stats::p.adjust(p, "BH"), calibration = used,
                      reason = prep$reason, stringsAsFactors = FALSE)
  if (!is.null(design) && is.null(design$simulated)) {
    state$seed <- design$seed
  }
  structure(table, class = c("tavo_sets", "data.frame"), method = method,
            data.name = data.name, statistic.name = statistic.name,
            calibration = calibration,
            resamples = if (!is.null(design)) c(B = design$B, requested = design$requested),
            set.test = state)
}
