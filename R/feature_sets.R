# Tests over collections of feature sets: every test run on each of many
# sets of rows (gene sets: 10^2 to 10^4 overlapping sets of 5 to 500 genes)
# of the same data, for a table of p-values with false discovery rate
# control. What is about sets lives here: the collection read and checked,
# the data that hold its rows, and the table. The tests themselves run on a
# collection as on their whole data (targets.R): the traces of every set
# come from one native call (collection_traces()), which gathers each set's
# rows into contiguous matrices and forms their products by the route that
# the set's shape calls for; the statistics, z and p-values are then
# computed for all sets at once by the same functions as for one test
# (statistics.R). Data not held in base matrices are read once: the union
# of the sets' rows, as a base matrix. Resampling calibrations draw one
# design (the relabellings) for all sets. Every row of the table equals the
# test on that set's rows alone, which set_test() runs (with the shared
# design restored).

# The largest base matrix of the sets' rows that a test over sets makes of
# data not held in base matrices: 2^32 bytes (4 GiB, which messages give as
# 4.3 GB).
max_set_rows_bytes <- 2^32

# The sets of rows `sets` of data with `d` rows and the row names
# `row_names` (NULL when it has none), checked and matched: a list of sets,
# each a vector of row indices or of feature IDs (row names), its names
# naming the sets ("set1", ... where none is given), or a data frame of two
# columns, the set's name and a feature ID (sets_of_table()). Indices must
# be rows of the data; IDs that no row carries are dropped (collections
# hold features that a given array or panel does not measure), NA among
# them too; an ID matches every row that carries it. Rows that a set lists
# twice count once (the first kept); an empty set is valid (and has no
# test). `data_arg` names the data for messages. Returns list(rows (integer
# vectors), names, sizes (distinct rows), given (distinct entries as given),
# absent (per set, the given IDs that no row carries), by_name (per set,
# whether it gave IDs)).
check_sets <- function(sets, d, row_names, data_arg, call) {
  if (is.data.frame(sets)) sets <- sets_of_table(sets, call)
  if (!is.list(sets) || is.object(sets)) {
    stop_arg(sprintf(paste0(
      "`sets` must be a list of sets of rows, each a vector of row indices or feature IDs ",
      "(row names) of `%s`, or a data frame of two columns (set name, feature ID); not %s"),
      data_arg, describe_object(sets)), call)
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
  kind <- vapply(sets, set_kind, "")
  index <- kind == "index"
  by_name <- kind == "id"
  # The first faulty set, in the order of the collection, decides the message.
  fault <- rep(NA_character_, S)
  fault[kind == "bad"] <- "type"
  if (any(by_name) && is.null(row_names)) fault[by_name] <- "unnamed"
  if (any(index)) fault[index][index_faults(sets[index], d)] <- "index"
  if (any(!is.na(fault))) {
    s <- which(!is.na(fault))[[1L]]
    stop_set_fault(fault[[s]], sets[[s]], sprintf("set \"%s\"", set_names[[s]]), d,
                   row_names, data_arg, call)
  }
  rows <- vector("list", S)
  rows[kind == "empty"] <- list(integer())
  given <- integer(S)
  absent <- integer(S)
  if (any(index)) {
    rows[index] <- distinct_set_rows(sets[index], d)
    given[index] <- lengths(rows[index])
  }
  if (any(by_name)) {
    matched <- match_set_ids(sets[by_name], row_names)
    rows[by_name] <- matched$rows
    given[by_name] <- matched$given
    absent[by_name] <- matched$absent
  }
  list(rows = rows, names = set_names, sizes = lengths(rows), given = given, absent = absent,
       by_name = by_name)
}

# "index" (whole numbers), "id" (text), "empty" (NULL) or "bad" for a set as
# given.
set_kind <- function(x) {
  if (is.null(x)) return("empty")
  if (is.factor(x) || is.object(x) || !is.null(dim(x)) && length(dim(x)) > 1L) return("bad")
  if (is.character(x)) return("id")
  if (is.numeric(x)) return("index")
  "bad"
}

# Which of the sets of indices `sets` hold an NA or a value that is not a row
# of data with `d` rows.
index_faults <- function(sets, d) {
  values <- unlist(sets, use.names = FALSE)
  bad <- is.na(values) | !(values >= 1 & values <= d & values == trunc(values))
  if (!any(bad)) return(rep(FALSE, length(sets)))
  tabulate(rep.int(seq_along(sets), lengths(sets))[bad], length(sets)) > 0L
}

# Stops for the set `x` (`what` names it) with the fault that check_sets()
# found.
stop_set_fault <- function(fault, x, what, d, row_names, data_arg, call) {
  if (fault == "type") {
    stop_arg(sprintf(paste0(
      "`sets` must hold vectors of row indices (whole numbers) or feature IDs (character) ",
      "of `%s`; %s is %s%s"), data_arg, what,
      if (is.factor(x)) "a factor" else describe_object(x),
      if (is.factor(x)) "; give its IDs with as.character()" else ""), call)
  }
  if (fault == "unnamed") {
    stop_arg(sprintf(paste0(
      "`sets` gives rows by name (%s), but `%s` has no row names; give row ",
      "indices, or set the row names of `%s` (an HDF5 file keeps them when written with ",
      "writeHDF5Array(..., with.dimnames = TRUE))"), what, data_arg, data_arg), call)
  }
  if (anyNA(x)) {
    stop_arg(sprintf("`sets` must hold rows without NA; %s has %d NA", what, sum(is.na(x))),
             call)
  }
  bad <- !(x >= 1 & x <= d & x == trunc(x))
  stop_arg(sprintf(paste0(
    "`sets` must hold row indices from 1 to %d (the rows of `%s`); %s has %s%s"),
    d, data_arg, what, paste(format(utils::head(unique(x[bad]), 5L), trim = TRUE),
                             collapse = ", "),
    if (is.null(row_names)) "" else paste0(
      ": numbers are read as row indices; for IDs held as numbers (Entrez IDs, say) ",
      "give them as text, as.character()")), call)
}

# The rows of sets of valid row indices: distinct, in order (the first
# kept).
distinct_set_rows <- function(sets, d) {
  rows <- as.integer(unlist(sets, use.names = FALSE))
  set <- rep.int(seq_along(sets), lengths(sets))
  first <- !duplicated((set - 1) * as.double(d) + rows)
  unname(split(rows[first], structure(set[first], levels = as.character(seq_along(sets)),
                                      class = "factor")))
}

# The rows of sets of feature IDs, by the row names `row_names`: each ID
# matches every row that carries it (rows in order), IDs that none carries
# are dropped, and a row reached twice counts once. Returns list(rows,
# given (the distinct IDs of each set, NA counted once), absent (those that
# no row carries)).
match_set_ids <- function(sets, row_names) {
  S <- length(sets)
  ids <- unlist(sets, use.names = FALSE)
  set <- rep.int(seq_along(sets), lengths(sets))
  by_set <- function(x, keep) {
    unname(split(x[keep], structure(set[keep], levels = as.character(seq_len(S)),
                                    class = "factor")))
  }
  code <- match(ids, unique(ids))
  distinct <- !duplicated((set - 1) * as.double(length(ids)) + code)
  counts <- function(keep) tabulate(set[keep], S)
  if (!anyDuplicated(row_names)) {
    at <- match(ids, row_names)
    found <- !is.na(at)
    first <- found & !duplicated((set - 1) * as.double(length(row_names)) + at)
    return(list(rows = lapply(by_set(at, first), as.integer), given = counts(distinct),
                absent = counts(distinct & !found)))
  }
  # Duplicated row names: every row of an ID, in the order of the IDs.
  carriers <- split(seq_along(row_names), factor(row_names, levels = unique(row_names)))
  at <- match(ids, names(carriers))
  found <- !is.na(at)
  rows <- as.integer(unlist(carriers[at[found]], use.names = FALSE))
  set_of_row <- rep.int(set[found], lengths(carriers[at[found]]))
  first <- !duplicated((set_of_row - 1) * as.double(length(row_names)) + rows)
  rows <- unname(split(rows[first], structure(set_of_row[first],
                                              levels = as.character(seq_len(S)),
                                              class = "factor")))
  list(rows = lapply(rows, as.integer), given = counts(distinct),
       absent = counts(distinct & !found))
}

# A collection held as a table, one row per membership: the first column
# names the set, the second gives the feature ID (or row index), as
# MSigDB-style tables come. Returns the named list of sets, in the order of
# their first row.
sets_of_table <- function(table, call) {
  if (ncol(table) != 2L) {
    stop_arg(sprintf(paste0(
      "`sets` as a data frame must have two columns, the set's name and the feature ID ",
      "(one row per member); it has %d%s: select the two, e.g. ",
      "sets[, c(\"gs_name\", \"gene_symbol\")]"), ncol(table),
      if (ncol(table)) sprintf(" (%s)", quoted_list(names(table))) else ""), call)
  }
  if (nrow(table) == 0L) {
    stop_arg("`sets` must hold at least one set of rows, not a data frame without rows", call)
  }
  set <- table[[1L]]
  id <- table[[2L]]
  column_ok <- function(x) is.atomic(x) && is.null(dim(x)) &&
    (is.factor(x) || is.character(x) || is.numeric(x))
  if (!column_ok(set)) {
    stop_arg(sprintf(paste0(
      "`sets` as a data frame must name the sets in its first column (character or factor); ",
      "column \"%s\" is %s"), names(table)[[1L]], describe_object(set)), call)
  }
  if (!column_ok(id) || is.object(id) && !is.factor(id)) {
    stop_arg(sprintf(paste0(
      "`sets` as a data frame must give feature IDs (character) or row indices (whole ",
      "numbers) in its second column; column \"%s\" is %s"), names(table)[[2L]],
      describe_object(id)), call)
  }
  set <- as.character(set)
  if (anyNA(set)) {
    at <- which(is.na(set))
    stop_arg(sprintf(paste0(
      "`sets` as a data frame must name a set in every row of its first column \"%s\"; ",
      "%d %s NA (row%s %s)"), names(table)[[1L]], length(at),
      if (length(at) == 1L) "is" else "are", if (length(at) == 1L) "" else "s", shorten(at)),
      call)
  }
  if (is.factor(id)) id <- as.character(id)
  split(unname(id), factor(set, levels = unique(set)))
}

# The sizes a set must have, after matching, to be tested: c(min, max).
check_set_size <- function(set_size, call) {
  ok <- is.numeric(set_size) && !is.object(set_size) && length(set_size) == 2L &&
    !anyNA(set_size) && set_size[[1L]] >= 0 && set_size[[1L]] <= set_size[[2L]]
  if (!ok) {
    stop_arg(sprintf(paste0(
      "`set_size` must be c(min, max): the fewest and most rows a set must have, after its ",
      "IDs are matched, to be tested (e.g. c(5, 500); c(1, Inf) tests every set), not %s"),
      if (is.numeric(set_size) && length(set_size) <= 4L) {
        paste0("c(", paste(format(set_size), collapse = ", "), ")")
      } else describe_object(set_size)), call)
  }
  as.double(set_size)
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
# for finite values. Returns list(dense, held_rows): the sets' rows in
# `dense`.
collection_data <- function(samples, rows, data_arg, grouped, call) {
  if (!is.null(samples$dense)) return(list(dense = samples$dense, held_rows = rows))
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
  if (isTRUE(samples$row_scale)) block <- scale_block_rows(block, unlist(samples$columns))
  dense <- lapply(samples$columns, function(j) block[, j, drop = FALSE])
  if (grouped) {
    check_finite(block, data_arg, call)
  } else {
    for (k in seq_along(dense)) check_finite(dense[[k]], samples$labels[[k]], call)
  }
  list(dense = dense, held_rows = lapply(rows, match, union))
}

# A collection of sets of rows of the samples of a test as its target
# (targets.R): the sets checked against the data (check_sets(); `data_arg`
# names the data, `row_names` are its row names), the base matrices that
# hold their rows, and which sets are tested: those with `set_size` =
# c(min, max) rows (check_set_size()) and at least `min_rows` (the others
# get a reason, `needs` for a set too small for the test). Besides the
# elements of every target:
#   names      the sets' names
#   rows       the rows of the data in each set (distinct, in order)
#   sizes      their numbers
#   given      the distinct entries of each set as given
#   matching   what matching the sets dropped, for print() (set_matching())
#   dense      the samples as base matrices holding every row of the sets
#   held_rows  each set's rows in `dense`
collection_target <- function(samples, sets, min_rows, data_arg, row_names, grouped, call,
                              needs = "", set_size = c(1, Inf)) {
  set_size <- check_set_size(set_size, call)
  parsed <- check_sets(sets, samples$d, row_names, data_arg, call)
  sizes <- parsed$sizes
  S <- length(parsed$rows)
  reason <- rep(NA_character_, S)
  reason[sizes == 0L] <- "no rows"
  unmatched <- sizes == 0L & parsed$by_name
  reason[unmatched] <- sprintf("no rows: none of its IDs (%d) is a row name of `%s`",
                               parsed$given[unmatched], data_arg)
  outside <- is.na(reason) & (sizes < set_size[[1L]] | sizes > set_size[[2L]])
  reason[outside] <- sprintf("%d rows, outside set_size = c(%s, %s)", sizes[outside],
                             format(set_size[[1L]]), format(set_size[[2L]]))
  reason[is.na(reason) & sizes < min_rows] <- needs
  tested <- is.na(reason)
  # Only the rows of the sets tested are read.
  data <- collection_data(samples, lapply(seq_len(S), function(s) {
    if (tested[[s]]) parsed$rows[[s]] else integer()
  }), data_arg, grouped, call)
  list(whole = FALSE, samples = samples, S = S, names = parsed$names, rows = parsed$rows,
       sizes = sizes, given = parsed$given, reason = reason, tested = tested,
       matching = set_matching(parsed, outside, set_size, data_arg), dense = data$dense,
       held_rows = data$held_rows)
}

# What matching a collection to the data dropped: the IDs given (over all
# sets, each set's distinct IDs) and those that no row carries, and the sets
# left out by their size.
set_matching <- function(parsed, outside, set_size, data_arg) {
  list(ids = sum(parsed$given[parsed$by_name]), absent = sum(parsed$absent),
       sets_with_absent = sum(parsed$absent > 0L), outside = sum(outside), set_size = set_size,
       data_arg = data_arg)
}

# The result of a test over the sets of `target`: a data frame of class
# "tavo_sets" with a row per set (NA where a set has no result: `target$ok`
# false; `source` says where a resampled p-value comes from, NA for an
# analytic one), and what set_test() needs in the attribute "set.test": the test,
# its arguments `args`, and `seeds` of simulated null laws by set size.
# `design`: the shared relabellings (draw_design()), or list(simulated =
# TRUE, B, requested) for simulated null laws, or NULL.
new_sets_result <- function(target, statistic, z, p, used, source, method, calibration,
                            statistic.name, data.name, design, test, args, seeds = NULL,
                            max = NULL) {
  ok <- target$ok
  kind <- args$statistic
  sum_statistic <- NULL
  if (!is.null(max)) {
    # The max or the combination reports its own statistic and p-value; the
    # sum's statistic stays with the set's state (for its contributions).
    sum_statistic <- statistic
    statistic <- max$statistic
    p <- max$p
    source <- max$source
    statistic.name <- if (max$kind == "max") "M" else "C"
    method <- paste0(method, ": ", max$label)
  }
  p[!ok] <- NA_real_
  statistic[!ok] <- NA_real_
  z[!ok] <- NA_real_
  used[!ok] <- NA_character_
  source[!ok] <- NA_character_
  table <- data.frame(set = target$names, size = target$sizes, given = target$given,
                      statistic = statistic, z = z,
                      p.value = p, p.adjusted = stats::p.adjust(p, "BH"), calibration = used,
                      p.source = source, reason = target$reason, stringsAsFactors = FALSE)
  if (!is.null(kind)) {
    table$statistic.used <- ifelse(ok, kind, NA_character_)
    if (!is.null(max)) {
      table$p.sum <- ifelse(ok, max$components[, "sum"], NA_real_)
      table$p.max <- ifelse(ok, max$components[, "max"], NA_real_)
    }
  }
  state <- list(test = test, names = target$names, dense = target$dense,
                rows = target$held_rows, args = args, seeds = seeds,
                levels = target$samples$levels, sum_statistic = sum_statistic)
  if (!is.null(design) && is.null(design$simulated)) state$seed <- design$seed
  structure(table, class = c("tavo_sets", "data.frame"), method = method,
            data.name = data.name, statistic.name = statistic.name,
            calibration = calibration,
            resamples = if (!is.null(design)) c(B = design$B, requested = design$requested),
            matching = target$matching, set.test = state)
}
