# Shared helpers for the scripts in this folder; source it, don't run it.
# shellcheck shell=bash

BRIMWELL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export BRIMWELL_ROOT

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Number of parallel jobs for builds and tests: BRIMWELL_JOBS, else every core.
jobs() { echo "${BRIMWELL_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# configure_and_build DIR [cmake args...]: configures DIR (again, so that
# changed arguments take effect), then builds it (only the targets in
# $BUILD_TARGETS when that is set). With BRIMWELL_WERROR=1 every warning is an
# error, as in the test command.
configure_and_build() {
  local dir=$1; shift
  say "configuring $dir"
  cmake -S "$BRIMWELL_ROOT" -B "$dir" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR="${BRIMWELL_WERROR:-0}" "$@" >/dev/null
  say "building $dir"
  # shellcheck disable=SC2086
  ninja -C "$dir" -j "$(jobs)" ${BUILD_TARGETS:-} >/dev/null || ninja -C "$dir" -j 1 ${BUILD_TARGETS:-}
}
