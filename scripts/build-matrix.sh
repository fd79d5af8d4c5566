#!/usr/bin/env bash
# Builds every target in every CMake build type with GCC and with clang,
# warnings as errors, each in its own folder under DIR (default: a temporary
# folder, removed at the end). Prints one line per configuration and exits
# non-zero when any of them failed; the failing build's output is kept in
# DIR/<config>.log.
#
#   scripts/build-matrix.sh [DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

"$BRIMWELL_ROOT/scripts/install-deps.sh"
dir=${1:-}
keep=1
if [[ -z $dir ]]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-matrix.XXXXXX")
  keep=0
fi
mkdir -p "$dir"

failed=0
for compiler in gcc clang; do
  case $compiler in
    gcc) cc=gcc cxx=g++ ;;
    clang) cc=clang cxx=clang++ ;;
  esac
  for type in Debug Release RelWithDebInfo MinSizeRel; do
    name=$compiler-$type
    log=$dir/$name.log
    if CC=$cc CXX=$cxx cmake -S "$BRIMWELL_ROOT" -B "$dir/$name" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
         -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$log" 2>&1 &&
       ninja -C "$dir/$name" -j "$(jobs)" >>"$log" 2>&1; then
      printf '%-22s ok\n' "$name"
      rm -f "$log"
    else
      printf '%-22s FAILED (see %s)\n' "$name" "$log"
      failed=1
    fi
  done
done
[[ $keep -eq 1 || $failed -eq 1 ]] || rm -rf "$dir"
exit $failed
