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
# (already checked) by `method`, for the exported function that called it.
run_estimator <- function(name, method, ...) {
  method <- check_choice(method, c("auto", "loop", "gram"), "method", sys.call(-1L))
  data <- list(...)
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
