# The subsampled routines against their plain references with the same seed:
# results and R's stream after the call, also when a call fails.

# Arguments of each routine for a shape: the data kind, the row count d and
# a column count n. The second matrix and the further groups get other
# column counts; C5star takes one to four groups.
star_args <- list(
  A1star_i = function(kind, d, n, seed) list(oracle_fixture(kind, d, n, seed)),
  A3star_i = function(kind, d, n, seed) list(oracle_fixture(kind, d, n, seed)),
  C1star_i_eq = function(kind, d, n, seed) list(oracle_fixture(kind, d, n, seed)),
  A2star_ir = function(kind, d, n, seed) {
    list(oracle_fixture(kind, d, n, seed),
         oracle_fixture(kind, d, (n * 7) %% 19 + 2 * (n > 6), seed + 1))
  },
  C5star = function(kind, d, n, seed) {
    sizes <- c(n, n + 3, max(n - 1, 0), 17)[seq_len(1 + seed %% 4)]
    list(lapply(seq_along(sizes), function(g) {
      oracle_fixture(kind, d, sizes[g], seed + g)
    }))
  }
)
replicates <- c(-1L, 0L, 1L, 2L, 7L, 50L)

# Compares every routine with its reference on each row of `shapes` (d, n,
# kind) for each B; returns the lines of the cases that differ.
mismatches_on <- function(shapes, Bs, seed0 = 0) {
  out <- character()
  for (s in seq_len(nrow(shapes))) {
    d <- shapes$d[s]; n <- shapes$n[s]; kind <- shapes$kind[s]
    for (name in subsampled_names()) {
      args <- star_args[[name]](kind, d, n, seed0 + s)
      for (B in Bs) {
        label <- sprintf("%s on %s d=%d n=%d B=%d", name, kind, d, n, B)
        out <- c(out, compare_with_reference(name, c(args, B), seed0 + s, label,
                                             nan_class_fixed = kind != "nonfinite"))
      }
    }
  }
  out
}

test_that("the subsampled routines return the reference's doubles and leave its stream", {
  shapes <- expand.grid(d = c(0, 1, 2, 3, 31, 32, 33, 100),
                        n = c(0:7, 16, 17, 40, 300),
                        kind = c("ordinary", "integer", "wide", "inf", "na", "nan",
                                 "nonfinite"),
                        stringsAsFactors = FALSE)
  expect_identical(mismatches_on(shapes, replicates), character())
})

test_that("draws with frequent ties among the smallest keys take std::sort's order", {
  # With 5000 columns on 32767 keys the seven smallest keys of a draw hold a
  # tie in most draws, with 30000 columns in nearly every draw.
  shapes <- expand.grid(d = c(0, 3, 33), n = c(1000, 5000),
                        kind = c("ordinary", "nonfinite"), stringsAsFactors = FALSE)
  shapes <- rbind(shapes, data.frame(d = 2, n = 30000, kind = "integer"))
  expect_identical(mismatches_on(shapes, c(1L, 50L), seed0 = 100), character())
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
