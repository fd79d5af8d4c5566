#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what is missing, builds
# the release, the sanitizer (ASan + UBSan) and the fuzz builds, starts a
# MongoDB-compatible server, runs the fuzz targets for a bounded time and
# ctest in the other two builds, and stops the server
# again, also when a test fails. ctest's summary is the last thing printed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

"$BRIMWELL_ROOT/scripts/build.sh" fuzz asan release

state=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-test.XXXXXX")
export BRIMWELL_STATE_DIR=$state
cleanup() {
  "$BRIMWELL_ROOT/scripts/mongo-server.sh" stop secure >/dev/null 2>&1 || true
  "$BRIMWELL_ROOT/scripts/mongo-server.sh" stop >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT
eval "$("$BRIMWELL_ROOT/scripts/mongo-server.sh" start)"
say "MongoDB-compatible server at ${BRIMWELL_TEST_MONGO_URI}"
# The second server, with logins and a TLS listener, for the login and TLS tests.
eval "$("$BRIMWELL_ROOT/scripts/mongo-server.sh" start secure)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
say "fuzz targets, each for a bounded time"
ctest --test-dir "$BRIMWELL_ROOT/build-fuzz" -L fuzz -j "$(jobs)" --output-on-failure || status=1
say "tests under AddressSanitizer + UBSan"
ctest --test-dir "$BRIMWELL_ROOT/build-asan" -j "$(jobs)" --output-on-failure --timeout 300 || status=1
say "tests of the release build"
ctest --test-dir "$BRIMWELL_ROOT/build" -j "$(jobs)" --output-on-failure --timeout 300 || status=1
exit $status
