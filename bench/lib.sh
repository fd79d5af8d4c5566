# Steps the benchmark scripts share; source it after scripts/lib.sh.

# Sets `bin` to a release build holding brimwell and the stand-in peers:
# BENCH_BUILD_DIR when set, else build/, built first.
bench_binaries() {
  if [[ -z ${BENCH_BUILD_DIR:-} ]]; then
    "$BRIMWELL_ROOT/scripts/build.sh" release
    bin=$BRIMWELL_ROOT/build
  else
    bin=$BENCH_BUILD_DIR
  fi
  [[ -x $bin/brimwell && -x $bin/brimwell-peers ]] || die "no brimwell build in $bin"
}

# bench_install SCRIPT PACKAGE...: installs the Debian packages named (the
# measuring tools the caller found missing) when run as root; otherwise
# stops with the command to run. Nothing to do without packages.
bench_install() {
  local script=$1
  shift
  [[ $# -gt 0 ]] || return 0
  [[ $(id -u) -eq 0 ]] || die "$script needs: $* (sudo apt-get install -y $*)"
  say "installing $*"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >/dev/null
}
