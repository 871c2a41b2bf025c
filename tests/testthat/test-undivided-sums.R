# A1_i_eq, A2_i_eq and C1_i_eq: raw sums over pairs, disjoint pairs and
# ordered six-tuples of distinct columns, not divided by the tuple count.

# The U-centred Gram matrix: a matrix of the column differences' geometry
# with zero diagonal and zero row sums, in which the disjoint-pair and
# six-tuple sums have short closed forms.
u_centred_gram <- function(X) {
  n <- ncol(X)
  O <- crossprod(X - rowMeans(X))
  diag(O) <- 0
  rho <- rowSums(O)
  U <- O - outer(rho, rho, "+") / (n - 2) + sum(rho) / ((n - 1) * (n - 2))
  diag(U) <- 0
  U
}
a2_closed_form <- function(X) {
  n <- ncol(X)
  (n - 1) * (n - 2) * sum(u_centred_gram(X)^2)
}
c1_closed_form <- function(X) {
  n <- ncol(X)
  U <- u_centred_gram(X)
  8 * (n^3 - 9 * n^2 + 26 * n - 22) * sum((U %*% U) * U) -
    8 * (3 * n^2 - 15 * n + 16) * sum(U^3)
}

# The ordered k-tuples of distinct indices 1..n in lexicographic order, one
# per row.
ordered_tuples <- function(n, k) {
  if (k == 0) return(matrix(integer(), 1, 0))
  rest <- ordered_tuples(n, k - 1)
  do.call(rbind, lapply(seq_len(nrow(rest)), function(r) {
    free <- setdiff(seq_len(n), rest[r, ])
    cbind(matrix(rest[r, ], length(free), k - 1, byrow = TRUE), free)
  }))
}

test_that("the undivided sums match their literal values", {
  cases <- list(
    list(f = A1_i_eq, X = matrix(c(0, 1, 2), 1), value = 6),
    list(f = A2_i_eq, X = matrix(0:3, 1), value = 52),
    list(f = A2_i_eq, X = matrix(0:4, 1), value = 620),
    list(f = C1_i_eq, X = matrix(c(0, 0, 0, 1, 1, 1), 1), value = 288),
    list(f = C1_i_eq, X = matrix(0:5, 1), value = 149280),
    list(f = C1_i_eq, X = matrix(c(1, 0, 0, 1, 0, 0, 1, 1, 2, 0, 0, 2), 2),
         value = 1920),
    list(f = C1_i_eq, X = cbind(matrix(3.25, 4, 5), c(1, 2, 3, 4)), value = 0)
  )
  for (case in cases) expect_identical(case$f(case$X), case$value)
})

test_that("the undivided sums are 0 without enough columns or without rows", {
  cases <- list(
    list(f = A1_i_eq, needs = 2),
    list(f = A2_i_eq, needs = 4),
    list(f = C1_i_eq, needs = 6)
  )
  for (case in cases) {
    for (n in 0:(case$needs - 1)) {
      expect_identical(case$f(fixture(3, n)), 0)
    }
    expect_identical(case$f(matrix(0, 0, 0)), 0)
    expect_identical(case$f(matrix(0, 0, case$needs + 1)), 0)
  }
})

test_that("A1_i_eq divided by n(n - 1) is A1_i, bit for bit up to 32 rows", {
  for (d in c(1, 2, 5, 31, 32)) {
    for (n in c(2, 3, 9)) {
      X <- fixture(d, n, seed = d + n) * 10 + 3
      expect_identical(A1_i_eq(X) / (n * (n - 1)), A1_i(X),
                       label = paste0("d = ", d, ", n = ", n))
    }
  }
  X <- fixture(50, 6)
  expect_equal(A1_i_eq(X) / 30, A1_i(X))
  expect_equal(A1_i_eq(X[, 1:2]), sum((X[, 1] - X[, 2])^2))
})

# Sum over the rows of e in the two-partial-sum order: even rows and odd
# rows (counted from 0) summed separately, in increasing order, then added.
two_partial_sums <- function(e) {
  even_rows <- seq(1, length(e), by = 2)
  Reduce(`+`, e[even_rows], 0) + Reduce(`+`, e[-even_rows], 0)
}

test_that("the pair sums reduce the rows in two partial sums for every length", {
  # Rows with squares 2^54, 2.25, 0, 2.25, ...: the order of the row sum
  # shows in the last bits, and BLAS (used by A1_i beyond 32 rows) gives
  # another value.
  for (d in c(33, 40, 101)) {
    v <- c(2^27, rep(c(1.5, 0, 1.5, 0.75), length.out = d - 1))
    ref <- two_partial_sums(v^2)
    expect_false(identical(ref, Reduce(`+`, v^2)))
    expect_identical(A1_i_eq(cbind(0, v)), ref, label = paste("d =", d))
    expect_false(identical(A1_i(cbind(0, v)) * 2, ref))

    X <- cbind(0, v, rev(v), v / 3)
    t4 <- function(i, j, k, l) {
      two_partial_sums((X[, k] - X[, l]) * (X[, i] - X[, j]))^2
    }
    ref <- t4(1, 2, 3, 4) + t4(1, 3, 2, 4) + t4(1, 4, 2, 3) + t4(2, 3, 1, 4) +
      t4(2, 4, 1, 3) + t4(3, 4, 1, 2)
    expect_identical(A2_i_eq(X), ref, label = paste("d =", d))
  }
})

test_that("A2_i_eq and C1_i_eq agree with their closed forms", {
  for (n in 4:9) {
    X <- fixture(3, n, seed = n) + 2
    expect_equal(A2_i_eq(X), a2_closed_form(X), label = paste("A2, n =", n))
    if (n >= 6) {
      expect_equal(C1_i_eq(X), c1_closed_form(X), label = paste("C1, n =", n))
    }
  }
  X <- fixture(40, 7)  # inner products of C1 through BLAS
  expect_equal(C1_i_eq(X), c1_closed_form(X))
  expect_equal(A2_i_eq(X), a2_closed_form(X))
})

test_that("A2_i_eq on four columns is twice its three distinct pairings", {
  X <- fixture(5, 4)
  pair <- function(i, j, k, l) sum((X[, i] - X[, j]) * (X[, k] - X[, l]))^2
  expect_equal(A2_i_eq(X), 2 * (pair(1, 2, 3, 4) + pair(1, 3, 2, 4) + pair(1, 4, 2, 3)))
})

test_that("the undivided sums do not change under a shift of the columns", {
  X <- fixture(4, 7)
  shifted <- X + rnorm(4) * 100
  for (f in list(A1_i_eq, A2_i_eq, C1_i_eq)) {
    expect_equal(f(shifted), f(X), tolerance = 1e-10)
  }
})

test_that("A2_i_eq and C1_i_eq add their terms in loop order", {
  # One row: each inner product is one product, so the order of the sum
  # alone decides the last bits; on this data the reversed order gives
  # another double.
  x <- fixture(1, 6, seed = 1)
  t4 <- function(p) ((x[p[1]] - x[p[2]]) * (x[p[3]] - x[p[4]]))^2
  pairs <- ordered_tuples(5, 4)
  pairs <- pairs[pairs[, 1] < pairs[, 2] & pairs[, 3] < pairs[, 4], ]
  a2_terms <- apply(pairs, 1, t4)
  expect_false(identical(Reduce(`+`, a2_terms), Reduce(`+`, rev(a2_terms))))
  expect_identical(A2_i_eq(x[, 1:5, drop = FALSE]), Reduce(`+`, a2_terms))
  # n = 4: the order (0,1 | 2,3), (0,2 | 1,3), (0,3 | 1,2), (1,2 | 0,3), ...
  four <- matrix(c(1, 2, 3, 4, 1, 3, 2, 4, 1, 4, 2, 3, 2, 3, 1, 4, 2, 4, 1, 3,
                   3, 4, 1, 2), ncol = 4, byrow = TRUE)
  expect_identical(A2_i_eq(x[, 1:4, drop = FALSE]),
                   Reduce(`+`, apply(four, 1, t4)))

  six <- ordered_tuples(6, 6)
  a <- x[six[, 1]] - x[six[, 2]]
  b <- x[six[, 3]] - x[six[, 4]]
  c <- x[six[, 5]] - x[six[, 6]]
  c1_terms <- ((a * b) * (b * c)) * (a * c)
  expect_false(identical(Reduce(`+`, c1_terms), Reduce(`+`, rev(c1_terms))))
  expect_identical(C1_i_eq(x), Reduce(`+`, c1_terms))
})

test_that("the undivided sums leave their input alone and take integer and logical data", {
  X <- fixture(40, 6)
  before <- X + 0
  m <- matrix(c(1L, 0L, 2L, 5L, 3L, 3L, 0L, 1L, 4L, 4L, 2L, 6L), 2)
  for (name in c("A1_i_eq", "A2_i_eq", "C1_i_eq")) {
    f <- get(name)
    f(X)
    expect_identical(X, before, label = name)
    expect_identical(f(m), f(m * 1.0), label = name)
    expect_identical(call_routine(name, m), f(m * 1.0), label = name)
    expect_identical(f(m > 1), f((m > 1) * 1.0), label = name)
  }
})

test_that("the undivided sums name a bad argument", {
  for (f in list(A1_i_eq, A2_i_eq, C1_i_eq)) {
    expect_error(f(data.frame(a = 1:3)), "`X` must be .* not a data frame")
    expect_error(f(array(0, c(2, 2, 2))), "`X` must be .* not a 3-way array")
  }
  expect_cpp_error(call_routine("C1_i_eq", c(1, 2)), "Not a matrix.", "Rcpp::not_a_matrix")
})
