# The data users hold (base matrices, Matrix objects, DelayedMatrix objects)
# recognised, converted and refused with messages that name the argument;
# the grouping of the columns of one matrix.

as_data_input <- tavo:::as_data_input
data_input_kind <- tavo:::data_input_kind
require_base_matrix <- tavo:::require_base_matrix
parse_grouping <- tavo:::parse_grouping

# Runs `expr` and returns its error message ("" when there is none).
error_message <- function(expr) {
  tryCatch({
    expr
    ""
  }, error = conditionMessage)
}

counts_fixture <- function(d = 4, n = 6) {
  matrix(rep_len(c(0, 2, 0, 0, 1, 0, 3), d * n), d, n)
}

as_sparse <- function(x, class = "CsparseMatrix") {
  methods::as(Matrix::Matrix(x, sparse = TRUE), class)
}

test_that("every Matrix class arrives as a dgCMatrix or a base matrix with the same values", {
  x <- counts_fixture()
  sparse <- as_sparse(x)
  cases <- list(
    list(x = x, kind = "dense"),
    list(x = matrix(as.integer(x), nrow(x)), kind = "dense"),
    list(x = x > 0, kind = "dense"),
    list(x = sparse, kind = "sparse"),
    list(x = as_sparse(x, "TsparseMatrix"), kind = "sparse"),
    list(x = as_sparse(x, "RsparseMatrix"), kind = "sparse"),
    list(x = sparse > 0, kind = "sparse"),
    list(x = Matrix::forceSymmetric(Matrix::crossprod(sparse)), kind = "sparse"),
    list(x = Matrix::Diagonal(3, c(1, 0, 2)), kind = "sparse"),
    list(x = Matrix::Matrix(x, sparse = FALSE), kind = "dense"),
    list(x = Matrix::Matrix(crossprod(x), sparse = FALSE), kind = "dense")
  )
  for (case in cases) {
    label <- class(case$x)[[1L]]
    got <- as_data_input(case$x, "X")
    expect_identical(data_input_kind(got), case$kind, label = label)
    if (case$kind == "sparse") expect_s4_class(got, "dgCMatrix")
    expect_equal(unname(as.matrix(got)) + 0, unname(as.matrix(case$x)) + 0, label = label)
  }
})

test_that("objects that are not a data matrix are refused, naming the argument", {
  cases <- list(
    list(x = data.frame(a = 1:2), message = "`X` must be a numeric or logical matrix with one column per observation, not a data frame"),
    list(x = matrix("a", 2, 2), message = "`X` must be a numeric or logical matrix with one column per observation and one row per variable, not a character matrix"),
    list(x = stats::lm, message = "`X` must be a numeric or logical matrix")
  )
  for (case in cases) {
    expect_match(error_message(as_data_input(case$x, "X")), case$message, fixed = TRUE)
  }
  expect_match(error_message(as_data_input(methods::new("standardGeneric"), "Y")),
               "`Y` must be a numeric matrix with one column per observation (a base matrix, a Matrix object such as a dgCMatrix, or a DelayedMatrix), not an object of class standardGeneric",
               fixed = TRUE)
})

test_that("a container whose package is missing names the package to install", {
  # Objects of those classes, as a session without the package reads them.
  fake <- function(class, package) {
    structure(list(), class = structure(class, package = package))
  }
  absent <- function(pkg) FALSE
  cases <- list(
    list(x = fake("DelayedMatrix", "DelayedArray"), message = paste0(
      "`X` is a DelayedMatrix; install the Bioconductor package DelayedArray to read it: ",
      "BiocManager::install(\"DelayedArray\")")),
    list(x = fake("HDF5Matrix", "HDF5Array"), message = paste0(
      "`X` is an HDF5Matrix (a DelayedMatrix); install the Bioconductor packages HDF5Array ",
      "and DelayedArray to read it: BiocManager::install(c(\"HDF5Array\", \"DelayedArray\"))")),
    list(x = fake("dgCMatrix", "Matrix"), message = paste0(
      "`X` is a dgCMatrix; install the CRAN package Matrix to read it: ",
      "install.packages(\"Matrix\")")),
    list(x = fake("TileDBMatrix", "TileDBArray"), message = paste0(
      "`X` is a TileDBMatrix; install the package TileDBArray to read it: ",
      "BiocManager::install(\"TileDBArray\")"))
  )
  for (case in cases) {
    expect_identical(error_message(as_data_input(case$x, "X", available = absent)),
                     case$message)
  }
})

test_that("NA, NaN, infinite entries and zero rows are refused in every container", {
  x <- counts_fixture()
  x[1, 2] <- NA
  x[3, 4] <- NaN
  x[4, 6] <- -Inf
  expected <- paste0("`X` must contain only finite values; it has 2 missing (NA or NaN) ",
                     "and 1 infinite entries (remove or impute them first)")
  containers <- list(base = identity,
                     dgCMatrix = as_sparse,
                     dgTMatrix = function(x) as_sparse(x, "TsparseMatrix"))
  for (name in names(containers)) {
    make <- containers[[name]]
    expect_identical(error_message(as_data_input(make(x), "X")), expected, label = name)
    # The products check the data too.
    expect_identical(error_message(tavo:::gram_of_groups(make(x))), expected, label = name)
    expect_match(error_message(as_data_input(make(matrix(0, 0, 3)), "X")),
                 "`X` must have at least 1 row (one row per variable), not 0", fixed = TRUE,
                 label = name)
  }
})

test_that("a DelayedMatrix with NA or zero rows is refused, read block by block", {
  skip_if_not_installed("DelayedArray")
  x <- counts_fixture(d = 6)
  x[6, 1] <- NA
  expected <- paste0("`X` must contain only finite values; it has 1 missing (NA or NaN) ",
                     "entry (remove or impute them first)")
  delayed <- DelayedArray::DelayedArray(x)
  # NA in the last of three blocks of rows.
  expect_identical(error_message(as_data_input(delayed, "X", block_size = 8 * 2 * 6)),
                   expected)
  # Within the passes of the products, without a pass of its own.
  expect_identical(error_message(tavo:::gram_of_groups(delayed, block_size = 8 * 2 * 6)),
                   expected)
  expect_identical(error_message(tavo:::gram_of_groups(delayed, centre = "none",
                                                       block_size = 8 * 2 * 6)),
                   expected)
  sparse <- DelayedArray::DelayedArray(as_sparse(x))
  expect_identical(error_message(as_data_input(sparse, "X")), expected)
  expect_match(error_message(as_data_input(DelayedArray::DelayedArray(matrix(0, 0, 4)), "X")),
               "`X` must have at least 1 row", fixed = TRUE)
  expect_identical(
    error_message(as_data_input(DelayedArray::DelayedArray(array(0, c(2, 2, 2))), "X")),
    "`X` must be a matrix with one column per observation, not a DelayedArray of 3 dimensions")
  expect_identical(
    error_message(as_data_input(DelayedArray::DelayedArray(matrix("a", 2, 2)), "X")),
    "`X` must hold numbers, not a DelayedMatrix of type character")
})

test_that("a SummarizedExperiment is refused with the assay to pass", {
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(list(logcounts = counts_fixture()))
  expect_identical(error_message(as_data_input(se, "X")), paste0(
    "`X` is a SummarizedExperiment; pass one of its assays, whose columns are the ",
    "samples: SummarizedExperiment::assay(X, \"logcounts\")"))
  expect_identical(data_input_kind(as_data_input(SummarizedExperiment::assay(se), "X")),
                   "dense")
})

test_that("functions that need dense data name as.matrix() and the memory it would take", {
  x <- counts_fixture()
  expect_identical(require_base_matrix(x, "X"), x)
  expect_identical(require_base_matrix(Matrix::Matrix(x, sparse = FALSE), "X"), x)
  big <- Matrix::sparseMatrix(i = c(1, 5), j = c(1, 2), x = c(1, 2), dims = c(20000, 10000))
  expect_identical(error_message(require_base_matrix(big, "X", "A2_ir(method = \"loop\")")),
                   paste0("`X` is a dgCMatrix (20,000 x 10,000, sparse, 1e-06 % of entries ",
                          "stored); A2_ir(method = \"loop\") needs the data as a base matrix in ",
                          "memory: as.matrix(X) would take 1.6 GB"))
  # The function's name comes from the call when not given.
  A1star_i <- function(X) require_base_matrix(X, "X")
  expect_match(error_message(A1star_i(as_sparse(x))),
               "; A1star_i() needs the data as a base matrix in memory: as.matrix(X) would take 192 B",
               fixed = TRUE)
})

test_that("a DelayedMatrix given to a function that needs dense data is not read", {
  skip_if_not_installed("DelayedArray")
  huge <- DelayedArray::DelayedArray(DelayedArray::ConstantArray(c(50000, 40000), value = 1))
  expect_identical(error_message(require_base_matrix(huge, "Y", "C5star()")),
                   paste0("`Y` is a ConstantMatrix (50,000 x 40,000, a DelayedMatrix, read ",
                          "block by block); ",
                          "C5star() needs the data as a base matrix in memory: as.matrix(Y) ",
                          "would take 16 GB"))
})

test_that("a grouping gives the columns of each level, levels in order", {
  cases <- list(
    list(group = factor(c("b", "a", "b", "c"), levels = c("c", "b", "a")),
         levels = c("c", "b", "a"), columns = list(4L, c(1L, 3L), 2L)),
    list(group = c("b", "a", "B", "a"), levels = c("B", "a", "b"),
         columns = list(3L, c(2L, 4L), 1L)),
    # Numbers by value, not as text.
    list(group = c(10, 2, 10, 2), levels = c("2", "10"), columns = list(c(2L, 4L), c(1L, 3L))),
    list(group = c(3L, 1L, 1L, 3L), levels = c("1", "3"), columns = list(2:3, c(1L, 4L))),
    list(group = c(TRUE, FALSE, TRUE, TRUE), levels = c("FALSE", "TRUE"),
         columns = list(2L, c(1L, 3L, 4L))),
    list(group = rep("all", 4), levels = "all", columns = list(1:4)),
    # Levels without columns are dropped (the groups left after subsetting).
    list(group = factor(c("b", "a", "b", "b"), levels = c("z", "b", "y", "a")),
         levels = c("b", "a"), columns = list(c(1L, 3L, 4L), 2L))
  )
  for (case in cases) {
    got <- parse_grouping(case$group, 4L)
    label <- deparse(case$group)
    expect_identical(got$levels, case$levels, label = label)
    expect_identical(got$columns, stats::setNames(case$columns, case$levels), label = label)
    expect_identical(got$sizes, stats::setNames(lengths(case$columns), case$levels), label = label)
  }
})

test_that("a grouping that does not fit the data or the test is refused", {
  cases <- list(
    list(group = c(1, 2, 1), message = "`group` must have one value per column of `X` (5), not 3"),
    list(group = list(1, 2, 1, 2, 1), message = paste0(
      "`group` must be a factor, character, integer or logical vector with one value ",
      "per column of `X`, not an object of class list")),
    list(group = matrix(1:5), message = paste0(
      "`group` must be a factor, character, integer or logical vector with one value ",
      "per column of `X`, not an integer matrix")),
    list(group = c("a", NA, "b", "a", NA),
         message = "`group` must not be NA: 2 columns of `X` (2, 5) have no group"),
    list(group = factor(c(1, 1, 2, 2, NA)),
         message = "`group` must not be NA: 1 column of `X` (5) has no group"),
    list(group = rep("a", 5), min_levels = 2,
         message = "`group` must have at least 2 levels (one per group), not 1 (\"a\")"),
    list(group = c(1, 2, 3, 1, 2), min_levels = 2, max_levels = 2,
         message = "`group` must have exactly 2 levels (one per group), not 3 (\"1\", \"2\", \"3\")"),
    list(group = c("a", "b", "a", "b", "b"), min_columns = 3, message = paste0(
      "every level of `group` needs at least 3 columns of `X` (observations); \"a\" has 2")),
    # A level without columns is dropped before the levels are counted.
    list(group = factor(c("a", "b", "a", "b", "b"), levels = c("a", "z", "b")), min_levels = 3,
         message = "`group` must have at least 3 levels (one per group), not 2 (\"a\", \"b\")"),
    list(group = c("a", "b", NA, "b", "b"), column_names = sprintf("s%d", 1:5),
         message = "`group` must not be NA: 1 column of `X` (3: \"s3\") has no group"),
    list(group = c("a", "b", "a", "b", "b"), min_columns = 2, cubic_columns = 3,
         calibration = "chisq3", message = paste0(
           "every level of `group` needs at least 3 columns of `X` (observations) for ",
           "calibration = \"chisq3\", which estimates tr(Sigma^3); \"a\" has 2; use ",
           "calibration = \"permutation\" or calibration = \"normal\" for smaller groups ",
           "(of 2 or more columns)")),
    list(group = c("a", "b", "b", "b", "b"), min_columns = 2, cubic_columns = 3,
         calibration = "chisq3", message = paste0(
           "every level of `group` needs at least 3 columns of `X` (observations) for ",
           "calibration = \"chisq3\", which estimates tr(Sigma^3); \"a\" has 1; every ",
           "calibration needs at least 2")),
    list(group = "condition", message = paste0(
      "`group` must have one value per column of `X` (5), not 1; a name of a column of ",
      "sample data (\"condition\") is read from a SummarizedExperiment only"))
  )
  for (case in cases) {
    args <- c(list(case$group, 5L), case[setdiff(names(case), c("group", "message"))])
    expect_identical(error_message(do.call(parse_grouping, args)), case$message,
                     label = case$message)
  }
})
