# The tests over collections of feature sets (`sets =`): every row of the
# table is the test on that set's rows alone, the shared relabellings are
# those of a single call from the same seed, the sets that cannot be tested
# keep their row with a reason, malformed collections are refused, and the
# containers users hold give the dense results.

# Two conditions of 36 and 34 columns on 50 named rows: rows 1-6 shift in
# the second condition, rows 41-50 have a larger spread there. With more
# than 32 columns per condition, sets of few rows take the d x d route and
# large sets the n x n one.
sets_fixture <- function(seed = 1) {
  set.seed(seed)
  d <- 50
  X <- matrix(rnorm(d * 36), d, 36, dimnames = list(sprintf("g%02d", 1:d), NULL))
  Y <- matrix(rnorm(d * 34), d, 34, dimnames = dimnames(X))
  Y[1:6, ] <- Y[1:6, ] + 0.9
  Y[41:50, ] <- Y[41:50, ] * 1.8
  list(X = X, Y = Y, Z = matrix(rnorm(d * 33, sd = 1.2), d, 33))
}

# Overlapping sets, by index and by name, with a duplicated row, a set of
# one row, a set of more rows than columns and an empty one.
fixture_sets <- list(
  shifted = 1:8, spread = c("g41", "g45", "g50", "g41", "g44"), one = 12L,
  wide = 3:47, empty = integer(), mixed = c(2L, 30L, 42L, 43L))

# `expr` evaluated after set.seed(seed).
with_seed <- function(seed, expr) {
  set.seed(seed)
  expr
}

# Which sets of a collection hold no entries.
sets_empty <- function(sets) unname(lengths(sets) == 0L)

# The rows of a set of `sets` as the table has them: distinct, in order.
set_rows <- function(X, s) unique(if (is.character(s)) match(s, rownames(X)) else s)

# The columns of a table row and of a test's htest that must agree.
expect_row_is_test <- function(res, i, h, label) {
  got <- c(res$statistic[[i]], res$z[[i]], res$p.value[[i]])
  want <- c(unname(h$statistic), h$z, h$p.value)
  expect_lt(max(relative_error(got, want)), 1e-12, label = label)
  expect_identical(res$calibration[[i]], h$calibration, label = label)
}

test_that("every row is the test on the set's rows alone, for every test and calibration", {
  f <- sets_fixture()
  X <- f$X
  Y <- f$Y
  mu <- seq(-0.1, 0.1, length.out = 50)
  on <- function(x, s) x[set_rows(X, s), , drop = FALSE]
  cases <- list(
    list(name = "one-sample mean", cals = c("chisq3", "normal"),
         sets = function(cal) mean_test(statistic = "sum", X, mu = mu, calibration = cal, sets = fixture_sets),
         one = function(s, cal) mean_test(statistic = "sum", on(X, s), mu = mu[set_rows(X, s)], calibration = cal)),
    list(name = "two-sample mean", cals = c("chisq3", "normal", "permutation"),
         sets = function(cal) mean_test(statistic = "sum", X, Y, mu = mu, calibration = cal, B = 99,
                                        sets = fixture_sets),
         one = function(s, cal) mean_test(statistic = "sum", on(X, s), on(Y, s), mu = mu[set_rows(X, s)],
                                          calibration = cal, B = 99)),
    list(name = "two-sample mean by group", cals = c("chisq3", "permutation"),
         sets = function(cal) mean_test(statistic = "sum", cbind(X, Y), calibration = cal, B = 99,
                                        group = rep(c("a", "b"), c(36, 34)), sets = fixture_sets),
         one = function(s, cal) mean_test(statistic = "sum", on(X, s), on(Y, s), calibration = cal, B = 99)),
    list(name = "k-sample mean", cals = c("chisq3", "normal", "permutation"),
         sets = function(cal) ksample_mean_test(statistic = "sum", list(X, Y, f$Z), calibration = cal, B = 99,
                                                sets = fixture_sets),
         one = function(s, cal) ksample_mean_test(statistic = "sum", list(on(X, s), on(Y, s), on(f$Z, s)),
                                                  calibration = cal, B = 99)),
    list(name = "k-sample mean, projection weights, one contrast", cals = c("chisq3", "permutation"),
         sets = function(cal) ksample_mean_test(statistic = "sum", list(X, Y, f$Z), G = c(1, 0, -1),
                                                weights = "projection", calibration = cal,
                                                B = 99, sets = fixture_sets),
         one = function(s, cal) ksample_mean_test(statistic = "sum", list(on(X, s), on(Y, s), on(f$Z, s)),
                                                  G = c(1, 0, -1), weights = "projection",
                                                  calibration = cal, B = 99)),
    list(name = "covariance equality", cals = c("permutation", "normal"),
         sets = function(cal) cov_equality_test(X, Y, calibration = cal, B = 99,
                                                sets = fixture_sets),
         one = function(s, cal) cov_equality_test(on(X, s), on(Y, s), calibration = cal, B = 99)),
    list(name = "identity", cals = c("chisq", "normal", "simulated"),
         sets = function(cal) cov_identity_test(X, calibration = cal, B = 49, sets = fixture_sets),
         one = function(s, cal) cov_identity_test(on(X, s), calibration = cal, B = 49)),
    list(name = "sphericity", cals = c("chisq", "normal", "simulated"),
         sets = function(cal) cov_sphericity_test(Y, calibration = cal, B = 49,
                                                  sets = fixture_sets),
         one = function(s, cal) cov_sphericity_test(on(Y, s), calibration = cal, B = 49)))
  for (case in cases) {
    for (cal in case$cals) {
      label <- paste(case$name, cal)
      set.seed(7)
      res <- suppressWarnings(case$sets(cal))
      after <- get_seed()
      expect_s3_class(res, "tavo_sets")
      expect_identical(res$set, names(fixture_sets), label = label)
      expect_identical(res$size, unname(lengths(lapply(fixture_sets, function(s) set_rows(X, s)))),
                       label = label)
      expect_identical(res$p.adjusted, p.adjust(res$p.value, "BH"), label = label)
      tested <- which(is.na(res$reason))
      expect_true(all(!is.na(res$p.value[tested])), label = label)
      for (i in tested) {
        h <- suppressWarnings(set_test(res, res$set[[i]]))
        expect_row_is_test(res, i, h, paste(label, res$set[[i]], "set_test()"))
        # The resampling calibrations from the seed of the call: relabellings
        # are shared by every set; a simulated null law is drawn per set size,
        # the first size first.
        if (cal != "simulated" || i == tested[[1L]]) {
          set.seed(7)
          single <- suppressWarnings(case$one(fixture_sets[[i]], cal))
          expect_row_is_test(res, i, single, paste(label, res$set[[i]]))
        }
      }
      # set_test() leaves R's stream where it was.
      set.seed(11)
      before <- get_seed()
      suppressWarnings(set_test(res, tested[[1L]]))
      expect_identical(get_seed(), before, label = label)
    }
  }
})

test_that("row names and indices name the same sets", {
  f <- sets_fixture()
  by_index <- list(a = c(3L, 9L, 27L), b = 40:49)
  by_name <- lapply(by_index, function(i) rownames(f$X)[i])
  two <- function(s) with_seed(1, mean_test(statistic = "sum", f$X, f$Y, sets = s))
  for (fun in list(two, function(s) cov_sphericity_test(f$X, sets = s))) {
    expect_identical(as.data.frame(fun(by_name)), as.data.frame(fun(by_index)))
  }
  # Rows given twice count once, whether the collection is read all at once
  # (every set a plain vector of one kind) or set by set (kinds mixed).
  twice <- list(a = c(3L, 9L, 3L, 27L), b = c(40:49, 41L))
  mixed <- list(a = rownames(f$X)[twice$a], b = as.double(twice$b))
  want <- as.data.frame(two(by_index))
  expect_identical(as.data.frame(two(twice)), want)
  expect_identical(as.data.frame(two(mixed)), want)
  named_twice <- lapply(twice, function(i) rownames(f$X)[i])
  expect_identical(as.data.frame(two(named_twice)), want)
  # Unnamed sets are named by their position.
  expect_identical(mean_test(statistic = "sum", f$X, sets = unname(by_index))$set, c("set1", "set2"))
})

test_that("sets that cannot be tested keep their row with the reason", {
  f <- sets_fixture()
  X <- f$X
  Y <- f$Y
  X[20:22, ] <- 5  # rows that do not vary
  Y[20:22, ] <- -1
  sets <- list(empty = NULL, one = "g07", flat = 20:22, fine = 1:10)
  cases <- list(
    list(res = mean_test(statistic = "sum", X, Y, sets = sets),
         reasons = c("no rows", NA, "tr(Sigma1^2) + tr(Sigma2^2) is not positive", NA)),
    list(res = cov_sphericity_test(X, sets = sets),
         reasons = c("no rows", "1 row: the sphericity test needs at least 2",
                     "tr(Sigma) is not positive", NA)),
    list(res = suppressWarnings(cov_equality_test(X, Y, calibration = "normal", sets = sets)),
         reasons = c("no rows", NA, "tr(Sigma1^2) + tr(Sigma2^2) is not positive", NA)))
  for (case in cases) {
    res <- case$res
    missing <- !is.na(case$reasons)
    for (i in which(missing)) expect_match(res$reason[[i]], case$reasons[[i]], fixed = TRUE)
    expect_identical(is.na(res$reason), !missing)
    expect_identical(is.na(res$p.value), missing)
    expect_identical(is.na(res$p.adjusted), missing)
    expect_true(all(is.na(res$statistic[missing]) & is.na(res$z[missing])))
    expect_identical(res$p.adjusted, p.adjust(res$p.value, "BH"))
    expect_error(set_test(res, "empty"), "`set` names the set \"empty\", which has no result: no rows",
                 fixed = TRUE)
  }
})

test_that("collections as users hold them: absent IDs dropped, a table of members", {
  f <- sets_fixture()
  X <- f$X
  Y <- f$Y
  # IDs the data do not measure (and NA) are dropped, repeated IDs count
  # once; the sizes say what was matched and what was given.
  held <- list(a = c("g03", "nope", "g09", NA, "g03", "g27"), b = c("g40", "g41", "zz"),
               none = c("x1", "x2"), c = 5:9)
  matched <- list(a = c(3L, 9L, 27L), b = 40:41, none = integer(), c = 5:9)
  res <- with_seed(9, mean_test(X, Y, sets = held))
  want <- with_seed(9, mean_test(X, Y, sets = matched))
  expect_identical(res$size, c(3L, 2L, 0L, 5L))
  expect_identical(res$given, c(5L, 3L, 2L, 5L))
  expect_identical(want$given, want$size)
  for (col in c("statistic", "z", "p.value", "p.adjusted")) {
    expect_identical(res[[col]], want[[col]], label = col)
  }
  expect_identical(res$reason[[3L]], "no rows: none of its IDs (2) is a row name of `X`")
  # The same collection as a table of members (set, ID), as MSigDB-style
  # tables come: sets in the order of their first row, factor columns read
  # as text.
  members <- data.frame(gs_name = rep(names(held)[1:3], lengths(held)[1:3]),
                        gene_symbol = unlist(held[1:3], use.names = FALSE))
  members <- members[c(7L, 1:6, 8:11), ]
  from_table <- with_seed(9, mean_test(X, Y, sets = members))
  expect_identical(from_table$set, c("b", "a", "none"))
  same <- c("size", "given", "statistic", "z", "p.value", "reason")
  expect_identical(as.data.frame(from_table)[c(2, 1, 3), same], as.data.frame(res)[1:3, same],
                   ignore_attr = TRUE)
  as_factors <- data.frame(lapply(members, factor))
  expect_identical(as.data.frame(with_seed(9, mean_test(X, Y, sets = as_factors))),
                   as.data.frame(from_table))
  indices <- data.frame(set = c("x", "x", "y"), row = c(4, 5, 6))
  expect_identical(mean_test(X, Y, sets = indices)$size, c(2L, 1L))
  # print() says what matching dropped.
  out <- capture.output(print(res))
  expect_match(out, paste0("IDs not among the row names of `X`, dropped: 5 of the 10 given ",
                           "(50.0 %), in 3 sets"), fixed = TRUE, all = FALSE)
})

test_that("an ID matches every row that carries it", {
  f <- sets_fixture()
  X <- f$X
  Y <- f$Y
  rownames(X)[c(2, 17)] <- "g01"
  res <- with_seed(10, mean_test(X, Y, sets = list(a = c("g05", "g01", "g01"), b = c("g01", "g05"))))
  want <- with_seed(10, mean_test(X, Y, sets = list(a = c(5L, 1L, 2L, 17L), b = c(1L, 2L, 17L, 5L))))
  expect_identical(res$size, c(4L, 4L))
  expect_identical(res$given, c(2L, 2L))
  expect_identical(res$p.value, want$p.value)
  expect_identical(set_test(res, "a")$p.value, want$p.value[[1L]])
  # Sets that match no row, with duplicated row names or without.
  for (x in list(X, f$X)) {
    none <- mean_test(x, Y, sets = list(a = c("zz", "yy"), b = "xx"))
    expect_identical(none$size, c(0L, 0L))
    expect_identical(none$reason, c("no rows: none of its IDs (2) is a row name of `X`",
                                    "no rows: none of its IDs (1) is a row name of `X`"))
  }
})

test_that("set_size leaves sets outside it in the table, out of the adjustment", {
  f <- sets_fixture()
  sets <- list(small = 1:3, fine = 1:10, large = 1:40, also = 11:30, empty = integer())
  for (run in list(
    function(s, ...) with_seed(5, mean_test(f$X, f$Y, sets = s, ...)),
    function(s, ...) with_seed(5, cov_equality_test(f$X, f$Y, B = 49, sets = s, ...)),
    function(s, ...) cov_sphericity_test(f$X, sets = s, ...))) {
    res <- run(sets, set_size = c(5, 30))
    outside <- c(TRUE, FALSE, TRUE, FALSE, FALSE)
    expect_identical(is.na(res$p.value), outside | sets_empty(sets))
    expect_identical(res$reason[outside],
                     c("3 rows, outside set_size = c(5, 30)", "40 rows, outside set_size = c(5, 30)"))
    expect_identical(res$reason[[5L]], "no rows")
    # Only the sets tested enter the adjustment: as the collection of those.
    alone <- run(sets[!outside & !sets_empty(sets)])
    expect_identical(res$p.adjusted[!is.na(res$p.value)], alone$p.adjusted)
    expect_match(capture.output(print(res)),
                 "sets outside set_size = c(5, 30) after matching, not tested: 2",
                 fixed = TRUE, all = FALSE)
  }
  # The default tests every set with a row.
  expect_false(anyNA(mean_test(f$X, f$Y, sets = sets[1:4])$p.value))
  for (bad in list(5, c(10, 5), c(NA, 5), "5", c(-1, 3), list(1, 2))) {
    expect_error(mean_test(f$X, f$Y, sets = sets, set_size = bad), "`set_size` must be c(min, max)",
                 fixed = TRUE, label = deparse(bad))
  }
})

test_that("malformed collections are refused with a message naming sets", {
  f <- sets_fixture()
  unnamed <- unname(f$X)
  cases <- list(
    list(X = f$X, sets = 1:3, error = "`sets` must be a list of sets of rows"),
    list(X = f$X, sets = data.frame(a = 1:3),
         error = "`sets` as a data frame must have two columns, the set's name and the feature ID"),
    list(X = f$X, sets = list(), error = "`sets` must hold at least one set"),
    list(X = f$X, sets = list(a = c(1, NA)), error = "set \"a\" has 1 NA"),
    list(X = f$X, sets = list(a = c(3, 100093698)), error = paste0(
      "set \"a\" has 100093698: numbers are read as row indices; for IDs held as numbers ",
      "(Entrez IDs, say) give them as text, as.character()")),
    list(X = unname(f$X), sets = list(a = 51), error = "the rows of `X`); set \"a\" has 51"),
    list(X = f$X, sets = list(1:2, c(0, 51)), error = "from 1 to 50 (the rows of `X`); set \"set2\" has 0, 51"),
    list(X = f$X, sets = list(a = 2.5), error = "set \"a\" has 2.5"),
    list(X = f$X, sets = list(a = factor("g01")), error = "set \"a\" is a factor"),
    list(X = f$X, sets = list(a = TRUE), error = "set \"a\" is a logical vector"),
    list(X = f$X, sets = list(a = 1, a = 2), error = "`sets` must have distinct names"),
    list(X = unnamed, sets = list(a = "g01"), error = "`X` has no row names"),
    list(X = unnamed, sets = list(a = 1:3, b = "g01"),
         error = "(set \"b\"), but `X` has no row names; give row indices, or set"),
    list(X = f$X, sets = data.frame(set = "a", id = "g01", size = 3),
         error = "it has 3 (\"set\", \"id\", \"size\"): select the two"),
    list(X = f$X, sets = data.frame(set = c("a", NA, NA), id = "g01"),
         error = "name a set in every row of its first column \"set\"; 2 are NA (rows 2, 3)"),
    list(X = f$X, sets = data.frame(set = c("a", "b"), id = c(TRUE, FALSE)),
         error = "in its second column; column \"id\" is a logical vector"),
    list(X = f$X, sets = data.frame(set = character(), id = character()),
         error = "`sets` must hold at least one set of rows, not a data frame without rows"))
  for (case in cases) {
    expect_error(mean_test(statistic = "sum", case$X, sets = case$sets), case$error, fixed = TRUE,
                 label = case$error)
  }
  expect_error(ksample_mean_test(statistic = "sum", list(unnamed, f$Y), sets = list(a = "g01")),
               "`groups[[1]]` has no row names", fixed = TRUE)
})

test_that("set_test() refuses what is not a set of a result", {
  f <- sets_fixture()
  res <- mean_test(statistic = "sum", f$X, sets = list(a = 1:5, b = 6:9))
  expect_error(set_test(mean_test(statistic = "sum", f$X), "a"), "`result` must be the result of a test")
  expect_error(set_test(unclass(res), "a"), "`result` must be the result of a test")
  # Rows of the result, in another order, keep their sets.
  expect_identical(set_test(res[2:1, ], "b"), set_test(res, "b"))
  expect_identical(set_test(res[2:1, ], 1), set_test(res, "b"))
  expect_error(set_test(res, "c"), "\"c\" is not among its 2 sets", fixed = TRUE)
  expect_error(set_test(res, 3), "its row number (1 to 2)", fixed = TRUE)
  expect_identical(set_test(res, 2)$p.value, set_test(res, "b")$p.value)
  expect_match(set_test(res, "b")$data.name, "set \"b\" (4 rows)", fixed = TRUE)
})

test_that("sparse and DelayedMatrix data give the dense results, read once", {
  f <- sets_fixture()
  X <- f$X
  X[abs(X) < 0.8] <- 0  # sparse, and nonzero means
  both <- cbind(X, f$Y)
  group <- rep(c("a", "b"), c(36, 34))
  dense <- list(
    mean = with_seed(3, mean_test(statistic = "sum", both, group = group, B = 49, sets = fixture_sets)),
    equality = with_seed(3, cov_equality_test(both, group = group, B = 49, sets = fixture_sets)),
    identity = cov_identity_test(X, sets = fixture_sets))
  wrappers <- list(dgCMatrix = function(x) methods::as(Matrix::Matrix(x, sparse = TRUE),
                                                        "generalMatrix"))
  if (requireNamespace("DelayedArray", quietly = TRUE)) wrappers$DelayedMatrix <- DelayedArray::DelayedArray
  if (requireNamespace("HDF5Array", quietly = TRUE)) {
    wrappers$HDF5Matrix <- function(x) HDF5Array::writeHDF5Array(x, with.dimnames = TRUE)
  }
  for (kind in names(wrappers)) {
    wrap <- wrappers[[kind]]
    got <- list(
      mean = with_seed(3, mean_test(statistic = "sum", wrap(both), group = group, B = 49, sets = fixture_sets)),
      equality = with_seed(3, cov_equality_test(wrap(both), group = group, B = 49,
                                                sets = fixture_sets)),
      identity = cov_identity_test(wrap(X), sets = fixture_sets))
    for (test in names(dense)) {
      label <- paste(kind, test)
      a <- as.data.frame(got[[test]])
      b <- as.data.frame(dense[[test]])
      expect_identical(a[c("set", "size", "calibration", "p.source", "reason")],
                       b[c("set", "size", "calibration", "p.source", "reason")], label = label)
      expect_equal(a[c("statistic", "z", "p.value", "p.adjusted")],
                   b[c("statistic", "z", "p.value", "p.adjusted")], tolerance = 1e-12,
                   label = label)
    }
  }
  bad <- X
  bad[5, 3] <- NA
  expect_error(mean_test(statistic = "sum", wrappers$dgCMatrix(bad), sets = list(1:6)), "`X` must contain only finite")
})

test_that("data not held in base matrices are refused beyond the memory of their sets' rows", {
  f <- sets_fixture()
  ns <- asNamespace("tavo")
  limit <- ns$max_set_rows_bytes
  unlockBinding("max_set_rows_bytes", ns)
  assign("max_set_rows_bytes", 1000, envir = ns)
  on.exit({
    assign("max_set_rows_bytes", limit, envir = ns)
    lockBinding("max_set_rows_bytes", ns)
  })
  x <- methods::as(Matrix::Matrix(f$X, sparse = TRUE), "generalMatrix")
  expect_error(mean_test(statistic = "sum", x, sets = list(1:3, 2:5)),
               "the sets use 5 rows of `X`; .* 5 x 36, which would take 1.44 kB, and at most 1 kB")
  expect_s3_class(mean_test(statistic = "sum", f$X, sets = list(1:3, 2:5)), "tavo_sets")
})

test_that("samples that look dependent draw one warning for the sets", {
  set.seed(4)
  X <- matrix(rnorm(40 * 20), 40, 20)
  Y <- X + matrix(rnorm(40 * 20, sd = 0.1), 40, 20)
  sets <- list(a = 1:20, b = 21:40, c = 1:40)
  w <- character()
  res <- withCallingHandlers(mean_test(statistic = "sum", X, Y, sets = sets),
                             warning = function(c) {
                               w <<- c(w, conditionMessage(c))
                               invokeRestart("muffleWarning")
                             })
  expect_length(w, 1L)
  expect_match(w, "do not look independent on 3 of the 3 sets tested (\"a\", \"b\", \"c\")",
               fixed = TRUE)
  expect_warning(set_test(res, "a"), "do not look like independent samples")
})

test_that("the sets' trace routine gives each set's traces of its rows alone", {
  f <- sets_fixture()
  X <- f$X
  Y <- f$Y
  X[1:5, ] <- X[1:5, ] * 2^600  # sets at other scales than the others
  Y[6:9, ] <- Y[6:9, ] * 2^-700
  sets <- list(1:5, c(6:9, 6L), c(2L, 40L, 7L), 1:50, integer())
  for (degree in 0:2) {
    W <- matrix(c(1, -1, -1, 1), 2L)
    all <- tavo:::collection_traces_cpp(list(X, Y), sets, W, degree)
    offset <- 0L
    for (s in seq_along(sets)) {
      r <- sets[[s]]
      one <- tavo:::sample_traces_cpp(list(X[r, , drop = FALSE], Y[r, , drop = FALSE]), W, degree)
      label <- sprintf("degree %d, set %d", degree, s)
      expect_identical(all$tr1[, s], one$tr1, label = label)
      expect_identical(all$tr2[, s], one$tr2, label = label)
      expect_identical(all$tr3[, s], one$tr3, label = label)
      expect_identical(all$tr11[, , s], one$tr11, label = label)
      expect_identical(all$tr21[, , s], one$tr21, label = label)
      expect_identical(all$triangle[[s]], one$triangle, label = label)
      expect_identical(all$exponents[, s], one$exponents, label = label)
      expect_identical(all$means[offset + seq_along(r), , drop = FALSE], one$means, label = label)
      offset <- offset + length(r)
    }
  }
})

test_that("print and plot show the table", {
  f <- sets_fixture()
  res <- mean_test(statistic = "sum", f$X, f$Y, sets = fixture_sets)
  out <- capture.output(print(res, n = 2))
  expect_match(out, "The first 2 sets by p-value", fixed = TRUE, all = FALSE)
  expect_match(out, sprintf("sets: 6, 5 tested (1 without a result"), fixed = TRUE, all = FALSE)
  first <- grep("^ *set ", out)
  expect_match(out[[first + 1L]], res$set[[which.min(res$p.value)]])
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(res, alpha = 0.05))
  expect_error(plot(res, alpha = 2), "`alpha` must be a single number between 0 and 1")
  # The most significant sets are named, and the legend speaks of features.
  drawn <- function(...) {
    dev.control("enable")
    plot(res, ...)
    unlist(lapply(recordPlot()[[1L]], function(call) Filter(is.character, call[[2L]])))
  }
  by_p <- res$set[order(res$p.value)][1:5]
  for (labels in list(0, 2, 5L, 100)) {
    text <- drawn(labels = labels)
    shown <- by_p[seq_len(min(labels, 5L))]
    expect_true(all(shown %in% text), label = paste("labels =", labels))
    expect_false(any(setdiff(by_p, shown) %in% text), label = paste("labels =", labels))
  }
  expect_true(any(grepl("^[0-9]+ features$", drawn())))
  for (bad in list(-1, 1.5, NA, "3", 1:2)) {
    expect_error(plot(res, labels = bad), "`labels` must be a single whole number",
                 label = deparse(bad))
  }
})
