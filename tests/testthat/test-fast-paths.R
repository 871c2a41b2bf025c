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
  ref <- oracle()
  for (s in seq_len(nrow(shapes))) {
    X <- oracle_fixture(shapes$kind[s], shapes$d[s], shapes$n[s], seed = s)
    for (name in one_matrix) {
      if (shapes$n[s] > reference_max_n[[name]]) next
      expect_true(same_double(call_routine(name, X),
                              get(paste0("oracle_", name), envir = ref)(X),
                              nan_class_fixed = shapes$kind[s] != "nonfinite"),
                  label = sprintf("%s on %s d=%d n=%d", name,
                                  shapes$kind[s], shapes$d[s], shapes$n[s]))
    }
  }
})

test_that("A2_ir returns the reference's doubles", {
  ref <- oracle()
  pairs <- expand.grid(n1 = c(0, 1, 2, 3, 6, 11), n2 = c(0, 1, 2, 5, 9))
  for (s in seq_len(nrow(shapes))) {
    if (shapes$n[s] > 0) next  # the shapes table gives d and kind here
    for (p in seq_len(nrow(pairs))) {
      X <- oracle_fixture(shapes$kind[s], shapes$d[s], pairs$n1[p], seed = p)
      Y <- oracle_fixture(shapes$kind[s], shapes$d[s], pairs$n2[p], seed = p + 100)
      expect_true(same_double(call_routine("A2_ir", X, Y), ref$oracle_A2_ir(X, Y),
                              nan_class_fixed = shapes$kind[s] != "nonfinite"),
                  label = sprintf("A2_ir on %s d=%d n1=%d n2=%d",
                                       shapes$kind[s], shapes$d[s],
                                       pairs$n1[p], pairs$n2[p]))
    }
  }
})

test_that("the paths of inputs too large for the tables return the same doubles", {
  # A lowered table budget drives, on small inputs, the paths that large
  # ones take: rows recomputed instead of a table (A3_i, B2, B3, A2_i_eq),
  # the plain loops, C1_i_eq from its unexpanded table, A2_ir without its
  # table of Y differences. At n = 9 the pair differences take 864 bytes
  # (d = 3) and 11,520 (d = 40), the pair table 10,368, its expansion 23,328.
  ref <- oracle()
  old <- tavo:::test_table_budget(0)
  on.exit(tavo:::test_table_budget(old), add = TRUE)
  cases <- expand.grid(budget = c(0, 2000, 16000), d = c(3, 40),
                       kind = c("ordinary", "inf"), stringsAsFactors = FALSE)
  for (s in seq_len(nrow(cases))) {
    tavo:::test_table_budget(cases$budget[s])
    X <- oracle_fixture(cases$kind[s], cases$d[s], 9, seed = s)
    Y <- oracle_fixture(cases$kind[s], cases$d[s], 7, seed = s + 50)
    for (name in one_matrix) {
      expect_true(same_double(call_routine(name, X),
                              get(paste0("oracle_", name), envir = ref)(X),
                              nan_class_fixed = TRUE),
                  label = sprintf("%s with a budget of %g bytes, %s d=%d",
                                  name, cases$budget[s], cases$kind[s], cases$d[s]))
    }
    expect_true(same_double(call_routine("A2_ir", X, Y), ref$oracle_A2_ir(X, Y),
                            nan_class_fixed = TRUE),
                label = sprintf("A2_ir with a budget of %g bytes", cases$budget[s]))
  }
  expect_error(tavo:::test_table_budget(NaN), "`bytes` must be a number of bytes")
})
