# A21_ir: the closed form of tr(Sigma1^2 Sigma2) against its definition as a
# U-statistic, its d x d form, its edge sizes and its checks.

test_that("A21_ir equals the brute-force U-statistic, also with large means", {
  shapes <- expand.grid(n1 = c(4, 5, 7), n2 = c(2, 3, 5), d = c(1, 3, 6))
  for (k in seq_len(nrow(shapes))) {
    s <- shapes[k, ]
    X <- scaled_fixture(s$d, s$n1, seed = k, scales = seq_len(s$d), mean = 1e3)
    Y <- scaled_fixture(s$d, s$n2, seed = 100 + k, mean = -40)
    label <- sprintf("n1 = %d, n2 = %d, d = %d", s$n1, s$n2, s$d)
    expect_lt(relative_error(A21_ir(X, Y), ref_A21_ir(X, Y)), 1e-10, label = label)
  }
})

test_that("A21_ir's d x d form agrees with its n x n form", {
  # Rows of zeros change no inner product, but with d >= n1 they switch the
  # closed form to the n x n Gram matrix.
  pad <- function(X, rows) rbind(X, matrix(0, rows, ncol(X)))
  for (s in list(c(40, 6, 5), c(90, 33, 20), c(50, 200, 49), c(300, 4, 60))) {
    X <- scaled_fixture(s[[3]], s[[1]], seed = 1, scales = sqrt(seq_len(s[[3]])), mean = 50)
    Y <- scaled_fixture(s[[3]], s[[2]], seed = 2, mean = -3)
    label <- sprintf("n1 = %d, n2 = %d, d = %d", s[[1]], s[[2]], s[[3]])
    square <- A21_ir(pad(X, s[[1]]), pad(Y, s[[1]]))
    expect_lt(relative_error(A21_ir(X, Y), square), 1e-12, label = label)
  }
})

test_that("A21_ir's edge sizes: NaN for too few columns, size mismatch, no rows, non-finite data", {
  nan_cases <- list(
    list(X = fixture(3, 3), Y = fixture(3, 5)),
    list(X = fixture(3, 0), Y = fixture(3, 5)),
    list(X = fixture(3, 6), Y = fixture(3, 1)),
    list(X = fixture(3, 3), Y = fixture(4, 5)),
    list(X = fixture(3, 6), Y = fixture(2, 1)),
    list(X = replace(fixture(3, 6), 4, NaN), Y = fixture(3, 5)),
    list(X = fixture(3, 6), Y = replace(fixture(3, 5), 2, -Inf)))
  for (case in nan_cases) {
    expect_identical(A21_ir(case$X, case$Y), NaN)
    expect_identical(call_routine("A21_ir_gram", case$X, case$Y), NaN)
  }
  expect_identical(A21_ir(matrix(0, 0, 4), matrix(0, 0, 2)), 0)
  expect_cpp_error(call_routine("A21_ir_gram", fixture(3, 4), fixture(4, 2)),
                   "dot(): objects must have the same number of elements", "std::logic_error")
  e <- catch_condition(A21_ir(fixture(3, 4), fixture(4, 2)))
  expect_match(conditionMessage(e),
               "`X` and `Y` must have the same number of rows .* `X` has 3 and `Y` has 4")
  expect_identical(conditionCall(e), quote(A21_ir(fixture(3, 4), fixture(4, 2))))
  expect_match(conditionMessage(catch_condition(A21_ir(data.frame(a = 1:5), fixture(1, 3)))),
               "`X` must be a numeric or logical matrix .* not a data frame")
})
