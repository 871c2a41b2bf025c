# Every routine against its plain reference, bit for bit: -0 and infinities
# included, and NA versus NaN wherever the data cannot mix them (where they
# do, which one comes out depends on how the compiler orders the operands).

shapes <- expand.grid(d = c(0, 1, 2, 3, 31, 32, 33, 100), n = c(0:7, 9, 12, 25),
                      kind = c("ordinary", "integer", "wide", "inf", "nonfinite"),
                      stringsAsFactors = FALSE)

# The one-matrix routines with the largest n at which each reference stays
# quick (an estimator added without its limit fails here).
one_matrix <- one_matrix_names()
reference_max_n <- c(A1_i = 25, A3_i = 25, A1_i_eq = 25, A2_i_eq = 12,
                     C1_i_eq = 9, B0 = 25, B2 = 25, B3 = 25)[one_matrix]

test_that("one-matrix routines return the reference's doubles", {
  out <- character()
  for (s in seq_len(nrow(shapes))) {
    kind <- shapes$kind[s]; d <- shapes$d[s]; n <- shapes$n[s]
    X <- oracle_fixture(kind, d, n, seed = s)
    for (name in one_matrix) {
      if (n > reference_max_n[[name]]) next
      out <- c(out, compare_with_reference(name, list(X), s,
                                           sprintf("%s on %s d=%d n=%d", name, kind, d, n),
                                           nan_class_fixed = kind != "nonfinite"))
    }
  }
  expect_identical(out, character())
})

test_that("A2_ir returns the reference's doubles", {
  pairs <- expand.grid(n1 = c(0, 1, 2, 3, 6, 11), n2 = c(0, 1, 2, 5, 9))
  out <- character()
  for (s in seq_len(nrow(shapes))) {
    if (shapes$n[s] > 0) next  # the shapes table gives d and kind here
    kind <- shapes$kind[s]; d <- shapes$d[s]
    for (p in seq_len(nrow(pairs))) {
      X <- oracle_fixture(kind, d, pairs$n1[p], seed = p)
      Y <- oracle_fixture(kind, d, pairs$n2[p], seed = p + 100)
      label <- sprintf("A2_ir on %s d=%d n1=%d n2=%d", kind, d, pairs$n1[p], pairs$n2[p])
      out <- c(out, compare_with_reference("A2_ir", list(X, Y), p, label,
                                           nan_class_fixed = kind != "nonfinite"))
    }
  }
  expect_identical(out, character())
})

test_that("the paths of inputs too large for the tables return the same doubles", {
  # A lowered table budget drives, on small inputs, the paths that large
  # ones take: rows recomputed instead of a table (A3_i, B2, B3, A2_i_eq),
  # the plain loops, C1_i_eq from its unexpanded table, A2_ir without its
  # table of Y differences. At n = 9 the pair differences take 864 bytes
  # (d = 3) and 11,520 (d = 40), the pair table 10,368, its expansion 23,328.
  old <- tavo:::test_table_budget(0)
  on.exit(tavo:::test_table_budget(old), add = TRUE)
  cases <- expand.grid(budget = c(0, 2000, 16000), d = c(3, 40),
                       kind = c("ordinary", "inf"), stringsAsFactors = FALSE)
  out <- character()
  for (s in seq_len(nrow(cases))) {
    tavo:::test_table_budget(cases$budget[s])
    X <- oracle_fixture(cases$kind[s], cases$d[s], 9, seed = s)
    Y <- oracle_fixture(cases$kind[s], cases$d[s], 7, seed = s + 50)
    label <- sprintf("with a budget of %g bytes, %s d=%d", cases$budget[s], cases$kind[s],
                     cases$d[s])
    for (name in one_matrix) {
      out <- c(out, compare_with_reference(name, list(X), s, paste(name, label)))
    }
    out <- c(out, compare_with_reference("A2_ir", list(X, Y), s, paste("A2_ir", label)))
  }
  expect_identical(out, character())
  expect_error(tavo:::test_table_budget(NaN), "`bytes` must be a number of bytes")
})
