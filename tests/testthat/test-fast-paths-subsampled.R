# The subsampled routines against their plain references with the same seed:
# results and R's stream after the call, also when a call fails.

replicates <- c(-1L, 0L, 1L, 2L, 7L, 50L)

test_that("the subsampled routines return the reference's doubles and leave its stream", {
  shapes <- expand.grid(d = c(0, 1, 2, 3, 31, 32, 33, 100),
                        n = c(0:7, 16, 17, 40, 300),
                        kind = c("ordinary", "integer", "wide", "inf", "na", "nan",
                                 "nonfinite"),
                        stringsAsFactors = FALSE)
  expect_identical(subsampled_mismatches(shapes, replicates), character())
})

test_that("failures come with the reference's message after the same deviates", {
  m <- function(d, n) fixture(d, n, seed = d + n)
  cases <- list(
    list("A2star_ir", list(m(3, 4), m(4, 5))),
    list("A2star_ir", list(m(33, 2), m(32, 2))),
    list("A2star_ir", list(m(0, 3), m(1, 0))),
    list("C5star", list(list(m(3, 6), m(4, 7)))),
    list("C5star", list(list(m(40, 9), m(40, 6), m(39, 6)))),
    list("C5star", list(list(m(3, 6), m(3, 5), m(4, 6)))),
    list("C5star", list(list(m(2, 8), m(3, 2)))),
    list("C5star", list(list())),
    # Six drawn columns of 716 groups of 10^6 rows exceed the matrix size
    # limit (2^32 - 1 values), whatever B is.
    list("C5star", list(rep(list(matrix(0, 1e6, 0)), 716)))
  )
  out <- character()
  for (case in cases) {
    for (B in replicates) {
      label <- sprintf("%s failure, B=%d", case[[1]], B)
      out <- c(out, compare_with_reference(case[[1]], c(case[[2]], B), 4, label))
    }
  }
  expect_identical(out, character())
})
