# Tests over a gene-set collection as users hold one, on a
# SummarizedExperiment as users hold their data: one call per test, no glue.
#   Rscript bench/experiment-collections.R [--lib DIR] [--seed 1]
# Builds the package from this checkout into a private library first,
# unless --lib names a library that holds it. Needs SummarizedExperiment.
#
# The data: a SummarizedExperiment of 10 000 features (rows, named
# "gene00001", ...) x 40 samples (columns), its assay "logexpr", and in its
# colData the columns "condition" (two levels of 20 samples) and "stage"
# (four levels of 10). The collection: 1 000 overlapping sets of 20 to 200
# IDs, 10 to 30 % of each set IDs that the data do not have, held as a
# named list and as a data frame of members (gs_name, gene_symbol), the
# table's rows shuffled.
#
# mean_test(se, group = "condition", sets = ...), ksample_mean_test(se,
# group = "stage", sets = ...) and cov_equality_test(se, group =
# "condition", sets = ...) run once on each form of the collection (the
# relabelling calibration from the same seed). Printed, for each test and
# form: the seconds of the call, the check that every row equals the
# single-set call on the set's matched rows (the IDs matched here with
# match(), in the order the collection lists them; the call on
# assay(se)[rows, ] with the grouping vector, from the same seed): the
# largest relative difference of statistic, z and p-value over the 1 000
# rows, the sizes against the counts of matched and given IDs, and whether
# the two forms give the same table (to 1e-10: the table of members lists
# each set's IDs in another order, so its sums run in another order).
# Warnings (the dependence screen over 1 000 sets) are muffled. Exits
# non-zero when a check fails.
source("tools/deps.R")
options(width = 120)
lib <- lib_from_args()
seed <- as.integer(arg_value("seed", "1"))
suppressPackageStartupMessages({
  library(tavo, lib.loc = lib)
  library(SummarizedExperiment)
})

set.seed(seed)
d <- 10000
n <- 40
genes <- sprintf("gene%05d", seq_len(d))
condition <- factor(rep(c("control", "treated"), each = 20))
stage <- factor(rep(c("I", "II", "III", "IV"), 10))
expr <- matrix(rnorm(d * n), d, n, dimnames = list(genes, sprintf("sample%02d", seq_len(n))))
expr[1:300, condition == "treated"] <- expr[1:300, condition == "treated"] + 0.5
se <- SummarizedExperiment(list(logexpr = expr),
                           colData = DataFrame(condition = condition, stage = stage))

S <- 1000
sets <- lapply(seq_len(S), function(s) {
  size <- sample(20:200, 1L)
  # 10 to 30 % of the set's IDs, rounded within those bounds.
  absent <- min(floor(0.3 * size), max(ceiling(0.1 * size), round(size * runif(1L, 0.1, 0.3))))
  # The first sets draw from the shifted genes, so that some sets differ.
  pool <- if (s <= 20) genes[1:600] else genes
  sample(c(sample(pool, size - absent), sprintf("LOC%06d", sample.int(999999, absent))))
})
names(sets) <- sprintf("SET_%04d", seq_len(S))
members <- data.frame(gs_name = rep(names(sets), lengths(sets)),
                      gene_symbol = unlist(sets, use.names = FALSE))
members <- members[sample.int(nrow(members)), ]
absent_share <- vapply(sets, function(s) mean(!s %in% genes), 0)
cat(sprintf(paste0("%d features x %d samples; %d sets of %d to %d IDs, %.0f-%.0f %% of each ",
                   "absent from the data; the table of members has %d rows\n\n"),
            d, n, S, min(lengths(sets)), max(lengths(sets)), 100 * min(absent_share),
            100 * max(absent_share), nrow(members)))

relative <- function(a, b) {
  scale <- pmax(abs(a), abs(b))
  ifelse(scale == 0 | (is.na(a) & is.na(b)), 0, abs(a - b) / scale)
}

tests <- list(
  mean_test = list(
    collection = function(sets) mean_test(se, group = "condition", sets = sets),
    single = function(rows) mean_test(assay(se)[rows, , drop = FALSE], group = se$condition)),
  ksample_mean_test = list(
    collection = function(sets) ksample_mean_test(se, group = "stage", sets = sets),
    single = function(rows) ksample_mean_test(assay(se)[rows, , drop = FALSE],
                                              group = se$stage)),
  cov_equality_test = list(
    collection = function(sets) cov_equality_test(se, group = "condition", sets = sets),
    single = function(rows) cov_equality_test(assay(se)[rows, , drop = FALSE],
                                              group = se$condition)))

# Every row of a table against the single-set call on the rows that the
# set's IDs match, in the order the collection gives them (`held`: the sets
# as a list). Returns the largest relative difference of statistic, z and
# p-value, whether sizes and given counts agree, and how many rows were
# tested.
check_rows <- function(res, held, single) {
  worst <- 0
  sizes_ok <- TRUE
  tested <- 0L
  for (i in seq_len(nrow(res))) {
    ids <- held[[res$set[[i]]]]
    rows <- unique(stats::na.omit(match(ids, genes)))
    sizes_ok <- sizes_ok && res$size[[i]] == length(rows) && res$given[[i]] == length(unique(ids))
    if (!is.na(res$reason[[i]])) next
    set.seed(seed + 1L)
    one <- suppressWarnings(single(rows))
    got <- c(res$statistic[[i]], res$z[[i]], res$p.value[[i]])
    want <- c(unname(one$statistic), one$z, one$p.value)
    worst <- max(worst, relative(got, want))
    tested <- tested + 1L
  }
  list(worst = worst, sizes_ok = sizes_ok, tested = tested)
}

# The table of members as a list, in its order of members.
members_held <- split(members$gene_symbol, factor(members$gs_name,
                                                  levels = unique(members$gs_name)))

failed <- FALSE
for (name in names(tests)) {
  test <- tests[[name]]
  timed <- function(sets) {
    set.seed(seed + 1L)
    start <- proc.time()[["elapsed"]]
    res <- suppressWarnings(test$collection(sets))
    list(res = res, seconds = proc.time()[["elapsed"]] - start)
  }
  from_list <- timed(sets)
  from_table <- timed(members)
  # The table lists each set's members in another order: the same sums in
  # another order, the same table to rounding.
  a <- as.data.frame(from_list$res)
  b <- as.data.frame(from_table$res)[match(a$set, from_table$res$set), ]
  rownames(b) <- NULL
  same_forms <- isTRUE(all.equal(a, b, tolerance = 1e-10))
  for (form in c("list", "table")) {
    res <- if (form == "list") from_list$res else from_table$res
    check <- check_rows(res, if (form == "list") sets else members_held, test$single)
    ok <- check$sizes_ok && check$worst <= 1e-12 && check$tested == S &&
      (form == "list" || same_forms)
    failed <- failed || !ok
    cat(sprintf(paste0(
      "%s, collection as a %s: %.2f s; %d of %d sets tested; size = matched IDs and given ",
      "= distinct IDs: %s;%s\n  every row against the single-set call on its matched rows: ",
      "largest relative difference %.2g -> %s\n"),
      name, form, if (form == "list") from_list$seconds else from_table$seconds, check$tested,
      S, if (check$sizes_ok) "yes" else "NO",
      if (form == "table") sprintf(" the list's table to 1e-10: %s", if (same_forms) "yes" else
        "NO") else "", check$worst, if (ok) "ok" else "FAILED"))
  }
  if (name == "mean_test") {
    cat("\n")
    print(from_list$res, n = 3)
    cat("\n")
  }
}
cat(if (failed) "\nA check FAILED\n" else "\nEvery check passed\n")
quit(status = if (failed) 1L else 0L)
