# How a full-sample estimator is evaluated (`method`):
#  * "loop": the registered tuple-by-tuple routine `<name>_cpp`, which adds
#    the terms in a fixed order and so fixes the result to the last bit;
#  * "gram": the closed form (estimator_facts), the same sum written in terms
#    of the centred Gram matrix (or of YY' when d < n) and evaluated with R's
#    BLAS; it agrees with "loop" to about 1e-14 relative;
#  * "auto" (the default): "loop" when its cost model predicts a call of at
#    most `auto_loop_seconds`, "gram" otherwise. The choice depends on the
#    shapes alone, so the same data give the same doubles on every run.
# Data with NaN or infinite entries always go to the loop, so that NaN and
# +-Inf come out exactly as there.

# The longest loop call, by the cost model, that "auto" makes.
auto_loop_seconds <- 0.1

# Session state of the hint about slow "loop" calls: shown at most once.
gram_hint <- new.env(parent = emptyenv())
gram_hint$shown <- FALSE
gram_hint$threshold_seconds <- 10

# Evaluates the full-sample estimator `name` on the data matrices in `...`
# (already checked, by estimator_data()) by `method`, for the exported
# function that called it. Data not held in base matrices take the closed
# form, from their block-wise Gram matrix (products_estimate()); the loop
# needs them as base matrices. `backend`: the call's BiocParallel backend
# (backend.R), which reads a DelayedMatrix block by block.
run_estimator <- function(name, method, ..., backend = NULL) {
  call <- sys.call(-1L)
  method <- check_choice(method, c("auto", "loop", "gram"), "method", call)
  data <- list(...)
  if (!all(vapply(data, is.matrix, TRUE))) {
    if (method == "loop") {
      for (k in seq_along(data)) {
        require_base_matrix(data[[k]], c("X", "Y")[[k]], sprintf("%s(method = \"loop\")", name),
                            call)
      }
    }
    return(products_estimate(name, data, call, backend))
  }
  loop <- get(paste0(name, "_cpp"), mode = "function")
  if (method == "auto") {
    method <- if (loop_seconds(name, data) <= auto_loop_seconds) "loop" else "gram"
  } else if (method == "loop") {
    hint_gram(name, data)
  }
  if (method == "loop") return(loop(...))
  gram <- get(estimator_facts[[name]]$gram, mode = "function")
  value <- gram(...)
  # A non-finite entry makes the closed form's result non-finite (through
  # the mean or the Gram matrix), so only then are the data scanned. The
  # routines are called by name rather than through do.call(), so that an
  # error's call does not spell out the data.
  if (!is.finite(value) && !identical(gram, loop) &&
      !all(vapply(data, function(x) all(is.finite(x)), TRUE))) {
    value <- loop(...)
  }
  value
}

# The data of an estimator: a numeric or logical base matrix as it is, a
# dense Matrix object as a base matrix, a sparse Matrix object or a
# DelayedMatrix as as_data_input() reads it; any number of rows.
estimator_data <- function(x, arg, call = sys.call(-1L)) {
  as_data_input(x, arg, call, finite = FALSE, min_rows = 0L)
}

# The closed form of the full-sample estimator `name` (or of A21_ir) on data
# not held in base matrices (`data`, one or two), from the Gram matrix of
# their columns accumulated block by block: centred for the estimators built
# on column differences (through the tests' trace routine), raw for the B
# family. Data must be finite here: NaN and Inf come out as the loop gives
# them only from base matrices. `backend`: the call's backend.
products_estimate <- function(name, data, call = sys.call(-1L), backend = NULL) {
  facts <- estimator_facts[[name]]
  n <- vapply(data, function(x) as.double(ncol(x)), 0)
  shape <- list(sizes = n, d = nrow(data[[1L]]))
  # The d x d products of the columns where their forms serve (every form
  # but the exact C1 sum), else the Gram matrix.
  by_products <- name != "C1_i_eq" && products_route(shape, 0L)
  # A lone DelayedMatrix whose products are formed is checked within that
  # pass (the same blocks, counts and message), not read once more for it.
  in_pass <- length(data) == 1L && data_input_kind(data[[1L]]) == "delayed" &&
    n[[1L]] >= facts$columns && nrow(data[[1L]]) > 0L &&
    (by_products || n[[1L]] <= max_gram_columns)
  if (!in_pass) {
    for (k in seq_along(data)) check_input_finite(data[[k]], c("X", "Y")[[k]], call)
  }
  # Too few columns: the empty sum, 0 undivided or 0/0.
  if (any(n < facts$columns)) return(if (facts$form == "undivided") 0 else NaN)
  if (nrow(data[[1L]]) == 0L) return(0)
  if (name %in% c("B0", "B2", "B3") && by_products) {
    g <- at_unit_scale(data[[1L]], function(x) {
      products_of_groups(x, list(seq_len(n)), "none", cubes = name == "B3", BPPARAM = backend,
                         call = call)
    }, function(p) largest_diagonal(list(p$groups[[1L]]$M)))
    p <- g$groups[[1L]]
    M <- p$M
    value <- switch(name,
      B0 = sum(diag(M)) / n,
      # ||XX'||_F^2 - sum_i ||X_i||^4, and tr(M^3) - 3 sum_i g_i X_i'M X_i +
      # 2 sum_i g_i^3 (g_i = ||X_i||^2), the closed forms' d x d forms.
      B2 = (sum(M * M) - p$qq) / (n * (n - 1)),
      B3 = (sum(crossprod(M) * M) - 3 * sum(p$Q * M) + 2 * p$q3) / (n * (n - 1) * (n - 2)))
    return(drop_note(at_data_scale(value, c(B0 = 2, B2 = 4, B3 = 6)[[name]], g$exponent)))
  }
  if (name %in% c("B0", "B2", "B3")) {
    check_gram_size(list(x = data[[1L]], sizes = n, labels = "X"), call)
    g <- unit_gram_of_groups(data[[1L]], NULL, "none", backend, call)
    G <- g$gram
    O <- G
    diag(O) <- 0
    value <- switch(name,
      B0 = sum(diag(G)) / n,
      B2 = sum(O^2) / (n * (n - 1)),
      # Ordered triples of distinct columns: tr(O^3), six per triple.
      B3 = sum((O %*% O) * O) / (n * (n - 1) * (n - 2)))
    return(drop_note(at_data_scale(value, c(B0 = 2, B2 = 4, B3 = 6)[[name]], g$exponent)))
  }
  samples <- list(x = if (length(data) == 1L) data[[1L]] else bind_columns(data),
                  columns = unname(split(seq_len(sum(n)), rep.int(seq_along(n), n))),
                  labels = c("X", "Y")[seq_along(data)], sizes = n, d = nrow(data[[1L]]))
  degree <- switch(name, C1_i_eq = 1L, A21_ir = 2L, 0L)
  samples <- sample_products(samples, backend = backend, call = call, degree = degree,
                             route = if (by_products) "d x d" else "n x n")
  tr <- whole_traces(samples, matrix(1, length(n), length(n)), degree)
  value <- switch(name,
    A1_i = , A1_i_eq = tr$tr1[[1L]], A3_i = , A2_i_eq = tr$tr2[[1L]], C1_i_eq = tr$tr3[[1L]],
    A2_ir = tr$tr11[1L, 2L, 1L], A21_ir = tr$tr21[1L, 2L, 1L])
  if (facts$form == "undivided") value <- value * facts$divisor(n)
  degree_in_data <- switch(name, A1_i = , A1_i_eq = 2, C1_i_eq = , A21_ir = 6, 4)
  drop_note(at_data_scale(value, degree_in_data, tr$exponent))
}

# Expected seconds of the loop routine of `name` on `data`.
loop_seconds <- function(name, data) {
  cost <- estimator_facts[[name]]$loop_cost
  n <- vapply(data, ncol, 0)
  d <- nrow(data[[1L]])
  cost$tuples(n) * (cost$per_tuple + cost$per_row * d)
}

# The largest number of columns (up to 1e6) for which "auto" takes the loop
# on data of d rows (two samples of equal size for A2_ir).
auto_loop_columns <- function(name, d) {
  cost <- estimator_facts[[name]]$loop_cost
  samples <- if (name == "A2_ir") 2L else 1L
  fits <- function(n) {
    cost$tuples(rep(n, samples)) * (cost$per_tuple + cost$per_row * d) <= auto_loop_seconds
  }
  lo <- 1
  hi <- 1e6
  if (fits(hi)) return(hi)
  while (hi - lo > 1) {
    mid <- floor((lo + hi) / 2)
    if (fits(mid)) lo <- mid else hi <- mid
  }
  lo
}

hint_gram <- function(name, data) {
  if (gram_hint$shown) return(invisible())
  seconds <- loop_seconds(name, data)
  if (!(seconds > gram_hint$threshold_seconds)) return(invisible())
  gram_hint$shown <- TRUE
  message(sprintf(paste0(
    "%s(method = \"loop\") visits every tuple of columns and will take about %s ",
    "here; method = \"gram\" (or the default \"auto\") gives the same estimate ",
    "(to about 1e-14 relative) in a fraction of the time. (Shown once per session.)"),
    name, format_seconds(seconds)))
}

format_seconds <- function(seconds) {
  units <- c(seconds = 1, minutes = 60, hours = 3600, days = 86400, years = 365.25 * 86400)
  unit <- max(which(seconds >= units), 1L)
  value <- seconds / units[[unit]]
  if (value > 1e6) return(sprintf("%.1e %s", value, names(units)[unit]))
  sprintf("%s %s", format(signif(value, 2)), names(units)[unit])
}
