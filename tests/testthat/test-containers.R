# The estimators and the tests on the containers users hold (sparse Matrix
# objects, DelayedMatrix objects in memory and on disk) and on one matrix
# with a grouping: the same results as on the dense matrices, whatever the
# blocks and the workers.

# Counts with many zeros, shifted so the means matter.
counts_fixture <- function(d, n, seed) {
  set.seed(seed)
  matrix(stats::rpois(d * n, 2) * (stats::runif(d * n) < 0.5), d, n) +
    rep(stats::runif(d, 0, 3), n)
}

sparse <- function(x) methods::as(Matrix::Matrix(x, sparse = TRUE), "generalMatrix")

# The containers of a dense matrix: sparse always (Matrix ships with R), the
# DelayedMatrix ones when those packages are installed (a sparse one is read
# in sparse blocks).
containers <- function(x) {
  out <- list(dgCMatrix = sparse(x))
  if (requireNamespace("DelayedArray", quietly = TRUE)) {
    out$DelayedMatrix <- DelayedArray::DelayedArray(x)
    out$sparse_DelayedMatrix <- DelayedArray::DelayedArray(out$dgCMatrix)
  }
  if (requireNamespace("HDF5Array", quietly = TRUE)) {
    out$HDF5Matrix <- HDF5Array::writeHDF5Array(x)
  }
  out
}

# Blocks of about `bytes`: a DelayedMatrix is read in several blocks, with
# block ends inside the groups.
with_block_size <- function(bytes, expr) {
  if (!requireNamespace("DelayedArray", quietly = TRUE)) return(expr)
  old <- DelayedArray::getAutoBlockSize()
  on.exit(DelayedArray::setAutoBlockSize(old))
  DelayedArray::setAutoBlockSize(bytes)
  expr
}

# x * 2^k for |k| beyond one power of two's range: 0 or Inf where it leaves
# the doubles.
ldexp_ref <- function(x, k) x * 2^(k / 2) * 2^(k - k / 2)

# The parts of a test's result that must agree with the dense call.
test_values <- function(r) c(statistic = unname(r$statistic), z = r$z, r$p.values, r$estimate)

expect_same_test <- function(got, want, label) {
  g <- test_values(got)
  w <- test_values(want)
  expect_identical(names(g), names(w), label = label)
  expect_lt(max(relative_error(g, w), na.rm = TRUE), 1e-10, label = label)
}

test_that("the closed forms give the dense results on every container, in blocks", {
  shapes <- list(c(d = 30, n = 12), c(d = 6, n = 40))
  for (s in shapes) {
    X <- counts_fixture(s[["d"]], s[["n"]], seed = s[["d"]])
    Y <- counts_fixture(s[["d"]], 9, seed = 2) * 1.5
    for (kind in names(containers(X))) {
      x <- containers(X)[[kind]]
      y <- containers(Y)[[kind]]
      label <- sprintf("%s, %d x %d", kind, s[["d"]], s[["n"]])
      # Three blocks of rows or columns.
      with_block_size(8 * length(X) / 3, {
        for (name in c("A1_i", "A3_i", "A1_i_eq", "A2_i_eq", "C1_i_eq", "B0", "B2", "B3")) {
          f <- getExportedValue("tavo", name)
          expect_lt(relative_error(f(x), f(X, method = "gram")), 1e-12, label = paste(label, name))
        }
        expect_lt(relative_error(A2_ir(x, y), A2_ir(X, Y, "gram")), 1e-12, label = label)
        expect_lt(relative_error(A21_ir(x, y), A21_ir(X, Y)), 1e-12, label = label)
      })
    }
  }
})

test_that("every test gives the dense results on every container and with a grouping", {
  d <- 25
  X <- counts_fixture(d, 14, seed = 5)
  Y <- counts_fixture(d, 11, seed = 6) * 1.3
  Z <- counts_fixture(d, 10, seed = 7)
  XY <- cbind(X, Y)
  g <- rep(c("b", "a"), c(14, 11))
  level_order <- factor(g, levels = c("b", "a"))
  # The analytic calibrations: the relabellings on containers are checked
  # below.
  want <- list(
    one = mean_test(statistic = "sum", X),
    two = mean_test(statistic = "sum", X, Y, calibration = "chisq3"),
    k = ksample_mean_test(statistic = "sum", list(X, Y, Z), calibration = "chisq3"),
    identity = cov_identity_test(X),
    sphericity = cov_sphericity_test(X),
    equality = cov_equality_test(X, Y, calibration = "normal"))
  for (kind in names(containers(X))) {
    x <- containers(X)[[kind]]
    y <- containers(Y)[[kind]]
    xy <- containers(XY)[[kind]]
    with_block_size(8 * length(XY) / 3, {
      got <- list(
        one = mean_test(statistic = "sum", x),
        two = mean_test(statistic = "sum", x, y, calibration = "chisq3"),
        k = ksample_mean_test(statistic = "sum", list(x, y, containers(Z)[[kind]]), calibration = "chisq3"),
        identity = cov_identity_test(x),
        sphericity = cov_sphericity_test(x),
        equality = cov_equality_test(x, y, calibration = "normal"))
      for (name in names(want)) expect_same_test(got[[name]], want[[name]], paste(kind, name))
      # One matrix and a grouping; the levels order the samples.
      expect_same_test(mean_test(statistic = "sum", xy, group = level_order, calibration = "chisq3"), want$two,
                       paste(kind, "grouped"))
      expect_same_test(cov_equality_test(xy, group = level_order, calibration = "normal"),
                       want$equality, paste(kind, "grouped"))
    })
  }
  # Samples of different kinds; a matrix with a class of its own or the S4
  # bit set is read as a base matrix.
  for (y in list(asS4(Y), structure(Y, class = "counts"))) {
    expect_same_test(mean_test(statistic = "sum", sparse(X), y, calibration = "chisq3"), want$two,
                     "sparse and classed matrix")
    expect_same_test(mean_test(statistic = "sum", y, sparse(X), calibration = "chisq3"),
                     mean_test(statistic = "sum", Y, X, calibration = "chisq3"), "classed and sparse matrix")
  }
  # A character grouping orders its levels by sorting: "a" (Y) first.
  expect_same_test(mean_test(statistic = "sum", XY, group = g, calibration = "chisq3"),
                   mean_test(statistic = "sum", Y, X, calibration = "chisq3"), "sorted levels")
  # The estimates are named by the levels, as by the names of a list.
  expect_same_test(ksample_mean_test(statistic = "sum", cbind(XY, Z), group = c(g, rep("c", 10)),
                                     calibration = "chisq3"),
                   ksample_mean_test(statistic = "sum", list(a = Y, b = X, c = Z),
                                     calibration = "chisq3"), "k groups")
  expect_match(mean_test(statistic = "sum", XY, group = g)$data.name, "^XY by g$")
})

test_that("the relabelling calibrations give the dense results on a sparse matrix", {
  X <- counts_fixture(20, 12, seed = 8)
  Y <- counts_fixture(20, 10, seed = 9) * 1.2
  for (test in list(
    function(x, y) cov_equality_test(x, y, B = 49),
    function(x, y) mean_test(statistic = "sum", x, y, calibration = "permutation", B = 49))) {
    set.seed(1)
    want <- test(X, Y)
    set.seed(1)
    got <- test(sparse(X), sparse(Y))
    expect_same_test(got, want, "relabelled")
    expect_lt(max(relative_error(got$resampling$statistics, want$resampling$statistics)), 1e-10)
  }
})

test_that("the blocks give the same doubles with one worker and with two", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  skip_on_os("windows")
  X <- HDF5Array::writeHDF5Array(cbind(counts_fixture(40, 12, seed = 10),
                                       counts_fixture(40, 10, seed = 11)))
  g <- rep(1:2, c(12, 10))
  with_block_size(8 * 40 * 22 / 3, {
    set.seed(2)
    serial <- mean_test(statistic = "sum", X, group = g)
    set.seed(2)
    two <- mean_test(statistic = "sum", X, group = g, BPPARAM = BiocParallel::MulticoreParam(2))
  })
  expect_identical(two, serial)
})

test_that("every test refuses a BPPARAM that is not a backend, whatever the data", {
  X <- counts_fixture(8, 12, seed = 15)
  Y <- counts_fixture(8, 10, seed = 16)
  sets <- list(a = 1:4, b = 3:8)
  message <- paste0("`BPPARAM` must be a BiocParallel backend such as ",
                    "BiocParallel::MulticoreParam(2), or NULL to read the blocks in this ",
                    "process, not a character vector")
  calls <- list(
    function(x, y, bp, sets) mean_test(statistic = "sum", x, y, BPPARAM = bp, sets = sets),
    function(x, y, bp, sets) mean_test(statistic = "sum", x, BPPARAM = bp, sets = sets),
    function(x, y, bp, sets) ksample_mean_test(statistic = "sum", list(x, y, x), BPPARAM = bp, sets = sets),
    function(x, y, bp, sets) cov_equality_test(x, y, BPPARAM = bp, sets = sets),
    function(x, y, bp, sets) cov_identity_test(x, BPPARAM = bp, sets = sets),
    function(x, y, bp, sets) cov_sphericity_test(x, BPPARAM = bp, sets = sets))
  kinds <- list(base = identity, dgCMatrix = sparse)
  if (requireNamespace("HDF5Array", quietly = TRUE)) {
    kinds$HDF5Matrix <- function(x) HDF5Array::writeHDF5Array(x)
  }
  for (kind in names(kinds)) {
    for (f in calls) {
      for (with_sets in list(NULL, sets)) {
        e <- catch_condition(f(kinds[[kind]](X), kinds[[kind]](Y), "junk", with_sets))
        expect_identical(conditionMessage(e), message,
                         label = paste(kind, deparse(body(f)), !is.null(with_sets)))
      }
      expect_match(conditionMessage(catch_condition(f(X, Y, 42, NULL))), "not a double vector")
    }
  }
})

test_that("a test reads each block of data on disk once, on workers started once", {
  skip_if_not_installed("HDF5Array")
  X <- cbind(counts_fixture(30, 12, seed = 17), counts_fixture(30, 10, seed = 18))
  on_disk <- HDF5Array::writeHDF5Array(X)
  g <- rep(1:2, c(12, 10))
  count <- new.env()
  suppressMessages(trace("read_block_of", bquote(assign("reads", get("reads", .(count)) + 1L, envir = .(count))), print = FALSE,
        where = asNamespace("tavo")))
  on.exit(suppressMessages(untrace("read_block_of", where = asNamespace("tavo"))))
  calls <- list(
    equality = function(x) cov_equality_test(x, group = g, B = 49),
    equality_normal = function(x) cov_equality_test(x, group = g, calibration = "normal"),
    mean = function(x) mean_test(statistic = "sum", x, group = g, calibration = "permutation", B = 49),
    ksample = function(x) ksample_mean_test(statistic = "sum", x, group = rep(1:3, c(8, 8, 6)),
                                            calibration = "permutation", B = 49))
  with_block_size(8 * 30 * 22 / 3, {
    for (name in names(calls)) {
      count$reads <- 0L
      set.seed(3)
      got <- suppressWarnings(calls[[name]](on_disk))
      expect_identical(count$reads, 3L, label = name)
      set.seed(3)
      want <- suppressWarnings(calls[[name]](X))
      expect_same_test(got, want, name)
    }
  })
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  count$starts <- 0L
  suppressMessages(trace("bpstart", bquote(assign("starts", get("starts", .(count)) + 1L, envir = .(count))), print = FALSE,
        where = asNamespace("BiocParallel")))
  on.exit(suppressMessages(untrace("bpstart", where = asNamespace("BiocParallel"))),
          add = TRUE)
  workers <- BiocParallel::MulticoreParam(2)
  with_block_size(8 * 30 * 22 / 3, {
    set.seed(3)
    got <- cov_equality_test(on_disk, group = g, B = 49, BPPARAM = workers)
  })
  expect_identical(count$starts, 1L)
  expect_false(BiocParallel::bpisup(workers))
  # Without BPPARAM, DelayedArray's registered backend reads the blocks.
  old <- DelayedArray::getAutoBPPARAM()
  on.exit(DelayedArray::setAutoBPPARAM(old), add = TRUE)
  DelayedArray::setAutoBPPARAM(BiocParallel::MulticoreParam(2))
  count$starts <- 0L
  with_block_size(8 * 30 * 22 / 3, {
    set.seed(3)
    auto <- cov_equality_test(on_disk, group = g, B = 49)
  })
  expect_identical(count$starts, 1L)
  expect_identical(auto, got)
})

test_that("the data must fit the tests, and the loops ask for a base matrix", {
  X <- sparse(counts_fixture(10, 12, seed = 12))
  cases <- list(
    list(quote(mean_test(statistic = "sum", X, group = rep(1:2, 5))), "`group` must have one value per column of `X` \\(12\\), not 10"),
    list(quote(mean_test(statistic = "sum", X, group = rep(1, 12))), "`group` must have exactly 2 levels"),
    list(quote(mean_test(statistic = "sum", X, group = rep(1:2, c(9, 3)))), "every level of `group` needs at least 4 columns of `X`"),
    list(quote(mean_test(statistic = "sum", X, group = rep(1:2, c(7, 5)), calibration = "chisq3")), "every level of `group` needs at least 6 columns of `X`"),
    list(quote(mean_test(statistic = "sum", X, X, group = rep(1:2, 6))), "`Y` must be NULL when `group`"),
    list(quote(cov_equality_test(X)), "give the second sample as `Y`, or `group`"),
    list(quote(A3_i(X, "loop")), "`X` is a dgCMatrix .*A3_i\\(method = \"loop\"\\) needs the data as a base matrix in memory: as.matrix\\(X\\) would take 960 B"),
    list(quote(A1star_i(X, 10)), "A1star_i\\(\\) needs the data as a base matrix .* as.matrix\\(X\\)"),
    list(quote(mean_test(statistic = "sum", replace(X, 3, NA))), "`X` must contain only finite values"))
  for (case in cases) {
    e <- catch_condition(eval(case[[1]]))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("data held sparse or delayed are brought to unit scale too", {
  X <- counts_fixture(12, 10, seed = 13)
  Y <- counts_fixture(12, 9, seed = 14)
  for (k in c(-600, 200, 600)) {
    for (kind in names(containers(X))) {
      x <- containers(2^k * X)[[kind]]
      y <- containers(2^k * Y)[[kind]]
      label <- sprintf("%s at 2^%d", kind, k)
      set.seed(4)
      got <- mean_test(statistic = "sum", x, y)
      set.seed(4)
      want <- mean_test(statistic = "sum", X, Y)
      expect_lt(max(relative_error(c(got$z, got$p.values), c(want$z, want$p.values))), 1e-10,
                label = label)
      expect_equal(A3_i(x), ldexp_ref(A3_i(X, "gram"), 4 * k), tolerance = 1e-12, label = label)
      expect_equal(B2(x), ldexp_ref(B2(X, "gram"), 4 * k), tolerance = 1e-12, label = label)
    }
  }
})

test_that("sparse data are centred exactly, whatever the offsets of their rows", {
  # Sparse rows, and a few dense rows far from zero (a highly expressed
  # gene, a library-size row): their mean correction would cancel.
  offset_fixture <- function(d, n, offset, seed) {
    set.seed(seed)
    x <- matrix(stats::rnorm(d * n) * (stats::runif(d * n) < 0.1), d, n)
    x[1:3, ] <- offset + matrix(stats::rnorm(3 * n), 3)
    x
  }
  kinds <- list(dgCMatrix = sparse)
  if (requireNamespace("DelayedArray", quietly = TRUE)) {
    kinds$sparse_DelayedMatrix <- function(x) DelayedArray::DelayedArray(sparse(x))
  }
  workers <- list(serial = NULL)
  if (requireNamespace("BiocParallel", quietly = TRUE) && .Platform$OS.type == "unix") {
    workers$two <- BiocParallel::MulticoreParam(2)
  }
  for (shape in list(c(d = 30, n = 24), c(d = 12, n = 40))) {
    for (offset in 10^c(2, 4, 6, 8, 10, 12)) {
      X <- offset_fixture(shape[["d"]], shape[["n"]], offset, seed = shape[["d"]])
      g <- rep(1:2, length.out = shape[["n"]])
      want <- list(estimates = c(A1_i(X, "gram"), A3_i(X, "gram"), C1_i_eq(X, "gram")),
                   two = mean_test(X, group = g, calibration = "chisq3", statistic = "sum"),
                   equality = suppressWarnings(cov_equality_test(X, group = g,
                                                                 calibration = "normal")))
      for (kind in names(kinds)) for (bp in names(workers)) {
        x <- kinds[[kind]](X)
        label <- sprintf("%s, %s workers, %d x %d, offset %g", kind, bp, shape[["d"]],
                         shape[["n"]], offset)
        with_block_size(8 * length(X) / 3, {
          got <- c(A1_i(x), A3_i(x), C1_i_eq(x))
          expect_lt(max(relative_error(got, want$estimates)), 1e-12, label = label)
          two <- mean_test(x, group = g, calibration = "chisq3", statistic = "sum",
                           BPPARAM = workers[[bp]])
          equality <- suppressWarnings(cov_equality_test(x, group = g, calibration = "normal",
                                                         BPPARAM = workers[[bp]]))
        })
        expect_lt(max(relative_error(two$estimate, want$two$estimate)), 1e-12, label = label)
        expect_lt(max(relative_error(c(two$z, two$p.values), c(want$two$z, want$two$p.values))),
                  1e-10, label = label)
        expect_lt(max(relative_error(equality$estimate[1:3], want$equality$estimate[1:3])), 1e-12,
                  label = label)
        expect_lt(relative_error(equality$z, want$equality$z), 1e-10, label = label)
      }
    }
  }
})

test_that("the closed forms take a backend for data read in blocks, with the same results", {
  X <- counts_fixture(24, 14, seed = 19)
  Y <- counts_fixture(24, 10, seed = 20)
  one <- c("A1_i", "A3_i", "A1_i_eq", "A2_i_eq", "C1_i_eq", "B0", "B2", "B3")
  two <- c("A2_ir", "A21_ir")
  message <- paste0("`BPPARAM` must be a BiocParallel backend such as ",
                    "BiocParallel::MulticoreParam(2), or NULL to read the blocks in this ",
                    "process, not a character vector")
  # Refused at the entry, whatever the data.
  for (name in c(one, two)) {
    f <- getExportedValue("tavo", name)
    args <- if (name %in% two) list(sparse(X), sparse(Y)) else list(sparse(X))
    e <- catch_condition(do.call(f, c(args, list(BPPARAM = "junk"))))
    expect_identical(conditionMessage(e), message, label = name)
    e <- catch_condition(do.call(f, c(list(X), if (name %in% two) list(Y), list(BPPARAM = "junk"))))
    expect_identical(conditionMessage(e), message, label = paste(name, "base"))
  }
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("HDF5Array")
  skip_on_os("windows")
  x <- HDF5Array::writeHDF5Array(X)
  y <- HDF5Array::writeHDF5Array(Y)
  workers <- BiocParallel::MulticoreParam(2)
  with_block_size(8 * length(X) / 3, {
    for (name in c(one, two)) {
      f <- getExportedValue("tavo", name)
      args <- if (name %in% two) list(x, y) else list(x)
      serial <- do.call(f, args)
      expect_identical(do.call(f, c(args, list(BPPARAM = workers))), serial, label = name)
      want <- if (name %in% two) f(X, Y) else f(X, method = "gram")
      expect_lt(relative_error(serial, want), 1e-12, label = name)
    }
  })
  expect_false(BiocParallel::bpisup(workers))
})
