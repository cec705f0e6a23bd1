#!/usr/bin/env bash
# The checks beyond the plain test run:
#   1. the whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#      (build-asan/), end-to-end tests included, since they run the sanitized binaries;
#   2. the fuzz targets replayed over their seed corpora (fuzz/run.sh replay, build-fuzz/);
#   3. the Release suite (build/) run again with the other kind of LAPACK and BLAS,
#      through LD_LIBRARY_PATH: OpenBLAS when the system selects the reference
#      library (as the plain test run then uses it), the reference library when the
#      system selects an optimised one. OpenBLAS is installed with apt-get when
#      missing; installing it makes it the system's choice, so the alternatives
#      selected before are put back at once: the machine keeps the LAPACK it had.
# Each step prints its closing lines (all of a failing step's output); the script
# stops at the first failure. From scratch it takes about 3 minutes on 2 cores,
# most of it the sanitizer build; CI_EXTRA_JOBS sets the build and test jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${CI_EXTRA_JOBS:-$(nproc)}
started=$SECONDS

step() { echo "== $1 ($((SECONDS - started)) s)"; }

# Runs a command with its output in a log: the lines matching $show when it
# passes (none when show is empty), all of it when not.
logged() {
  local log=$1
  shift
  if "$@" >"$log" 2>&1; then
    [ -z "${show:-}" ] || grep -E "$show" "$log" || true
  else
    cat "$log"
    echo "FAILED: $*"
    return 1
  fi
}
ctest_summary='tests passed|tests failed|\(Skipped\)|\(Disabled\)'

step "sanitizer build (ASan + UBSan)"
bash scripts/deps.sh
mkdir -p build-asan
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
logged build-asan/configure.log cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Release \
  -DPELLANOR_BENCH=OFF -DCMAKE_CXX_FLAGS="$san" -DCMAKE_C_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS="$san"
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logged build-asan/build.log cmake --build build-asan -j "$jobs"
show=$ctest_summary logged build-asan/ctest.log ctest --test-dir build-asan -j "$jobs" --output-on-failure

step "fuzz corpus replay"
bash fuzz/run.sh replay

# The plain test run uses the LAPACK the system selects; this runs the suite
# again with the other kind: OpenBLAS when the reference library is selected,
# the reference library when an optimised one is.
multiarch=$(gcc -print-multiarch)
reference_dirs=/usr/lib/$multiarch/lapack:/usr/lib/$multiarch/blas
openblas=/usr/lib/$multiarch/openblas-pthread
selected=$(readlink -f "/usr/lib/$multiarch/liblapack.so.3")
if [ "$(dirname "$selected")" = "/usr/lib/$multiarch/lapack" ]; then
  step "suite with OpenBLAS (the system selects the reference LAPACK)"
  other=$openblas
  if [ ! -e "$openblas/liblapack.so.3" ]; then
    alternatives=("liblapack.so.3-$multiarch" "libblas.so.3-$multiarch")
    declare -A chosen=()
    for a in "${alternatives[@]}"; do
      chosen[$a]=$(update-alternatives --query "$a" 2>/dev/null | sed -n 's/^Value: //p' || true)
    done
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    logged build-asan/apt.log $sudo apt-get install -y --no-install-recommends libopenblas0-pthread ||
      { $sudo apt-get update >/dev/null &&
        logged build-asan/apt.log $sudo apt-get install -y --no-install-recommends libopenblas0-pthread; }
    for a in "${alternatives[@]}"; do
      [ -z "${chosen[$a]}" ] || $sudo update-alternatives --set "$a" "${chosen[$a]}" >/dev/null
    done
  fi
else
  step "suite with the reference LAPACK (the system selects $selected)"
  other=$reference_dirs
fi
logged build-asan/release-build.log bash scripts/build.sh
lapack=$(LD_LIBRARY_PATH=$other ldd build/pellanor_tests | awk '/liblapack\.so/ {print $3}')
case ":$other:" in
  *":$(dirname "$(readlink -f "$lapack")"):"*) ;;
  *) echo "the tests do not load the LAPACK in $other (they load $lapack)"; exit 1 ;;
esac
show=$ctest_summary LD_LIBRARY_PATH=$other logged build-asan/other-lapack.log ctest --test-dir build -j "$jobs" --output-on-failure
echo "system LAPACK left at: $(readlink -f "/usr/lib/$multiarch/liblapack.so.3")"

step "done"
