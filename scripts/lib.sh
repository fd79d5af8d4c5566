# Shared helpers for the scripts in this folder; source it, don't run it.
# shellcheck shell=bash

BRIMWELL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export BRIMWELL_ROOT

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Number of parallel jobs for builds and tests.
jobs() { nproc 2>/dev/null || echo 2; }

# configure_and_build DIR [cmake args...]: configures DIR once, then builds
# it (only the targets in $BUILD_TARGETS when that is set).
configure_and_build() {
  local dir=$1; shift
  if [[ ! -f $dir/build.ninja ]]; then
    say "configuring $dir"
    cmake -S "$BRIMWELL_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  say "building $dir"
  # shellcheck disable=SC2086
  ninja -C "$dir" -j "$(jobs)" ${BUILD_TARGETS:-} >/dev/null || ninja -C "$dir" -j 1 ${BUILD_TARGETS:-}
}
