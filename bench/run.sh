#!/usr/bin/env bash
# Measures brimwell against the local stack: a MongoDB-compatible server
# (scripts/mongo-server.sh) and the stand-in peers, whose mail is there at
# once. For a dry run, a first full run (a tenant never seeded before) and a
# re-run over a seeded tenant, each repeated, it reports:
#   - wall time (median, min, max);
#   - the tool's own share of it: user + system CPU time / wall time;
#   - peak resident memory (/usr/bin/time -v);
#   - store operations, counted from the run's own log lines, and the wire
#     messages sent to the store and to the peers (strace, one run each);
#   - HTTP requests, from the peers' /_stats counters;
# then runs the resolution micro benchmark. The report is printed and
# written to bench/RESULTS.md (or $BENCH_RESULTS).
#
#   bench/run.sh [RUNS]        # RUNS defaults to 9
#
# BENCH_BUILD_DIR picks an existing release build instead of building build/.
# With BRIMWELL_TEST_MONGO_URI set that server is used, and the bench leaves
# its database brimwell_bench_<pid> there.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$BRIMWELL_ROOT/scripts/mongo-server.sh"

runs=${1:-9}
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive number"
results=${BENCH_RESULTS:-$BRIMWELL_ROOT/bench/RESULTS.md}

if [[ -z ${BENCH_BUILD_DIR:-} ]]; then
  "$BRIMWELL_ROOT/scripts/build.sh" release
  bin=$BRIMWELL_ROOT/build
else
  bin=$BENCH_BUILD_DIR
fi
[[ -x $bin/brimwell && -x $bin/brimwell-peers ]] || die "no brimwell build in $bin"

# The measuring tools, installed like the build's packages.
need=()
[[ -x /usr/bin/time ]] || need+=(time)
command -v strace >/dev/null || need+=(strace)
command -v curl >/dev/null || need+=(curl)
if [[ ${#need[@]} -gt 0 ]]; then
  [[ $(id -u) -eq 0 ]] || die "bench/run.sh needs: ${need[*]} (sudo apt-get install -y ${need[*]})"
  say "installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-bench.XXXXXX")
export BRIMWELL_STATE_DIR=$work/state
peers_pid=
stop_peers() {
  if [[ -n $peers_pid ]]; then
    kill "$peers_pid" 2>/dev/null || true
    wait "$peers_pid" 2>/dev/null || true
    peers_pid=
  fi
}
cleanup() {
  stop_peers
  "$BRIMWELL_ROOT/scripts/mongo-server.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -n ${BRIMWELL_TEST_MONGO_URI:-} ]]; then
  server="the server at $BRIMWELL_TEST_MONGO_URI"
elif command -v mongod >/dev/null; then
  server="mongod $(mongod --version | sed -n 's/^db version //p')"
else
  server="FerretDB 1.24.2 with SQLite"
fi
eval "$("$BRIMWELL_ROOT/scripts/mongo-server.sh" start)"
uri=$BRIMWELL_TEST_MONGO_URI
read -r mongo_host mongo_port <<<"$(mongo_uri_host_port "$uri")"
db=brimwell_bench_$$
say "store at $mongo_host:$mongo_port, database $db; $runs runs of each kind"

# start_peers [ARGS...]: the peers on free ports; sets api and mail. Each tenant
# needs a uid prefix of its own (the tenants collection may index it unique).
start_peers() {
  stop_peers
  "$bin/brimwell-peers" --api-port 0 --mail-port 0 "$@" >"$work/peers.out" 2>>"$work/peers.log" &
  peers_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^ready ' "$work/peers.out" 2>/dev/null && break
    sleep 0.05
  done
  api=$(sed -n 's/^ready .*api=\([^ ]*\).*/\1/p' "$work/peers.out")
  mail=$(sed -n 's/^ready .*mail=\([^ ]*\).*/\1/p' "$work/peers.out")
  [[ -n $api && -n $mail ]] || die "the peers did not start: $(tail -n 3 "$work/peers.log")"
}

# http_requests: register, confirm, mailbox info and search requests the peers have served.
http_requests() {
  curl -fsS "$api/_stats" | jq '.register + .confirm + .search + .info'
}

now_ns() { date +%s%N; }

# A file descriptor that never has data: `read -t` on it is a sleep without a
# child process, so nothing but the measured run adds to the children's CPU time.
mkfifo "$work/never"
exec {never}<>"$work/never"
nap() { read -r -t "$1" -u "$never" _ || true; }

# children_cpu_ms: user + system time of all reaped children of this shell, in
# milliseconds, from the `times` builtin (millisecond resolution); sets cpu_ms.
children_cpu_ms() {
  local user sys
  times >"$work/times"
  { read -r _; read -r user sys; } <"$work/times"
  cpu_ms=$(( $(to_ms "$user") + $(to_ms "$sys") ))
}
# to_ms 0m0.050s -> 50 (a command substitution, but only outside the measured span).
to_ms() {
  local t=$1 m s
  m=${t%%m*}; s=${t#*m}; s=${s%s}
  printf '%d' $(( m * 60000 + 10#${s%.*} * 1000 + 10#${s#*.} ))
}

# measure KIND ARGS...: one brimwell run; appends
# "wall_ms cpu_ms rss_kib store_ops http private_kib" to $work/KIND. While it
# runs, its private (anonymous) resident memory is sampled every 5 ms.
measure() {
  local kind=$1; shift
  local before after start end cpu_before tpid bpid= state peak=0 key value
  before=$(http_requests)
  children_cpu_ms
  cpu_before=$cpu_ms
  start=$(now_ns)
  /usr/bin/time -v -o "$work/time" "$bin/brimwell" -base "$api" -mailhog "$mail" "$@" \
    >"$work/out" 2>"$work/err" &
  tpid=$!
  while read -r _ _ state _ <"/proc/$tpid/stat" 2>/dev/null && [[ $state != Z ]]; do
    [[ -n $bpid ]] || read -r bpid _ <"/proc/$tpid/task/$tpid/children" 2>/dev/null || true
    if [[ -n $bpid ]]; then
      while read -r key value _; do
        [[ $key == RssAnon: && $value -gt $peak ]] && peak=$value
      done <"/proc/$bpid/status" 2>/dev/null || true
    fi
    nap 0.005
  done
  wait "$tpid" || die "brimwell ($kind) failed: $(tail -n 1 "$work/err")"
  end=$(now_ns)
  children_cpu_ms
  after=$(http_requests)
  local rss ops
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
  # Every store operation logs one line naming its collection: "mongo(coll) - Op - ...".
  ops=$(cat "$work/out" "$work/err" | grep -c '"content":"\(\[MONGO\] \)\?mongo(' || true)
  awk -v s="$start" -v e="$end" -v c="$((cpu_ms - cpu_before))" -v r="$rss" -v o="$ops" -v h="$((after - before))" \
    -v p="$peak" 'BEGIN { printf "%.1f %d %d %d %d %d\n", (e - s) / 1e6, c, r, o, h, p }' >>"$work/$kind"
}

# wire KIND ARGS...: one run under strace; prints "store_messages http_messages".
wire() {
  local kind=$1; shift
  strace -f -qq -yy -e trace=write,writev,send,sendto,sendmsg -o "$work/strace.$kind" \
    "$bin/brimwell" -base "$api" -mailhog "$mail" "$@" >/dev/null 2>&1 || die "brimwell ($kind, traced) failed"
  local api_port=${api##*:} mail_port=${mail##*:}
  printf '%s %s\n' \
    "$(grep -c -- "->$mongo_host:$mongo_port\]>" "$work/strace.$kind" || true)" \
    "$(grep -cE -- "->127\.0\.0\.1:($api_port|$mail_port)\]>" "$work/strace.$kind" || true)"
}

store_args=(-mongo-host "$mongo_host" -mongo-port "$mongo_port" -mongo-db "$db")

say "start-up floor (brimwell -h)"
: >"$work/startup"
for _ in $(seq 1 "$runs"); do
  children_cpu_ms
  cpu_before=$cpu_ms
  start=$(now_ns)
  "$bin/brimwell" -h 2>/dev/null || true
  end=$(now_ns)
  children_cpu_ms
  awk -v s="$start" -v e="$end" -v c="$((cpu_ms - cpu_before))" 'BEGIN { printf "%.1f %d\n", (e - s) / 1e6, c }' >>"$work/startup"
done

say "dry runs"
start_peers
for i in $(seq 1 "$runs"); do
  measure dry -email "bench-dry-$i@example.test" -dry-run
done
read -r dry_store_msgs dry_http_msgs <<<"$(wire dry -email bench-dry-wire@example.test -dry-run)"

say "first full runs (a new tenant each)"
for i in $(seq 1 "$runs"); do
  start_peers --tenant-slug "bench-$i" --uid-prefix "b$i" --mongo-uri "$uri" --mongo-db "$db"
  measure first -tenant "bench-$i" -email "bench-first-$i@example.test" "${store_args[@]}"
done
start_peers --tenant-slug bench-wire --uid-prefix bw --mongo-uri "$uri" --mongo-db "$db"
read -r first_store_msgs first_http_msgs <<<"$(wire first -tenant bench-wire -email bench-first-wire@example.test "${store_args[@]}")"

say "re-runs over a seeded tenant"
start_peers --tenant-slug bench-1 --uid-prefix b1 --mongo-uri "$uri" --mongo-db "$db"
for i in $(seq 1 "$runs"); do
  measure rerun -tenant bench-1 -email "bench-rerun-$i@example.test" "${store_args[@]}"
done
read -r rerun_store_msgs rerun_http_msgs <<<"$(wire rerun -tenant bench-1 -email bench-rerun-wire@example.test "${store_args[@]}")"
stop_peers

resolve=
if [[ -x $bin/bench/resolve_bench ]]; then
  say "resolution micro benchmark"
  resolve=$("$bin/bench/resolve_bench" --benchmark_min_time=0.2 2>/dev/null | sed -n '/^Benchmark/,$p')
fi

# column FILE N: the N-th column of a measurement file, sorted numerically.
column() { awk -v n="$2" '{ print $n }' "$1" | sort -n; }
median() { column "$1" "$2" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
least() { column "$1" "$2" | head -n 1; }
most() { column "$1" "$2" | tail -n 1; }
# The tool's own share: the median over runs of CPU time / wall time.
share() { awk '{ print 100 * $2 / $1 }' "$1" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

row() {
  local kind=$1 label=$2 store_msgs=$3 http_msgs=$4 f=$work/$1
  printf '| %s | %s | %s–%s | %s | %s%% | %s | %s | %s | %s | %s | %s |\n' "$label" \
    "$(median "$f" 1)" "$(least "$f" 1)" "$(most "$f" 1)" "$(median "$f" 2)" "$(share "$f")" \
    "$(awk '{ printf "%.1f", $1 / 1024 }' <<<"$(most "$f" 3)")" \
    "$(awk '{ printf "%.1f", $1 / 1024 }' <<<"$(most "$f" 6)")" \
    "$(least "$f" 4)$([[ $(least "$f" 4) == "$(most "$f" 4)" ]] || printf '–%s' "$(most "$f" 4)")" \
    "$store_msgs" "$(median "$f" 5)" "$http_msgs"
}

{
  printf '# Benchmark figures\n\n'
  printf 'Measured by `bench/run.sh %s` on %s: %s cores, %s; store: %s.\n' "$runs" "$(date -u +%Y-%m-%d)" \
    "$(nproc)" "$(uname -sr)" "$server"
  printf 'The peers answer at once and the mail is there at once, so the wall time is the tool plus its\n'
  printf 'peers on loopback. %s runs of each kind; figures are medians unless a range is shown.\n\n' "$runs"
  printf '| run | wall ms | wall range ms | CPU ms (user+sys) | CPU / wall | peak RSS MiB | private MiB | store ops (log lines) | store wire messages | HTTP requests | HTTP wire messages |\n'
  printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
  row dry "dry run" "$dry_store_msgs" "$dry_http_msgs"
  row first "full run, new tenant" "$first_store_msgs" "$first_http_msgs"
  row rerun "full run, seeded tenant" "$rerun_store_msgs" "$rerun_http_msgs"
  printf '\nStore operations expected for a full run with the tenant lookup: 1 tenant FindOne; the seed lock'"'"'s\n'
  printf 'InsertOne and, at the end, DeleteOne; 1 permission Find, 26 permission UpdateOne, on a database without\n'
  printf 'the catalog 1 more Find and 21 more UpdateOne (the parents'"'"' ids), 1 permission Find for the roles; per\n'
  printf 'system role 1 FindOne, 1 InsertOne when missing, 1 Find of its links, 1 InsertMany of the missing links\n'
  printf 'and 1 DeleteMany of surplus ones where there are any; then 1 FindOne of tenant_admin, 1 Find of the\n'
  printf 'user'"'"'s grants and 1 InsertOne when the grant is missing. That is 76 for a new tenant on a new database,\n'
  printf '54 for a new tenant once the catalog is stored, 44 for a seeded tenant (43 when the account holds the\n'
  printf 'grant already). A dry run makes none. Wire messages add the connection hand-shakes, the client'"'"'s first\n'
  printf 'ping and one connectivity ping per opened handle to the operations.\n'
  local_share=$(share "$work/first")
  printf '\nTargets, on these figures:\n\n'
  printf -- '- store operations: %s per new-tenant run (expected 76 on a new database, else 54), %s per re-run (expected 43 or 44), %s per dry run.\n' \
    "$(most "$work/first" 4)" "$(most "$work/rerun" 4)" "$(most "$work/dry" 4)"
  printf -- '- the tool'"'"'s own time: %s%% of a new-tenant run'"'"'s wall time and %s%% of a re-run'"'"'s (target under 10%%);\n' \
    "$local_share" "$(share "$work/rerun")"
  printf '  of its CPU time, %s ms is the start-up floor that even `brimwell -h` pays (median of %s, wall %s ms):\n' \
    "$(median "$work/startup" 2)" "$runs" "$(median "$work/startup" 1)"
  printf '  loading its shared libraries and initialising them.\n'
  printf -- '- peak resident memory: %s KiB (%s MiB) at most over the full runs (target under 16 MiB),\n' \
    "$(sort -n <(column "$work/first" 3) <(column "$work/rerun" 3) | tail -n 1)" \
    "$(sort -n <(column "$work/first" 3) <(column "$work/rerun" 3) | tail -n 1 | awk '{ printf "%.2f", $1 / 1024 }')"
  printf '  of which at most %s KiB is private memory;\n' \
    "$(sort -n <(column "$work/first" 6) <(column "$work/rerun" 6) | tail -n 1)"
  printf '  the rest is pages of shared libraries (OpenSSL'"'"'s libcrypto, libc, libstdc++, libcurl, libmongoc, ...).\n'
  if [[ -n $resolve ]]; then
    printf '\n## Role permission resolution (bench/resolve_bench)\n\n```\n%s\n```\n' "$resolve"
    printf '\nGrowth of the time for each tenfold step of n:\n\n'
    awk '
      function ms(v, unit) { return unit == "ns" ? v / 1e6 : unit == "us" ? v / 1e3 : unit == "s" ? v * 1e3 : v }
      $1 ~ /^BM_.*\/[0-9]+$/ {
        split($1, part, "/"); name = part[1]; t = ms($2, $3)
        if (name in last) steps[name] = steps[name] sprintf("%s %s→%s ×%.1f", steps[name] == "" ? "" : ",", prev_n[name], part[2], t / last[name])
        else order[++count] = name
        last[name] = t; prev_n[name] = part[2]
      }
      END { for (i = 1; i <= count; i++) printf "- %s:%s\n", order[i], steps[order[i]] }' <<<"$resolve"
  fi
} >"$work/report"

cat "$work/report"
cp "$work/report" "$results"
say "written to $results"
