#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what is missing, builds
# the clang build (every target, with the fuzz targets), the sanitizer build
# (ASan + UBSan) and the release build, warnings as errors; starts a
# MongoDB-compatible server, two Mailpit mail catchers (one behind a login)
# and a Kubernetes API server; runs the fuzz targets for a bounded time and
# ctest in the other two builds; stops the servers again, also when a test
# fails. The last line sums up every phase, "N passed, N failed", and the
# status is non-zero when any phase failed. Skipped tests (the image test,
# where the image cannot be built, the Kubernetes tests where the API server
# cannot be built) are added as ", N skipped".
set -euo pipefail
source "$(dirname "$0")/lib.sh"

state=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-test.XXXXXX")
export BRIMWELL_STATE_DIR=$state
k8s_build=
cleanup() {
  [[ -n $k8s_build ]] && kill -- "-$k8s_build" 2>/dev/null || true
  "$BRIMWELL_ROOT/scripts/k8s-server.sh" stop >/dev/null 2>&1 || true
  "$BRIMWELL_ROOT/scripts/mail-server.sh" stop login >/dev/null 2>&1 || true
  "$BRIMWELL_ROOT/scripts/mail-server.sh" stop >/dev/null 2>&1 || true
  "$BRIMWELL_ROOT/scripts/mongo-server.sh" stop secure >/dev/null 2>&1 || true
  "$BRIMWELL_ROOT/scripts/mongo-server.sh" stop >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT

# The API server's build downloads and compiles for a minute or more on a
# new machine: it runs beside the C++ builds, in a process group of its own.
setsid "$BRIMWELL_ROOT/scripts/k8s-server.sh" build >"$state/k8s-build.log" 2>&1 &
k8s_build=$!
BRIMWELL_WERROR=1 "$BRIMWELL_ROOT/scripts/build.sh" fuzz asan release
# The image test needs mmdebstrap and buildah; without them it is skipped,
# and says what to run instead.
"$BRIMWELL_ROOT/scripts/install-deps.sh" image || say "the image test will be skipped"

eval "$("$BRIMWELL_ROOT/scripts/mongo-server.sh" start)"
say "MongoDB-compatible server at ${BRIMWELL_TEST_MONGO_URI}"
# The second server, with logins and a TLS listener, for the login and TLS tests.
eval "$("$BRIMWELL_ROOT/scripts/mongo-server.sh" start secure)"
# The mail catchers the mailbox tests read besides the stand-in one; the
# login's auth file is made with the release build's brimwell-bcrypt.
export BRIMWELL_BCRYPT=$BRIMWELL_ROOT/build/brimwell-bcrypt
eval "$("$BRIMWELL_ROOT/scripts/mail-server.sh" start)"
eval "$("$BRIMWELL_ROOT/scripts/mail-server.sh" start login)"
say "Mailpit at ${BRIMWELL_TEST_MAILPIT_URL}, with a login at ${BRIMWELL_TEST_MAILPIT_LOGIN_URL}"
# The Kubernetes tests skip, saying what to run, where it cannot start.
k8s_built=0
wait "$k8s_build" || k8s_built=$?
k8s_build=
if [[ $k8s_built -eq 0 ]] && k8s=$("$BRIMWELL_ROOT/scripts/k8s-server.sh" start); then
  eval "$k8s"
  say "Kubernetes API server for ${BRIMWELL_TEST_KUBECONFIG}"
else
  cat "$state/k8s-build.log" >&2
  say "no Kubernetes API server: its tests will be skipped"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
passed=0
failed=0
skipped=0
# phase NAME CTEST-ARGS...: runs ctest, adds its counts to the totals. A phase
# whose ctest prints no summary (it could not run) counts as one failure.
phase() {
  local name=$1; shift
  local log=$state/ctest-$name.log summary total bad skips
  say "$name"
  ctest "$@" --output-on-failure 2>&1 | tee "$log" || status=1
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1) || summary=
  if [[ -z $summary ]]; then
    failed=$((failed + 1))
    status=1
    return
  fi
  total=${summary##* out of }
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  # ctest counts a skipped test as passed, and lists it as "  N - NAME
  # (Skipped)" under "The following tests did not run:".
  skips=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log") || skips=0
  passed=$((passed + total - bad - skips))
  failed=$((failed + bad))
  skipped=$((skipped + skips))
}

phase "fuzz targets, each for a bounded time" --test-dir "$BRIMWELL_ROOT/build-fuzz" -L fuzz -j "$(jobs)"
phase "tests under AddressSanitizer + UBSan" --test-dir "$BRIMWELL_ROOT/build-asan" -j "$(jobs)" --timeout 300
phase "tests of the release build" --test-dir "$BRIMWELL_ROOT/build" -j "$(jobs)" --timeout 300
if [[ $skipped -gt 0 ]]; then
  printf '%d passed, %d failed, %d skipped\n' "$passed" "$failed" "$skipped"
else
  printf '%d passed, %d failed\n' "$passed" "$failed"
fi
exit $status
