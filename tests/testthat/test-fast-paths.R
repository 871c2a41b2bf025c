# Every routine against its plain reference, with identical(): NaN versus NA,
# -0 and infinities included.

shapes <- expand.grid(d = c(0, 1, 2, 3, 31, 32, 33, 100), n = c(0:7, 12, 25),
                      kind = c("ordinary", "integer", "wide", "inf", "nonfinite"),
                      stringsAsFactors = FALSE)

test_that("the B family and A1_i return the reference's doubles", {
  ref <- oracle()
  routines <- list(A1_i = ref$oracle_A1_i, B0 = ref$oracle_B0,
                   B2 = ref$oracle_B2, B3 = ref$oracle_B3)
  for (s in seq_len(nrow(shapes))) {
    X <- oracle_fixture(shapes$kind[s], shapes$d[s], shapes$n[s], seed = s)
    for (name in names(routines)) {
      expect_identical(call_routine(name, X), routines[[name]](X),
                       label = sprintf("%s on %s d=%d n=%d", name,
                                       shapes$kind[s], shapes$d[s], shapes$n[s]))
    }
  }
})
