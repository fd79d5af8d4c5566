#!/usr/bin/env bash
# Builds brimwell. Usage: scripts/build.sh [release|debug|asan|fuzz]...
# Build folders: build/ (release), build-debug/, build-asan/ (ASan + UBSan),
# build-fuzz/ (clang: every target, with the libFuzzer targets).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

"$BRIMWELL_ROOT/scripts/install-deps.sh"
[[ $# -gt 0 ]] || set -- release
for kind in "$@"; do
  case $kind in
    release) configure_and_build "$BRIMWELL_ROOT/build" -DCMAKE_BUILD_TYPE=Release ;;
    debug) configure_and_build "$BRIMWELL_ROOT/build-debug" -DCMAKE_BUILD_TYPE=Debug ;;
    asan) configure_and_build "$BRIMWELL_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DBRIMWELL_SANITIZE=ON \
            -DBRIMWELL_BENCH=OFF ;;
    fuzz) CC=clang CXX=clang++ configure_and_build "$BRIMWELL_ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DBRIMWELL_FUZZ=ON ;;
    *) die "unknown build kind: $kind (release, debug, asan or fuzz)" ;;
  esac
done
