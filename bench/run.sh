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
# then, side by side with bench/reference.py (the plain script a user would
# write instead), alternating, each run on a fresh database, once on
# loopback and once with 10 ms added each way between the run and the store
# (bench/relay.py, which also counts the dependent store round trips on the
# wire): the wall time of both, the tool's round trips for a new tenant and
# for a re-run; then runs the resolution micro benchmark. The report is
# printed and written to bench/RESULTS.md (or $BENCH_RESULTS).
#
#   bench/run.sh [RUNS [PAIRS]]   # RUNS defaults to 9, PAIRS to 5
#
# BENCH_BUILD_DIR picks an existing release build instead of building build/.
# With BRIMWELL_TEST_MONGO_URI set that server is used, and the bench leaves
# its database brimwell_bench_<pid> there.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$BRIMWELL_ROOT/scripts/mongo-server.sh"
source "$BRIMWELL_ROOT/bench/lib.sh"

runs=${1:-9}
pairs=${2:-5}
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive number"
[[ $pairs =~ ^[1-9][0-9]*$ ]] || die "PAIRS must be a positive number"
results=${BENCH_RESULTS:-$BRIMWELL_ROOT/bench/RESULTS.md}

bench_binaries

# The measuring tools, installed like the build's packages.
need=()
[[ -x /usr/bin/time ]] || need+=(time)
command -v strace >/dev/null || need+=(strace)
command -v curl >/dev/null || need+=(curl)
# The reference script's store client: Debian's, for its own python3.
py=
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import pymongo' 2>/dev/null; then py=$candidate; break; fi
done
[[ -n $py ]] || need+=(python3-pymongo)
bench_install bench/run.sh ${need[@]+"${need[@]}"}
[[ -n $py ]] || py=/usr/bin/python3

work=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-bench.XXXXXX")
export BRIMWELL_STATE_DIR=$work/state
relay_pid=
stop_relay() {
  if [[ -n $relay_pid ]]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=
  fi
}
cleanup() {
  stop_relay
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

# start_relay DELAY_MS: the relay in front of the store; sets relay_port and relay_log.
start_relay() {
  stop_relay
  relay_log=$work/relay-$1.log
  : >"$relay_log"
  "$py" "$BRIMWELL_ROOT/bench/relay.py" serve --target "$mongo_host:$mongo_port" --log "$relay_log" \
    --delay-ms "$1" >"$work/relay.out" 2>>"$work/relay.err" &
  relay_pid=$!
  bench_wait_line "$work/relay.out" '^port ' 200 || true
  relay_port=$(sed -n 's/^port //p' "$work/relay.out")
  [[ -n $relay_port ]] || die "the relay did not start: $(tail -n 3 "$work/relay.err")"
}

# timed FILE CMD...: runs CMD, appends "wall_ms rounds requests cpu_ms" to FILE
# (rounds and requests as the relay counted them during the run; the CPU time
# of the run's process).
timed() {
  local file=$1; shift
  local start end cpu_before
  children_cpu_ms
  cpu_before=$cpu_ms
  start=$(now_ns)
  "$@" >"$work/out" 2>"$work/err" || die "$1 failed: $(tail -n 1 "$work/err")"
  end=$(now_ns)
  children_cpu_ms
  nap 0.2  # the relay writes a request down once its answer is handed on
  printf '%s %s %s\n' "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", (e - s) / 1e6 }')" \
    "$("$py" "$BRIMWELL_ROOT/bench/relay.py" rounds --log "$relay_log" --from "$start" --to "$end")" \
    "$((cpu_ms - cpu_before))" >>"$file"
}

# side_by_side DELAY_MS: PAIRS alternating pairs, each run on a fresh database.
side_by_side() {
  local d=$1 i tdb rdb
  start_relay "$d"
  : >"$work/tool-$d"; : >"$work/rerun-$d"; : >"$work/ref-$d"
  for i in $(seq 1 "$pairs"); do
    tdb=brimwell_side_${d}_${i}_t_$$
    start_peers --tenant-slug "side-$d-$i-t" --uid-prefix "t$i" --mongo-uri "$uri" --mongo-db "$tdb"
    timed "$work/tool-$d" "$bin/brimwell" -base "$api" -mailhog "$mail" -tenant "side-$d-$i-t" \
      -email "side-$d-$i@example.test" -mongo-host 127.0.0.1 -mongo-port "$relay_port" -mongo-db "$tdb"
    timed "$work/rerun-$d" "$bin/brimwell" -base "$api" -mailhog "$mail" -tenant "side-$d-$i-t" \
      -email "side-$d-$i-again@example.test" -mongo-host 127.0.0.1 -mongo-port "$relay_port" -mongo-db "$tdb"
    rdb=brimwell_side_${d}_${i}_r_$$
    start_peers --tenant-slug "side-$d-$i-r" --uid-prefix "r$i" --mongo-uri "$uri" --mongo-db "$rdb"
    timed "$work/ref-$d" "$py" "$BRIMWELL_ROOT/bench/reference.py" --base "$api" --mailhog "$mail" \
      --tenant "side-$d-$i-r" --email "side-$d-$i-ref@example.test" --mongo-uri "mongodb://127.0.0.1:$relay_port" \
      --db "$rdb" --catalog "$BRIMWELL_ROOT/internal/model/permission/seed/permission_catalog.json"
  done
  stop_peers
  stop_relay
}

# at_once INDEXES: 30 full runs at the same time on one new tenant of a fresh
# database, with the service's unique indexes (yes) or without (no); prints
# what bench/check_seed.py finds.
at_once() {
  local db=brimwell_at_once_$1_$$ tenant=tn_at_once_$1 i pids=() failed=0
  # The peers create the service's indexes when they write the tenant document.
  if [[ $1 == yes ]]; then
    start_peers --tenant-slug "at-once-$1" --uid-prefix "o$1" --mongo-uri "$uri" --mongo-db "$db"
  else
    start_peers --tenant-slug "at-once-$1" --uid-prefix "o$1"
  fi
  for i in $(seq 1 30); do
    "$bin/brimwell" -base "$api" -mailhog "$mail" -tenant "at-once-$1" -tenant-id "$tenant" \
      -email "at-once-$1-$i@example.test" "${store_args[@]:0:4}" -mongo-db "$db" >"$work/once-$i.out" 2>"$work/once-$i.err" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || failed=$((failed + 1)); done
  stop_peers
  printf '%s of 30 failed; the store: %s' "$failed" \
    "$("$py" "$BRIMWELL_ROOT/bench/check_seed.py" --mongo-uri "$uri" --db "$db" --tenant-id "$tenant" \
       --catalog "$BRIMWELL_ROOT/internal/model/permission/seed/permission_catalog.json" --accounts 30 || true)"
}

say "30 runs at once on one tenant"
at_once_indexes=$(at_once yes)
at_once_bare=$(at_once no)

say "side by side with the reference script on loopback ($pairs pairs)"
side_by_side 0
say "side by side with 10 ms added each way ($pairs pairs)"
side_by_side 10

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

# The median over runs of CPU time (column 4) / wall time (column 1), of a side-by-side file.
cpu_share() { awk '{ print 100 * $4 / $1 }' "$1" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# verdict VALUE OP LIMIT [VALUE...]: "met" when every VALUE is OP (-lt, -le) LIMIT, else "not met".
verdict() {
  local value=$1 op=$2 limit=$3 v
  shift 3
  for v in "$value" "$@"; do
    awk -v v="$v" -v l="$limit" -v op="$op" 'BEGIN { exit !(op == "-lt" ? v < l : v <= l) }' || { printf 'not met'; return; }
  done
  printf 'met'
}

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
  printf '\nStore operations expected for a full run with the tenant lookup: 1 tenant FindOne and, beside it, the\n'
  printf 'seed lock'"'"'s InsertOne; 4 Finds sent together (all permissions, the tenant'"'"'s system roles, the tenant'"'"'s\n'
  printf 'links, the user'"'"'s grants); 1 BulkUpdate of the 26 catalog entries; for a new tenant 1 InsertMany of the\n'
  printf '42 links and then 1 InsertMany of the 5 roles; 1 BulkDelete only where a role has surplus links; 1 InsertOne\n'
  printf 'of the grant when it is missing (beside the BulkUpdate when the role is stored already); the lock'"'"'s\n'
  printf 'DeleteOne at the end. That is 11 for a new tenant, 9 for a seeded tenant (8 when the account holds the\n'
  printf 'grant already). A dry run makes none. Wire messages add the connection hand-shakes, the client'"'"'s first\n'
  printf 'ping and one connectivity ping per further handle to the operations.\n'
  local_share=$(share "$work/first")
  printf '\nTargets, on these figures:\n\n'
  printf -- '- store operations: %s per new-tenant run (expected 11), %s per re-run (expected 9), %s per dry run.\n' \
    "$(most "$work/first" 4)" "$(most "$work/rerun" 4)" "$(most "$work/dry" 4)"
  printf -- '- the tool'"'"'s own time: %s%% of a new-tenant run'"'"'s wall time and %s%% of a re-run'"'"'s, with store and\n' \
    "$local_share" "$(share "$work/rerun")"
  printf '  peers on loopback (the target, under 10%%, is judged at a 20 ms store round trip: see the side-by-side section);\n'
  printf '  of its CPU time, %s ms is the start-up floor that even `brimwell -h` pays (median of %s, wall %s ms):\n' \
    "$(median "$work/startup" 2)" "$runs" "$(median "$work/startup" 1)"
  printf '  loading its shared libraries and initialising them.\n'
  peak_kib=$(sort -n <(column "$work/first" 3) <(column "$work/rerun" 3) | tail -n 1)
  printf -- '- peak resident memory: %s KiB (%s MiB) at most over the full runs (target at most 16 MiB: %s),\n' \
    "$peak_kib" "$(awk -v k="$peak_kib" 'BEGIN { printf "%.2f", k / 1024 }')" \
    "$(verdict "$peak_kib" -le 16384)"
  printf '  of which at most %s KiB is private memory;\n' \
    "$(sort -n <(column "$work/first" 6) <(column "$work/rerun" 6) | tail -n 1)"
  printf '  the rest is pages of shared libraries (OpenSSL'"'"'s libcrypto, libc, libstdc++, libcurl, libmongoc, ...).\n'
  printf '\n## Side by side with the reference script\n\n'
  printf '`bench/reference.py` does what a user would write instead: the same HTTP requests (urllib) and the\n'
  printf 'same writes (pymongo: one upsert per catalog entry, a second pass for the parents, per role a look-up,\n'
  printf 'an insert when missing, a delete and an insert of its links, then the grant), one request after the other.\n'
  printf '%s alternating pairs per setting, each run on a fresh database (a new tenant), the store behind\n' "$pairs"
  printf '`bench/relay.py`; "round trips" are the dependent store round trips the relay counted on the wire\n'
  printf '(requests sent side by side count once; the driver'"'"'s monitoring connection is left out), including the\n'
  printf '4 before the run registers. The re-run is the tool again on the pair'"'"'s seeded tenant, with a new account.\n'
  printf 'Medians.\n\n'
  printf '| store | tool, new tenant ms | round trips | tool CPU / wall | reference ms | round trips | tool / reference | tool re-run ms | round trips | re-run CPU / wall |\n'
  printf '|---|---|---|---|---|---|---|---|---|---|\n'
  for d in 0 10; do
    label=$([[ $d == 0 ]] && echo "loopback" || echo "20 ms round trip (10 ms each way)")
    printf '| %s | %s | %s | %s%% | %s | %s | %s | %s | %s | %s%% |\n' "$label" \
      "$(median "$work/tool-$d" 1)" "$(median "$work/tool-$d" 2)" "$(cpu_share "$work/tool-$d")" \
      "$(median "$work/ref-$d" 1)" "$(median "$work/ref-$d" 2)" \
      "$(awk -v t="$(median "$work/tool-$d" 1)" -v r="$(median "$work/ref-$d" 1)" 'BEGIN { printf "%.2f×", t / r }')" \
      "$(median "$work/rerun-$d" 1)" "$(median "$work/rerun-$d" 2)" "$(cpu_share "$work/rerun-$d")"
  done
  printf '\nRound trips at most, over all pairs: new tenant %s, re-run %s (targets: 12 and 9).\n' \
    "$(sort -n <(column "$work/tool-0" 2) <(column "$work/tool-10" 2) | tail -n 1)" \
    "$(sort -n <(column "$work/rerun-0" 2) <(column "$work/rerun-10" 2) | tail -n 1)"
  printf 'Targets: the tool at most 0.30× the reference on loopback and 0.25× at a 20 ms round trip.\n'
  printf '\nThe tool'"'"'s own CPU time (user + system) is judged against its target, under 10%% of a run'"'"'s wall time,\n'
  printf 'at the 20 ms round trip, a store as deployed: %s%% for a new tenant and %s%% for a re-run (target %s).\n' \
    "$(cpu_share "$work/tool-10")" "$(cpu_share "$work/rerun-10")" \
    "$(verdict "$(cpu_share "$work/tool-10")" -lt 10 "$(cpu_share "$work/rerun-10")")"
  printf 'On loopback the same CPU time is %s%% and %s%% (not met there): a whole run lasts about %s ms, while\n' \
    "$(cpu_share "$work/tool-0")" "$(cpu_share "$work/rerun-0")" "$(median "$work/tool-0" 1)"
  printf 'starting the program alone (`brimwell -h`: loading and initialising its shared libraries) costs %s ms of CPU.\n' \
    "$(median "$work/startup" 2)"
  printf '\n## 30 runs at once on one tenant\n\n'
  printf 'Each a full run with an account of its own, all started together against a fresh database;\n'
  printf '`bench/check_seed.py` then checks the store for exactly one clean seed: 26 permissions with their\n'
  printf 'parents by id, 5 roles, links 17/11/5/4/5, one grant per account, no lease left.\n\n'
  printf -- '- with the service'"'"'s unique indexes: %s\n' "$at_once_indexes"
  printf -- '- without them: %s\n' "$at_once_bare"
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
# The sections that bench/many_accounts.sh and bench/kept_accounts.sh write stay as they are.
if [[ -f $results ]]; then
  awk '/^## / { keep = /^## (Many|Kept) accounts$/; if (keep && !started++) print "" } keep' "$results" >>"$work/report"
fi
cp "$work/report" "$results"
say "written to $results"
