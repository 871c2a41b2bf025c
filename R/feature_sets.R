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
# hold their rows, and which sets are tested: those with at least
# `min_rows` rows (the others get a reason, `needs` for a set too small).
# Besides the elements of every target:
#   names      the sets' names
#   rows       the rows of the data in each set (distinct, in order)
#   sizes      their numbers
#   dense      the samples as base matrices holding every row of the sets
#   held_rows  each set's rows in `dense`
collection_target <- function(samples, sets, min_rows, data_arg, row_names, grouped, call,
                              needs = "") {
  parsed <- check_sets(sets, samples$d, row_names, data_arg, call)
  data <- collection_data(samples, parsed$rows, data_arg, grouped, call)
  S <- length(parsed$rows)
  reason <- rep(NA_character_, S)
  reason[parsed$sizes == 0L] <- "no rows"
  reason[parsed$sizes > 0L & parsed$sizes < min_rows] <- needs
  list(whole = FALSE, samples = samples, S = S, names = parsed$names, rows = parsed$rows,
       sizes = parsed$sizes, reason = reason, tested = is.na(reason), dense = data$dense,
       held_rows = data$held_rows)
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
  if (!is.null(max)) {
    # The max or the combination reports its own statistic and p-value.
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
  table <- data.frame(set = target$names, size = target$sizes, statistic = statistic, z = z,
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
                rows = target$held_rows, args = args, seeds = seeds)
  if (!is.null(design) && is.null(design$simulated)) state$seed <- design$seed
  structure(table, class = c("tavo_sets", "data.frame"), method = method,
            data.name = data.name, statistic.name = statistic.name,
            calibration = calibration,
            resamples = if (!is.null(design)) c(B = design$B, requested = design$requested),
            set.test = state)
}
