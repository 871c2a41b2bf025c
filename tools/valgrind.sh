#!/usr/bin/env bash
# Runs the test suite (with its short fuzz run) and, optionally, an extra
# fuzz run under valgrind memcheck, leaks included.
#   tools/valgrind.sh [--quick] [--fuzz-calls N] [--tests REGEX] [--keep]
#
# --tests runs only the test files whose names (without "test-" and ".R")
# match REGEX ("none": no test file). The whole suite takes about an hour on
# two cores. --quick leaves out the three slowest files (fast-paths,
# fast-paths-subsampled, gram: the fast paths and closed forms against their
# references on many sizes) and draw-order, and adds 2000 fuzz calls, which
# reach every routine, the closed forms included, with their conversions
# and failure paths.
#
# tavo is built (-g -O1) from a copy of this checkout into a private library;
# R runs under valgrind with the suppressions in tools/valgrind-R.supp, which
# cover R's and the C library's internals only. tools/sanitizer-report.R
# reads valgrind's XML and fails the run on a failed test or any report with
# a stack frame in tavo.so (origins of uninitialised values included). Slow:
# R under valgrind runs 20 to 50 times slower, so the extra fuzz run is off
# by default; not run in CI.
# Needs valgrind; installs it from Debian's packages when missing and run as
# root.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_calls=""
keep=0
tests=""
quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz-calls) fuzz_calls=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --tests) tests=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    *) echo "usage: tools/valgrind.sh [--quick] [--fuzz-calls N] [--tests REGEX] [--keep]" >&2
       exit 2 ;;
  esac
done
if [ "$quick" -eq 1 ]; then
  : "${tests:=^(A1_i|A2_ir|A3_i|argument-checks|entry-frame|fuzz|inner-products|methods|subsampled-checks|subsampled|undivided-sums)\$}"
  : "${fuzz_calls:=2000}"
fi
: "${fuzz_calls:=0}"

if ! command -v valgrind > /dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "valgrind is missing: install the Debian package valgrind" >&2
    exit 2
  fi
  apt-get install -y valgrind
fi
Rscript -e 'source("tools/deps.R"); install_missing(c("Rcpp", "RcppArmadillo", "testthat"))'

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-valgrind.XXXXXX")
cleanup() { if [ "$keep" -eq 0 ]; then rm -rf "$work"; else echo "kept $work"; fi; }
trap cleanup EXIT
mkdir -p "$work/lib" "$work/logs"

cat > "$work/Makevars" <<EOF
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
CXX20FLAGS = -g -O1
EOF
echo "building tavo with -g -O1"
# install_checkout() builds from a clean copy of the sources, so that no
# instrumented objects end up in src/.
R_MAKEVARS_USER="$work/Makevars" Rscript -e \
  "source('tools/deps.R'); install_checkout('$work/lib')"

vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,possible"
vg="$vg --errors-for-leak-kinds=definite,possible --track-origins=yes --num-callers=40"
vg="$vg --error-exitcode=42 --suppressions=$PWD/tools/valgrind-R.supp"
vg="$vg --xml=yes --xml-file=$work/logs/memcheck.%p.xml --log-file=$work/logs/memcheck.%p.log"

echo "running the tests${tests:+ matching $tests} and $fuzz_calls extra fuzz calls under valgrind memcheck"
status=0
R -d "$vg" --vanilla --no-echo -f tools/sanitizer-run.R \
  --args "$work/lib" "$fuzz_calls" "$work/status" "$tests" || status=$?
echo "valgrind exit status: $status (42: unsuppressed reports)"

Rscript tools/sanitizer-report.R valgrind "$work/logs" "$work/status"
