# Shared helpers for the scripts in this folder; source it, don't run it.
# shellcheck shell=bash

BRIMWELL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export BRIMWELL_ROOT

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Number of parallel jobs for builds and tests.
jobs() { nproc 2>/dev/null || echo 2; }

# configure_and_build DIR [cmake args...]: configures DIR once, then builds it.
configure_and_build() {
  local dir=$1; shift
  if [[ ! -f $dir/build.ninja ]]; then
    say "configuring $dir"
    cmake -S "$BRIMWELL_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  say "building $dir"
  ninja -C "$dir" -j "$(jobs)" >/dev/null || ninja -C "$dir" -j 1
}
