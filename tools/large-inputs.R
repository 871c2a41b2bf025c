# Large inputs for every registered routine: time and peak memory of
#   d = 10^6 rows with a handful of columns (every routine),
#   n = 10^5 columns (the subsampled routines),
#   B = 10^7 replicates on a small matrix (the subsampled routines),
# and whether a long call stops on an interrupt (SIGINT, as Ctrl-C sends).
#   Rscript tools/large-inputs.R [--lib DIR] [--no-interrupt]
#
# Peak memory is the growth of the process's resident high-water mark
# (VmHWM, reset before each call through /proc/self/clear_refs) over its
# resident size before the call: the call's own work storage, since the
# inputs already exist. It must not grow with B. Linux only; about a minute
# on one core. Stops before measuring when a routine it times is not
# registered.

source("tools/deps.R")
lib <- lib_from_args()
library(tavo, lib.loc = lib)
require_routines(c("A1_i", "A3_i", "A1_i_eq", "A2_i_eq", "B0", "B2", "B3", "C1_i_eq",
                   "A2_ir", "A1star_i", "A3star_i", "C1star_i_eq", "A2star_ir", "C5star"))
routines <- getDLLRegisteredRoutines("tavo")$.Call
routine <- function(name) {
  require_routines(name)
  function(...) .Call(routines[[paste0("_tavo_", name, "_cpp")]], ...)
}

status_kib <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line))
}
reset_peak <- function() {
  tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
}

results <- list()
measure <- function(name, case, make_args) {
  f <- routine(name)
  a <- make_args()
  invisible(gc())
  rss <- status_kib("VmRSS")
  resettable <- reset_peak()
  t <- system.time(r <- tryCatch(do.call(f, a), error = function(e) conditionMessage(e)))
  peak <- if (resettable) (status_kib("VmHWM") - rss) / 1024 else NA
  results[[length(results) + 1L]] <<- data.frame(
    routine = name, case = case, seconds = round(t[["elapsed"]], 2),
    peak_MiB = round(peak, 1), result = if (is.numeric(r)) format(r, digits = 6) else r)
  cat(sprintf("%-12s %-26s %7.2f s %8.1f MiB  %s\n", name, case, t[["elapsed"]], peak,
              if (is.numeric(r)) format(r, digits = 6) else r))
  invisible()
}

set.seed(42)
tall <- function(n) matrix(rnorm(1e6 * n), 1e6, n)
wide <- function(n) matrix(rnorm(3 * n), 3, n)
X8 <- tall(8)
X6 <- X8[, 1:6]

cat("d = 10^6 rows; input matrices of 8 (or 6) columns, 64 (48) MiB each\n")
for (name in c("A1_i", "A3_i", "A1_i_eq", "A2_i_eq", "B0", "B2", "B3")) {
  measure(name, "d = 1e6, n = 8", function() list(X8))
}
measure("C1_i_eq", "d = 1e6, n = 6", function() list(X6))
measure("A2_ir", "d = 1e6, n1 = n2 = 6", function() list(X6, X6[, 6:1]))
for (name in c("A1star_i", "A3star_i")) {
  measure(name, "d = 1e6, n = 8, B = 100", function() list(X8, 100L))
}
measure("C1star_i_eq", "d = 1e6, n = 8, B = 100", function() list(X8, 100L))
measure("A2star_ir", "d = 1e6, n = 8, B = 100", function() list(X8, X8, 100L))
measure("C5star", "d = 1e6, 2 x n = 6, B = 20", function() list(list(X6, X6), 20L))
rm(X8, X6)

cat("\nn = 10^5 columns, d = 3\n")
W <- wide(1e5)
for (name in c("A1star_i", "A3star_i", "C1star_i_eq")) {
  measure(name, "n = 1e5, B = 100", function() list(W, 100L))
}
measure("A2star_ir", "n1 = n2 = 1e5, B = 100", function() list(W, W, 100L))
measure("C5star", "2 x n = 1e5, B = 50", function() list(list(W, W), 50L))
rm(W)

cat("\nB = 10^7 on a 3 x 6 matrix (peak memory must not grow with B)\n")
S <- wide(6)
for (name in c("A1star_i", "A3star_i", "C1star_i_eq")) {
  measure(name, "n = 6, B = 1e3", function() list(S, 1000L))
  measure(name, "n = 6, B = 1e7", function() list(S, 1e7))
}
measure("A2star_ir", "n1 = n2 = 6, B = 1e7", function() list(S, S, 1e7))
measure("C5star", "1 group, n = 6, B = 1e7", function() list(list(S), 1e7))

if (!"--no-interrupt" %in% commandArgs(trailingOnly = TRUE) && .Platform$OS.type == "unix") {
  cat("\nInterrupting a long call with SIGINT after 1 s\n")
  long <- list(name = "A1star_i", args = list(matrix(0, 1, 2), 2147483647L),
               what = "B = 2^31 - 1")
  job <- parallel::mcparallel(do.call(routine(long$name), long$args), silent = TRUE)
  Sys.sleep(1)
  tools::pskill(job$pid, tools::SIGINT)
  t0 <- proc.time()[["elapsed"]]
  res <- parallel::mccollect(job, wait = FALSE, timeout = 5)
  waited <- proc.time()[["elapsed"]] - t0
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = TRUE))
    cat(sprintf("%s (%s): still running %.1f s after SIGINT; killed\n",
                long$name, long$what, waited))
  } else {
    cat(sprintf("%s (%s): ended %.1f s after SIGINT\n", long$name, long$what, waited))
  }
}

cat("\n")
if (length(results)) print(do.call(rbind, results), row.names = FALSE)
