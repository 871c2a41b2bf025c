# The result of a test over sets of rows (feature_sets.R): a data frame of
# class "tavo_sets", its print, plot and as.data.frame methods, and
# set_test(), the full htest of one set.

#' Tests over collections of feature sets
#'
#' Every test of the package takes an argument `sets`: a collection of sets
#' of rows (gene sets, pathways, modules) to test one by one, as gene-set
#' analyses do, for a table of p-values over which the false discovery rate
#' is controlled. The result is a data frame of class `"tavo_sets"` with a
#' row per set; `set_test()` gives the full `"htest"` of one set.
#'
#' @section The sets:
#' `sets` is a collection of feature sets in either of the forms gene-set
#' collections come in:
#' * a list with one element per set: a vector of feature IDs (row names of
#'   `X`, or of the first group of [ksample_mean_test()]) or of row indices
#'   (whole numbers from 1 to the number of rows). The names of the list
#'   name the sets; unnamed sets are called `"set1"`, `"set2"`, ... by their
#'   position, and the names must be distinct;
#' * a data frame of two columns, one row per member: the set's name, then
#'   the feature ID (or row index), as MSigDB-style tables come
#'   (`msigdb[, c("gs_name", "gene_symbol")]`). Factor columns are read as
#'   text; the sets come in the order of their first row.
#'
#' Numbers are always row indices: IDs held as numbers (Entrez IDs, say)
#' must be given as text, `as.character()`, and a number that is not a row
#' is an error that says so. IDs that no row of the data carries are
#' dropped, as gene-set tools do (a collection lists genes that a given
#' array or panel does not measure); so is an `NA` ID. An ID matches every
#' row that carries it, so with duplicated row names (two probes of one
#' gene) a set takes all of them. An ID or index that a set lists twice
#' counts once. The sets may overlap and may come in any order. A
#' collection that is not of these forms, an `NA` or out-of-range index, or
#' IDs for data without row names are an error that names `sets`.
#'
#' `set_size = c(min, max)` bounds the number of rows a set must match to
#' be tested, after matching. The default `c(1, Inf)` tests every set that
#' matches at least one row (the tests hold at any number of rows, and the
#' results of a collection stay those of its sets); gene-set analyses often
#' take `c(5, 500)` or `c(10, 500)`, to leave out sets too small to speak of
#' a pathway and too large to point at one. A set that is valid but is not
#' tested (no rows matched; outside `set_size`; one row for the sphericity
#' test; rows that do not vary around their mean, so that the null variance
#' is not positive) keeps its row in the table, with `NA` values and its
#' reason, and stays out of the Benjamini-Hochberg adjustment. `print()`
#' says how many IDs were dropped and how many sets fell outside
#' `set_size`.
#'
#' @section The table:
#' One row per set, in the order of `sets`:
#' * `set`: the set's name;
#' * `size`: the number of distinct rows it matched, the rows tested;
#' * `given`: its number of distinct entries as given (IDs, with those the
#'   data do not have; indices);
#' * `statistic`: the test's statistic on the set's rows (as
#'   `statistic` of the single-set htest; its name is the attribute
#'   `statistic.name`);
#' * `z`: the statistic over its null standard deviation;
#' * `p.value`: the p-value of the calibration used;
#' * `p.adjusted`: the Benjamini-Hochberg adjusted p-value,
#'   `p.adjust(p.value, "BH")` over the sets that have a p-value; the sets
#'   with `p.adjusted <= alpha` control the false discovery rate at
#'   `alpha` for independent or positively dependent p-values (overlapping
#'   gene sets are usually positively dependent);
#' * `calibration`: the calibration that gave the p-value (for the mean
#'   tests, it names the fallback to the normal one where the three-cumulant
#'   calibration does not apply);
#' * `p.source`: for a resampling calibration, whether the p-value is the
#'   count of the resampled statistics that reach the set's (`"count"`) or,
#'   where fewer than 10 do, the tail of a chi-squared fit to them (`"tail
#'   fit"`), so that small p-values keep their order and do not tie at
#'   1/(B + 1) (see [mean_test()]); `NA` for the analytic calibrations;
#' * `reason`: `NA`, or why the set has no result;
#' * `statistic.used` (the mean tests): `"sum"`, `"max"` or `"combined"`
#'   (see Which statistic in [mean_test()]); with the max or the
#'   combination, `statistic` is M or C, `z` that of the sum, and `p.sum`
#'   and `p.max` are the p-values of the sum and of the max, all from one
#'   shared design of relabellings;
#' * for [mean_test()], [ksample_mean_test()] and [cov_equality_test()]:
#'   `top`, the three features of the largest contributions to the set's
#'   statistic (by row name, or row number; see [feature_contributions()]),
#'   and `share.up` and `share.down`, the shares of the statistic from the
#'   features that move up and down (the first sample's mean, or for the
#'   equality test its variance, the higher or the lower; they sum to 1, and
#'   one is above 1 where the other's features contribute less than 0; `NA`
#'   where the statistic is not positive, for more than two groups and for
#'   features scaled by the test, `scale = "features"`). With the max or the
#'   combination they are those of the sum.
#'   `feature_contributions(result, "name")` lists all of a set's features.
#'
#' Each row equals the test run on the set's matched rows alone, e.g.
#' `mean_test(X[S, ], Y[S, ])` for the rows `S` (the p-values to about
#' 1e-12 relative: the same products, summed in the same order);
#' `set_test(result, "name")` runs it. The attributes `method`,
#' `data.name`, `calibration` and, with a resampling calibration,
#' `resamples` (the count used and asked for) describe the test.
#'
#' @section Shared work:
#' The data are checked once. The traces of all sets come from one pass of
#' compiled code: each set's rows are gathered into contiguous matrices and
#' its products formed by the cheaper route for its shape (the n x n Gram
#' matrices, or the d x d products of a set with fewer rows than columns),
#' so the collection costs about as much as one `crossprod(X[S, ])` per set.
#' Sparse and `DelayedMatrix` data are read once: the rows that any set
#' uses, as one base matrix (an error says how much memory that would take
#' when it exceeds 4 GiB).
#'
#' @section Dependence:
#' The tests of two or more samples warn once for the sets whose samples do
#' not look independent: sets whose columns are paired by position, and sets
#' whose equality statistic lies below all its relabelled values when they
#' are at least 5 % of the sets tested and more than chance explains (see
#' [cov_equality_test()]).
#'
#' @section Resampling calibrations:
#' The relabelling is the default of [mean_test()] with two samples, of
#' [ksample_mean_test()] for differences of means and of
#' [cov_equality_test()]. With `calibration = "permutation"` every set is
#' relabelled by the same
#' relabellings of the columns, drawn once from R's random stream: the
#' set p-values rest on one shared design, and `set.seed()` reproduces
#' them. Their number is the count that the largest set would use on its
#' own (B, or fewer for very large data). With `calibration = "simulated"`
#' ([cov_identity_test()], [cov_sphericity_test()]) the null law depends on
#' the number of rows, so one is simulated per distinct set size. A call
#' of `set_test()` restores the random stream's state of that draw, so its
#' htest carries the same resampled values as the table, and leaves the
#' stream where it was.
#'
#' @param result The result of a test called with `sets`, or rows of it
#'   (`result[i, ]`).
#' @param set The name of one set (as in the column `set`), or its row
#'   number in `result`.
#' @return `set_test()`: the `"htest"` of that set, as the test returns it for
#'   the set's rows alone (its `data.name` names the set). A set without a
#'   result is an error that gives its reason.
#' @seealso [plot.tavo_sets()] for the p-values against their null
#'   expectation; the tests: [mean_test()], [ksample_mean_test()],
#'   [cov_equality_test()], [cov_identity_test()], [cov_sphericity_test()].
#' @examples
#' set.seed(1)
#' # 200 genes (rows) x 30 samples (columns): one column per observation
#' X <- matrix(rnorm(200 * 30), 200, 30,
#'             dimnames = list(sprintf("gene%d", 1:200), NULL))
#' X[1:10, 16:30] <- X[1:10, 16:30] + 1        # genes 1-10 shift in condition b
#' condition <- rep(c("a", "b"), each = 15)
#' sets <- list(first = sprintf("gene%d", 1:20), second = 21:60, third = 50:120,
#'              tiny = "gene7")
#' res <- mean_test(X, group = condition, sets = sets)
#' res
#' set_test(res, "first")      # the htest of mean_test(X[S, 1:15], X[S, 16:30])
#'
#' # A collection as a table of members (set, gene), with genes that the
#' # data do not measure (dropped, and counted in the column `given`):
#' members <- data.frame(set = rep(c("up", "other"), c(12, 30)),
#'                       gene = sprintf("gene%d", c(1:10, 901:902, 31:60)))
#' mean_test(X, group = condition, sets = members, set_size = c(5, 500))
#' # The same on a SummarizedExperiment, grouped by a column of its colData:
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   se <- SummarizedExperiment::SummarizedExperiment(
#'     list(exprs = X), colData = data.frame(condition = condition))
#'   mean_test(se, group = "condition", sets = members, set_size = c(5, 500))
#' }
#' @name tavo_sets
NULL

#' @rdname tavo_sets
#' @export
set_test <- function(result, set) {
  call <- sys.call()
  state <- if (inherits(result, "tavo_sets")) attr(result, "set.test")
  if (is.null(state)) {
    stop_arg(sprintf(paste0(
      "`result` must be the result of a test called with `sets` (a data frame of class ",
      "\"tavo_sets\" with its attributes), not %s"),
      describe_object(result)), call)
  }
  S <- nrow(result)
  i <- if (is.character(set) && length(set) == 1L && !is.na(set)) {
    match(set, result$set)
  } else if (is.numeric(set) && !is.object(set) && length(set) == 1L && !is.na(set) &&
             set >= 1 && set <= S && set == trunc(set)) {
    as.integer(set)
  } else {
    stop_arg(sprintf(paste0(
      "`set` must be the name of one set of `result` or its row number (1 to %d), not %s"),
      S, if (is.character(set) && length(set) == 1L) "NA" else describe_object(set)), call)
  }
  if (is.na(i)) {
    stop_arg(sprintf("`set` must name a set of `result`; \"%s\" is not among its %d sets",
                     set, S), call)
  }
  name <- result$set[[i]]
  if (!is.na(result$reason[[i]])) {
    stop_arg(sprintf("`set` names the set \"%s\", which has no result: %s", name,
                     result$reason[[i]]), call)
  }
  # The set's place in the whole collection (`result` may be a subset of
  # its rows, in any order).
  at <- match(name, state$names)
  rows <- state$rows[[at]]
  data <- lapply(state$dense, function(x) x[rows, , drop = FALSE])
  args <- state$args
  # The relabellings or flips of the max are drawn whatever the calibration
  # of the sum.
  resampled_max <- !is.null(args$statistic) && args$statistic != "sum"
  seed <- if (resampled_max) state$seed else switch(args$calibration,
    permutation = state$seed,
    simulated = state$seeds[[as.character(length(rows))]])
  run <- function() {
    switch(state$test,
      mean_test = {
        mu <- if (length(args$mu) == 1L) args$mu else args$mu[args$mu_rows[[at]]]
        if (length(data) == 1L) {
          mean_test(data[[1L]], mu = mu, calibration = args$calibration, B = args$B,
                    statistic = args$statistic)
        } else {
          mean_test(data[[1L]], data[[2L]], mu = mu, calibration = args$calibration, B = args$B,
                    statistic = args$statistic, scale = if (is.null(args$scale)) "none" else args$scale)
        }
      },
      ksample_mean_test = ksample_mean_test(
        if (is.null(state$levels)) data else stats::setNames(data, state$levels), G = args$G,
        weights = args$weights, calibration = args$calibration, B = args$B,
        statistic = args$statistic, scale = if (is.null(args$scale)) "none" else args$scale),
      cov_equality_test = cov_equality_test(data[[1L]], data[[2L]],
                                            calibration = args$calibration, B = args$B),
      cov_identity_test = cov_identity_test(data[[1L]], calibration = args$calibration,
                                            B = args$B),
      cov_sphericity_test = cov_sphericity_test(data[[1L]], calibration = args$calibration,
                                                B = args$B))
  }
  htest <- if (is.null(seed)) run() else with_preserved_seed({
    assign(".Random.seed", seed, envir = globalenv())
    run()
  })
  htest$data.name <- sprintf("%s, set \"%s\" (%d rows)", attr(result, "data.name"), name,
                             length(rows))
  htest
}

#' @rdname tavo_sets
#' @param x The result of a test called with `sets`.
#' @param row.names,optional,... As for [as.data.frame()]; `...` is unused
#'   by the other methods.
#' @return `as.data.frame()`: the table as a plain data frame.
#' @export
as.data.frame.tavo_sets <- function(x, row.names = NULL, optional = FALSE, ...) {
  attributes(x)[c("method", "data.name", "statistic.name", "calibration", "resamples",
                  "matching", "set.test")] <- NULL
  class(x) <- "data.frame"
  if (!is.null(row.names)) row.names(x) <- row.names
  x
}

#' @rdname tavo_sets
#' @param n The number of sets that `print()` shows, those of the smallest
#'   p-values.
#' @export
print.tavo_sets <- function(x, n = 10L, ...) {
  table <- as.data.frame(x)
  method <- attr(x, "method")
  if (!is.null(method)) {
    cat("\n", strwrap(paste(method, "over sets of rows"), prefix = "\t"), sep = "\n")
    cat("\n")
    cat("data: ", attr(x, "data.name"), "\n")
    resamples <- attr(x, "resamples")
    fewer <- if (!is.null(resamples) && resamples[["B"]] < resamples[["requested"]]) {
      sprintf(" of the %d asked for", resamples[["requested"]])
    } else ""
    cat(sprintf("calibration: %s%s\n", attr(x, "calibration"), if (is.null(resamples)) "" else
      if (attr(x, "calibration") == "simulated") {
        sprintf(" (at least %d draws%s of the null law of each set size)", resamples[["B"]], fewer)
      } else {
        sprintf(" (%d relabellings%s, the same for every set)", resamples[["B"]], fewer)
      }))
  }
  tested <- !is.na(table$p.value)
  used <- unique(stats::na.omit(table$statistic.used))
  if (length(used) == 1L) {
    cat(sprintf("statistic: %s\n", switch(used,
      sum = "the sum over the features", max = "the max over the features",
      combined = "the combination of the sum and the max over the features")))
  }
  cat(sprintf("sets: %d, %d tested%s\n", nrow(table), sum(tested),
              if (any(!tested)) sprintf(" (%d without a result: see the column reason)",
                                        sum(!tested)) else ""))
  matching <- attr(x, "matching")
  if (!is.null(matching)) cat(matching_lines(matching), sep = "\n")
  cat(sprintf("sets with a BH-adjusted p-value <= 0.05: %d, <= 0.1: %d\n",
              sum(table$p.adjusted <= 0.05, na.rm = TRUE),
              sum(table$p.adjusted <= 0.1, na.rm = TRUE)))
  shown <- utils::head(order(table$p.value, na.last = TRUE), n)
  if (length(shown)) {
    cat(sprintf("\n%s by p-value:\n", if (length(shown) < nrow(table)) {
      sprintf("The first %d sets", length(shown))
    } else "The sets"))
    out <- table[shown, , drop = FALSE]
    for (col in c("statistic", "z", "p.value", "p.adjusted")) out[[col]] <- signif(out[[col]], 4)
    if (all(is.na(out$reason))) out$reason <- NULL
    if (all(is.na(out$p.source))) out$p.source <- NULL
    out$statistic.used <- NULL
    for (col in intersect(c("p.sum", "p.max"), names(out))) out[[col]] <- signif(out[[col]], 4)
    print(out, row.names = FALSE)
  }
  if (!is.null(method)) {
    cat("\nset_test(x, \"name\") gives the htest of one set; as.data.frame(x) the table.\n")
  }
  invisible(x)
}

# What matching the collection dropped (set_matching()), in lines for
# print(): the IDs that no row carries and the sets outside `set_size`.
matching_lines <- function(matching) {
  count <- function(k) format(k, big.mark = ",")
  c(if (matching$absent > 0L) sprintf(paste0(
    "IDs not among the row names of `%s`, dropped: %s of the %s given (%.1f %%), in %s %s"),
    matching$data_arg, count(matching$absent), count(matching$ids),
    100 * matching$absent / matching$ids, count(matching$sets_with_absent),
    if (matching$sets_with_absent == 1L) "set" else "sets"),
    if (matching$outside > 0L) sprintf(
      "sets outside set_size = c(%s, %s) after matching, not tested: %s",
      format(matching$set_size[[1L]]), format(matching$set_size[[2L]]),
      count(matching$outside)))
}

#' The p-values of a test over sets against their null expectation
#'
#' Plots the sorted p-values of a test over sets (\eqn{-\log_{10}}{-log10}
#' scale) against their expectation under the null hypothesis for every set,
#' the uniform quantiles: a QQ plot, on which sets with real differences
#' rise above the diagonal at the right. The names of the `labels` most
#' significant sets are written beside their points. Point size shows set
#' size (the number of features, rows of the data, that the set matched).
#' Sets without a p-value are left out; p-values of 0 are drawn at the top
#' of the plot, as triangles.
#'
#' @section The Benjamini-Hochberg line and the red points:
#' The red line is the Benjamini-Hochberg threshold at the false discovery
#' rate `alpha`: the set of rank k (the k-th smallest of m p-values, drawn
#' at the k-th largest expected value) is compared with
#' \eqn{k\,\alpha/m}{k alpha / m}. The procedure is step-up: it finds the
#' largest rank k whose p-value lies at or under its threshold (its point on
#' or above the line) and rejects that set and every set of smaller p-value.
#' So a red (filled) point may lie below the line: its own p-value misses
#' its threshold, but a less significant set, further left, meets its own,
#' and every set more significant than that one is rejected with it. The
#' red points are exactly the sets with `p.adjusted <= alpha` in the table.
#'
#' @param x The result of a test called with `sets` ([tavo_sets]).
#' @param alpha The false discovery rate of the threshold drawn, 0.1 by
#'   default.
#' @param labels How many of the most significant sets (the smallest
#'   p-values) to name on the plot: 5 by default, 0 for none.
#' @param main,xlab,ylab Titles, as for [plot()].
#' @param ... Further graphical arguments for [plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(2)
#' # 300 features (rows) x 24 samples (columns): two conditions of 12
#' X <- matrix(rnorm(300 * 24), 300, 24)
#' X[1:30, 13:24] <- X[1:30, 13:24] + 0.8
#' sets <- lapply(seq(1, 281, by = 10), function(i) i:(i + sample(5:30, 1) - 1))
#' sets <- lapply(sets, function(s) s[s <= 300])
#' names(sets) <- sprintf("set%02d", seq_along(sets))
#' res <- mean_test(X[, 1:12], X[, 13:24], sets = sets)
#' plot(res)
#' @export
plot.tavo_sets <- function(x, alpha = 0.1, labels = 5L, main = NULL,
                           xlab = "expected -log10(p)", ylab = "observed -log10(p)", ...) {
  call <- sys.call()
  if (!(is.numeric(alpha) && length(alpha) == 1L && !is.na(alpha) && alpha > 0 && alpha < 1)) {
    stop_arg(sprintf("`alpha` must be a single number between 0 and 1, not %s",
                     if (is.numeric(alpha) && length(alpha) == 1L) format(alpha) else
                       describe_object(alpha)), call)
  }
  if (!(is.numeric(labels) && !is.object(labels) && length(labels) == 1L && !is.na(labels) &&
        labels >= 0 && labels == trunc(labels))) {
    stop_arg(sprintf(paste0(
      "`labels` must be a single whole number, how many of the most significant sets to ",
      "name (0 for none), not %s"), if (is.numeric(labels) && length(labels) == 1L) {
        format(labels)
      } else describe_object(labels)), call)
  }
  table <- as.data.frame(x)
  tested <- !is.na(table$p.value)
  m <- sum(tested)
  if (m == 0L) stop_arg("`x` has no set with a p-value to plot", call)
  o <- order(table$p.value[tested])
  p <- table$p.value[tested][o]
  size <- table$size[tested][o]
  name <- table$set[tested][o]
  expected <- -log10(stats::ppoints(m))
  observed <- -log10(p)
  top <- max(c(observed[is.finite(observed)], expected, -log10(alpha / m))) * 1.05
  zero <- !is.finite(observed)
  observed[zero] <- top
  threshold <- -log10(seq_len(m) * alpha / m)
  passed <- which(p <= seq_len(m) * alpha / m)
  rejected <- seq_len(m) <= if (length(passed)) max(passed) else 0L
  # Point areas grow with set size, between the smallest and largest set.
  span <- range(sqrt(size))
  cex_of <- function(s) {
    if (diff(span) == 0) return(rep(1.1, length(s)))
    0.6 + 1.6 * (sqrt(s) - span[[1L]]) / diff(span)
  }
  if (is.null(main)) {
    main <- sprintf("%d sets: %d rejected at a false discovery rate of %g", m, sum(rejected),
                    alpha)
  }
  graphics::plot(expected, observed, type = "n", xlim = c(0, max(expected) * 1.02),
                 ylim = c(0, top), main = main, xlab = xlab, ylab = ylab, ...)
  graphics::abline(0, 1, lty = 2, col = "grey40")
  graphics::lines(expected, threshold, col = "red", lwd = 1.5)
  colour <- ifelse(rejected, "red", "grey30")
  graphics::points(expected, observed, cex = cex_of(size),
                   pch = ifelse(zero, 17, ifelse(rejected, 16, 1)), col = colour)
  # The most significant sets lie at the right: their names go to the left
  # of their points, where the plot has room.
  named <- seq_len(min(labels, m))
  if (length(named)) {
    graphics::text(expected[named], observed[named], name[named], pos = 2, offset = 0.6,
                   cex = 0.7, col = colour[named], xpd = TRUE)
  }
  sizes <- unique(round(stats::quantile(size, c(0, 0.5, 1), type = 1, names = FALSE)))
  graphics::legend("topleft", bty = "n", cex = 0.85,
                   legend = c("null expectation", sprintf("BH threshold at %g", alpha),
                              sprintf("rejected by it (%d sets)", sum(rejected)),
                              sprintf("%d %s", sizes, ifelse(sizes == 1, "feature", "features"))),
                   lty = c(2, 1, NA, rep(NA, length(sizes))),
                   col = c("grey40", "red", "red", rep("grey30", length(sizes))),
                   pch = c(NA, NA, 16, rep(1, length(sizes))),
                   pt.cex = c(NA, NA, 1.1, cex_of(sizes)))
  invisible(x)
}
