# Long calls give way to Ctrl-C. Each call runs in a forked child that gets
# SIGINT (what Ctrl-C sends) once it is under way; uninterrupted, each would
# run for minutes or hours.

test_that("long calls stop on an interrupt", {
  skip_on_os("windows")
  calls <- list(
    "A1star_i, B = 2^31 - 1" = function() call_routine("A1star_i", matrix(0, 1, 2), 2147483647L),
    "C1_i_eq, n = 60" = function() call_routine("C1_i_eq", matrix(as.numeric(1:120), 2, 60)),
    "A3_i without its table" = function() {
      tavo:::test_table_budget(0)
      call_routine("A3_i", matrix(as.numeric(1:6000), 1, 6000))
    },
    "400 relabellings of 2000 columns, d x d route" = function() {
      labels <- matrix(rep(1:2, each = 1000L), 2000L, 401L)
      tavo:::resampled_group_sums_cpp(fixture(300, 2000), labels, 1L, 1L, 0L)
    }
  )
  for (what in names(calls)) {
    job <- parallel::mcparallel(
      tryCatch(calls[[what]](), interrupt = function(e) "interrupted"),
      silent = TRUE)
    Sys.sleep(1)
    tools::pskill(job$pid, tools::SIGINT)
    res <- parallel::mccollect(job, wait = FALSE, timeout = 30)
    if (is.null(res)) {
      tools::pskill(job$pid, tools::SIGKILL)
      parallel::mccollect(job, wait = TRUE)
    }
    expect_identical(res[[1]], "interrupted", label = what)
  }
})
