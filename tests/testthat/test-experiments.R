# Data as users hold them: a SummarizedExperiment read through its assay, a
# grouping that names a column of its colData, groupings with unused levels
# or missing labels, and what the tests say about the calibrations that
# take smaller groups and about the groups behind the k-sample estimates.

# An experiment of 12 named features x 24 samples with two assays ("counts"
# and "logexpr", the data) and the colData columns "condition" (two levels,
# a third unused) and "stage" (three levels); and the same as plain data.
experiment_fixture <- function() {
  X <- fixture(12, 24, seed = 30)
  dimnames(X) <- list(sprintf("g%02d", 1:12), sprintf("s%02d", 1:24))
  X[1:4, 13:24] <- X[1:4, 13:24] + 1
  condition <- factor(rep(c("ctrl", "case"), 12), levels = c("ctrl", "case", "other"))
  stage <- rep(c("I", "II", "III"), each = 8)
  se <- SummarizedExperiment::SummarizedExperiment(
    list(counts = round(exp(X)), logexpr = X),
    colData = data.frame(condition = condition, stage = stage, row.names = colnames(X)))
  list(se = se, X = X, condition = droplevels(condition), stage = stage)
}

# A test's result without its data name, which says how the data were given.
without_name <- function(res) {
  if (inherits(res, "tavo_sets")) return(as.data.frame(res))
  res$data.name <- NULL
  res
}

test_that("every test reads an experiment's assay and a column of its colData", {
  skip_if_not_installed("SummarizedExperiment")
  f <- experiment_fixture()
  se <- f$se
  X <- f$X
  sets <- data.frame(set = c("a", "a", "a", "b", "b"), id = c("g01", "g02", "zz", "g05", "g09"))
  cases <- list(
    list(held = function(...) mean_test(se, group = "condition", ...),
         plain = function(...) mean_test(X, group = f$condition, ...),
         name = "assay(se, \"logexpr\") by se$condition"),
    list(held = function(...) ksample_mean_test(se, group = "stage", ...),
         plain = function(...) ksample_mean_test(X, group = f$stage, ...),
         name = "assay(se, \"logexpr\") by se$stage"),
    list(held = function(...) cov_equality_test(se, group = "condition", B = 49, ...),
         plain = function(...) cov_equality_test(X, group = f$condition, B = 49, ...),
         name = "assay(se, \"logexpr\") by se$condition"),
    list(held = function(...) cov_identity_test(se, ...),
         plain = function(...) cov_identity_test(X, ...), name = "assay(se, \"logexpr\")"),
    list(held = function(...) cov_sphericity_test(se, ...),
         plain = function(...) cov_sphericity_test(X, ...), name = "assay(se, \"logexpr\")"))
  for (case in cases) {
    for (assay in list("logexpr", 2L, 2)) {
      set.seed(3)
      got <- case$held(assay = assay)
      set.seed(3)
      want <- case$plain()
      expect_identical(without_name(got), without_name(want), label = case$name)
      expect_identical(got$data.name, case$name)
      set.seed(3)
      got <- case$held(assay = assay, sets = sets)
      set.seed(3)
      want <- case$plain(sets = sets)
      expect_identical(without_name(got), without_name(want), label = paste(case$name, "sets"))
      expect_identical(attr(got, "data.name"), case$name)
    }
  }
  # The first assay by default, by number or by name.
  counts <- SummarizedExperiment::assay(se, "counts")
  set.seed(5)
  got <- mean_test(se, group = "condition")$p.value
  set.seed(5)
  expect_identical(got, mean_test(counts, group = f$condition)$p.value)
  expect_identical(mean_test(se, group = "condition")$data.name,
                   "assay(se, \"counts\") by se$condition")
  # A grouping vector with an experiment; two experiments.
  g <- f$condition
  expect_identical(mean_test(se, group = g, assay = 2)$data.name, "assay(se, \"logexpr\") by g")
  a <- se[, f$condition == "ctrl"]
  b <- se[, f$condition == "case"]
  set.seed(6)
  got <- without_name(mean_test(a, b, assay = "logexpr"))
  set.seed(6)
  expect_identical(got,
                   without_name(mean_test(X[, f$condition == "ctrl"], X[, f$condition == "case"])))
  expect_identical(mean_test(a, b, assay = "logexpr")$data.name,
                   "assay(a, \"logexpr\") and assay(b, \"logexpr\")")
  groups <- lapply(split(seq_len(24), f$stage), function(j) se[, j])
  set.seed(7)
  got <- without_name(ksample_mean_test(groups, assay = 2))
  set.seed(7)
  expect_identical(
    got, without_name(ksample_mean_test(lapply(split(seq_len(24), f$stage), function(j) X[, j]))))
})

test_that("every estimator reads an experiment's assay", {
  skip_if_not_installed("SummarizedExperiment")
  f <- experiment_fixture()
  X <- f$X
  se <- f$se
  for (name in estimator_names()) {
    fun <- getExportedValue("tavo", name)
    # A draw of six columns of each group for C5star.
    set.seed(4)
    want <- do.call(fun, estimator_args(name, X, X[, 1:10], groups = list(X, X[, 1:10])))
    for (assay in list("logexpr", 2L)) {
      set.seed(4)
      got <- do.call(fun, c(estimator_args(name, se, se[, 1:10], groups = list(se, se[, 1:10])),
                            list(assay = assay)))
      expect_identical(got, want, label = paste(name, assay))
    }
  }
})

test_that("an assay or a colData column that is not there is refused, naming what is", {
  skip_if_not_installed("SummarizedExperiment")
  f <- experiment_fixture()
  se <- f$se
  X <- f$X
  unnamed <- SummarizedExperiment::SummarizedExperiment(list(X, X))
  cases <- list(
    list(call = quote(mean_test(se, group = "condition", assay = "exprs")), message = paste0(
      "`assay` must name an assay of `X`; \"exprs\" is not among them (1 \"counts\", ",
      "2 \"logexpr\")")),
    list(call = quote(A1_i(unnamed, assay = 3)), message = paste0(
      "`assay` must be the name or the number of one assay of `X` (1 (unnamed), 2 (unnamed)), ",
      "not 3")),
    list(call = quote(A1_i(X, assay = "logexpr")), message = paste0(
      "`assay` chooses an assay of a SummarizedExperiment, but `X` is a double matrix; leave ",
      "`assay` out, or pass the experiment")),
    list(call = quote(mean_test(se, group = "tissue")), message = paste0(
      "`group` must name a column of colData(se) or give one value per column; \"tissue\" is ",
      "not among its columns (\"condition\", \"stage\")")),
    list(call = quote(mean_test(X, group = "condition")), message = paste0(
      "`group` must have one value per column of `X` (24), not 1; a name of a column of sample ",
      "data (\"condition\") is read from a SummarizedExperiment only")),
    list(call = quote(ksample_mean_test(se)), message = paste0(
      "`groups` is a SummarizedExperiment, not a list of groups: give `group`, the name of a ",
      "column of its colData (or one value per column), to split its columns into the groups")),
    list(call = quote(C5star(list(X, X), 10, assay = 1)), message = paste0(
      "`assay` chooses an assay of a SummarizedExperiment, but no group of `groups` is one; ",
      "leave `assay` out")))
  for (case in cases) {
    e <- expect_error(eval(case$call), class = "simpleError")
    expect_identical(conditionMessage(e), case$message)
    expect_identical(conditionCall(e), case$call)
  }
})

test_that("one-sample covariance tests refuse a grouping and say what to do instead", {
  X <- fixture(10, 20, seed = 31)
  g <- rep(c("a", "b"), 10)
  for (test in c("cov_identity_test", "cov_sphericity_test")) {
    expect_error(getExportedValue("tavo", test)(X, group = g), paste0(
      "`group` does not apply: ", test, "() tests the covariance matrix of one sample; test the ",
      "columns of one group, ", test, "(X[, group == \"a\"]), or compare the covariance ",
      "matrices of two groups with cov_equality_test(X, group = group)"), fixed = TRUE)
  }
})

test_that("unused levels are dropped and missing labels are refused, naming the columns", {
  X <- fixture(8, 16, seed = 32)
  colnames(X) <- sprintf("s%02d", 1:16)
  subset <- factor(rep(c("a", "b"), 8), levels = c("a", "b", "c"))
  set.seed(8)
  got <- mean_test(X, group = subset)$p.value
  set.seed(8)
  expect_identical(got, mean_test(X, group = droplevels(subset))$p.value)
  expect_identical(ksample_mean_test(X, group = subset, calibration = "normal",
                                     statistic = "sum")$p.value,
                   mean_test(X[, subset == "a"], X[, subset == "b"], calibration = "normal",
                             statistic = "sum")$p.value)
  missing <- as.character(subset)
  missing[c(3, 10)] <- NA
  for (run in list(function(g) mean_test(X, group = g),
                   function(g) cov_equality_test(X, group = g),
                   function(g) ksample_mean_test(X, group = g))) {
    expect_error(run(missing), paste0(
      "`group` must not be NA: 2 columns of `", "\\w+", "` \\(3, 10: \"s03\", \"s10\"\\) have ",
      "no group"))
  }
})

test_that("size messages say which calibration takes smaller groups", {
  X <- fixture(8, 14, seed = 33)
  g <- rep(c("a", "b"), c(5, 9))
  cases <- list(
    list(call = function() mean_test(X, group = g, calibration = "chisq3"), message = paste0(
      "every level of `group` needs at least 6 columns of `X` (observations) for calibration = ",
      "\"chisq3\", which estimates tr(Sigma^3); \"a\" has 5; use calibration = \"permutation\" ",
      "or calibration = \"normal\" for smaller groups (of 4 or more columns)")),
    list(call = function() ksample_mean_test(X, group = g, calibration = "chisq3"), message = paste0(
      "every level of `group` needs at least 6 columns of `groups` (observations) for ",
      "calibration = \"chisq3\"")),
    list(call = function() mean_test(X[, 1:5], X[, 6:14], calibration = "chisq3"), message = paste0(
      "`X` has 5 columns (observations); calibration = \"chisq3\" estimates tr(Sigma^3) and ",
      "needs at least 6 per sample; use calibration = \"permutation\" or calibration = ",
      "\"normal\" for smaller samples (of 4 or more columns)")),
    list(call = function() mean_test(X[, 1:5]), message = paste0(
      "needs at least 6 per sample; use calibration = \"normal\" for smaller samples (of 4 or ",
      "more columns)")),
    list(call = function() mean_test(X, group = rep(c("a", "b"), c(3, 11)), calibration = "chisq3"),
         message = paste0(
      "\"a\" has 3; every calibration needs at least 4")))
  for (case in cases) expect_error(case$call(), case$message, fixed = TRUE)
  # The calibrations named take these groups.
  expect_s3_class(mean_test(X, group = g, calibration = "permutation", B = 19), "htest")
  expect_s3_class(mean_test(X, group = g, calibration = "normal"), "htest")
})

test_that("the k-sample estimates are named by the groups", {
  X <- fixture(6, 24, seed = 34)
  g <- factor(rep(c("late", "early", "mid"), 8), levels = c("early", "mid", "late"))
  by_level <- ksample_mean_test(X, group = g)
  levels_named <- c("tr(Sigma[early])", "tr(Sigma[mid])", "tr(Sigma[late])",
                    "tr(Sigma[early]^2)", "tr(Sigma[mid]^2)", "tr(Sigma[late]^2)",
                    "tr(Sigma[early] Sigma[mid])", "tr(Sigma[early] Sigma[late])",
                    "tr(Sigma[mid] Sigma[late])")
  expect_identical(names(by_level$estimate)[1:9], levels_named)
  groups <- lapply(levels(g), function(l) X[, g == l])
  named <- ksample_mean_test(stats::setNames(groups, levels(g)))
  expect_identical(named$estimate, by_level$estimate)
  # Unnamed, or partly named, lists keep the numbers.
  expect_identical(names(ksample_mean_test(groups)$estimate)[1:3],
                   c("tr(Sigma1)", "tr(Sigma2)", "tr(Sigma3)"))
  expect_identical(names(ksample_mean_test(stats::setNames(groups, c("a", "", "c")))$estimate)[1],
                   "tr(Sigma1)")
  expect_identical(unname(named$estimate), unname(ksample_mean_test(groups)$estimate))
  # One set's htest keeps them.
  rownames(X) <- sprintf("g%d", 1:6)
  res <- ksample_mean_test(X, group = g, sets = list(a = 1:4))
  expect_identical(names(set_test(res, "a")$estimate)[1:3], levels_named[1:3])
})
