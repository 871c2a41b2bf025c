# The two ways of evaluating a full-sample estimator:
#  * "loop": the registered tuple-by-tuple routine `<name>_cpp`, which adds
#    the terms in a fixed order and so fixes the result to the last bit;
#  * "gram": the closed form `<name>_gram_cpp`, the same sum written in terms
#    of the centred Gram matrix (or of YY' when d < n) and evaluated with R's
#    BLAS; it agrees with "loop" to about 1e-14 relative.
# Data with NaN or infinite entries always go to the loop, so that NaN and
# +-Inf come out exactly as there.

# Per estimator: the closed-form routine, and the loop's cost model. A loop
# call takes about tuples(n) * (per_tuple + per_row * d) seconds; `n` holds
# the column counts of the arguments. The constants follow the timings of
# bench/fast-paths.R with R's reference BLAS on one core; bench/gram.R prints
# the model next to measured times.
full_sample_estimators <- list(
  A1_i = list(gram = "A1_i_gram_cpp",
              tuples = function(n) choose(n, 2), per_tuple = 5e-9, per_row = 3e-9),
  A2_ir = list(gram = "A2_ir_gram_cpp",
               tuples = function(n) choose(n[1], 2) * choose(n[2], 2),
               per_tuple = 2e-8, per_row = 2.8e-9),
  A3_i = list(gram = "A3_i_gram_cpp",
              tuples = function(n) n^3, per_tuple = 2e-9, per_row = 1e-11),
  A1_i_eq = list(gram = "A1_i_eq_gram_cpp",
                 tuples = function(n) choose(n, 2), per_tuple = 5e-9, per_row = 4e-10),
  A2_i_eq = list(gram = "A2_i_eq_gram_cpp",
                 tuples = function(n) n * (n - 1) * (n - 2) * (n - 3) / 4,
                 per_tuple = 1e-8, per_row = 1e-9),
  C1_i_eq = list(gram = "C1_i_eq_gram_cpp",
                 tuples = function(n) prod(n - 0:5), per_tuple = 4e-9, per_row = 1e-12),
  # The closed form of B0 is its own loop: one pass over the columns.
  B0 = list(gram = "B0_cpp",
            tuples = function(n) n, per_tuple = 0, per_row = 1e-9),
  B2 = list(gram = "B2_gram_cpp",
            tuples = function(n) n * (n - 1), per_tuple = 1.5e-9, per_row = 1.5e-9),
  B3 = list(gram = "B3_gram_cpp",
            tuples = function(n) choose(n, 3), per_tuple = 7.5e-9, per_row = 1e-11)
)

# Session state of the hint about slow loop calls: shown at most once.
gram_hint <- new.env(parent = emptyenv())
gram_hint$shown <- FALSE
gram_hint$threshold_seconds <- 10

# Evaluates the full-sample estimator `name` on the data matrices in `...`
# (already checked) by `method`, for the exported function that called it.
run_estimator <- function(name, method, ...) {
  method <- check_method(method, call = sys.call(-1L))
  data <- list(...)
  routine <- paste0(name, "_cpp")
  if (method == "gram" && all(vapply(data, function(x) all(is.finite(x)), TRUE))) {
    routine <- full_sample_estimators[[name]]$gram
  } else if (method == "loop") {
    hint_gram(name, data)
  }
  # Called by name rather than through do.call(), so that an error's call
  # does not spell out the data.
  estimate <- get(routine, mode = "function")
  estimate(...)
}

# Expected seconds of the loop routine of `name` on `data`.
loop_seconds <- function(name, data) {
  est <- full_sample_estimators[[name]]
  n <- vapply(data, ncol, 0)
  d <- nrow(data[[1L]])
  est$tuples(n) * (est$per_tuple + est$per_row * d)
}

hint_gram <- function(name, data) {
  if (gram_hint$shown) return(invisible())
  seconds <- loop_seconds(name, data)
  if (!(seconds > gram_hint$threshold_seconds)) return(invisible())
  gram_hint$shown <- TRUE
  message(sprintf(paste0(
    "%s(method = \"loop\") visits every tuple of columns and will take about %s ",
    "here; method = \"gram\" gives the same estimate (to about 1e-14 relative) ",
    "in a fraction of the time. (Shown once per session.)"),
    name, format_seconds(seconds)))
}

format_seconds <- function(seconds) {
  units <- c(seconds = 1, minutes = 60, hours = 3600, days = 86400, years = 365.25 * 86400)
  unit <- max(which(seconds >= units), 1L)
  value <- seconds / units[[unit]]
  if (value > 1e6) return(sprintf("%.1e %s", value, names(units)[unit]))
  sprintf("%s %s", format(signif(value, 2)), names(units)[unit])
}
