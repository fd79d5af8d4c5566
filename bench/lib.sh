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

# bench_wait_line FILE REGEX TRIES: waits (TRIES × 50 ms) until FILE holds a
# line matching REGEX; false when it never does.
bench_wait_line() {
  local i
  for ((i = 0; i < $3; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# start_peers [ARGS...]: the stand-in peers of $bin on free ports, their
# output in $work; sets api, mail and peers_pid. Stops the ones started
# before. Each tenant needs a uid prefix of its own (the tenants collection
# may index it unique).
peers_pid=
start_peers() {
  stop_peers
  "$bin/brimwell-peers" --api-port 0 --mail-port 0 "$@" >"$work/peers.out" 2>>"$work/peers.log" &
  peers_pid=$!
  # Up to 30 s: on a loaded machine the peers' index creation can take a while.
  bench_wait_line "$work/peers.out" '^ready ' 600 || true
  api=$(sed -n 's/^ready .*api=\([^ ]*\).*/\1/p' "$work/peers.out")
  mail=$(sed -n 's/^ready .*mail=\([^ ]*\).*/\1/p' "$work/peers.out")
  [[ -n $api && -n $mail ]] || die "the peers did not start: $(tail -n 3 "$work/peers.log")"
}

stop_peers() {
  if [[ -n $peers_pid ]]; then
    kill "$peers_pid" 2>/dev/null || true
    wait "$peers_pid" 2>/dev/null || true
    peers_pid=
  fi
}

# bench_replace_section TITLE REPORT RESULTS: puts the file REPORT, which
# begins with the heading "## TITLE", in place of that section of RESULTS
# (up to the next "## " heading), keeping everything else; appends it when
# RESULTS has no such section, and makes RESULTS of it when there is none.
bench_replace_section() {
  local title=$1 report=$2 results=$3
  if [[ ! -f $results ]]; then
    cp "$report" "$results"
    return
  fi
  awk -v report="$report" -v heading="## $title" '
    $0 == heading { skip = 1; while ((getline line < report) > 0) print line; next }
    skip && /^## / { skip = 0 }
    !skip { print }' "$results" >"$results.new"
  grep -qxF "## $title" "$results" || { printf '\n'; cat "$report"; } >>"$results.new"
  mv "$results.new" "$results"
}

# bench_start NAME: a work folder $work (removed at exit, with the peers
# stopped and the store server stopped) and the test store started; sets
# work, uri, mongo_host and mongo_port.
bench_start() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-$1.XXXXXX")
  export BRIMWELL_STATE_DIR=$work/state
  trap bench_cleanup EXIT
  eval "$("$BRIMWELL_ROOT/scripts/mongo-server.sh" start)"
  uri=$BRIMWELL_TEST_MONGO_URI
  read -r mongo_host mongo_port <<<"$(mongo_uri_host_port "$uri")"
}

bench_cleanup() {
  stop_peers
  "$BRIMWELL_ROOT/scripts/mongo-server.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}

now_ns() { date +%s%N; }

# median FILE K: the median of column K of FILE's lines.
median() { awk -v k="$2" '{ print $k }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
