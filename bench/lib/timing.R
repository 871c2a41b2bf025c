# Timing for the benches, sourced from the repository root.

# The median over `times` calls of f() of the processor seconds this process
# spent (user and system; the BLAS is single-threaded and the machine may be
# shared, so the elapsed time would count other jobs).
processor_seconds <- function(f, times = 3L) {
  median(replicate(times, {
    t <- proc.time()
    f()
    used <- proc.time() - t
    used[["user.self"]] + used[["sys.self"]]
  }))
}
