#!/usr/bin/env bash
# Runs with a pool in the store (-accounts store:NAME), against the stand-in
# peers (a service that holds each address once) and the real store, on
# loopback:
#
# 1. Filling together: a pool of FILL accounts (default 300) filled by 1, 2,
#    6 and 12 runs started at once, each on a fresh database; reported: the wall
#    time until the last run ended, and its ratio to one run alone.
# 2. Reuse: a run that reuses a pool of 1000 side by side with a full run of
#    one new account, alternating PAIRS times; medians and their ratio.
# 3. Scale: a pool of BIG accounts (default 100000) written straight into the
#    store as confirmed, then reused by two runs (the first reads the
#    addresses and writes the roster, the second reads the roster); their wall
#    times and peak RSS.
#
# The section "## Store pools" of bench/RESULTS.md (or $BENCH_RESULTS) is
# replaced by the report.
#
#   bench/store_pool.sh [PAIRS [FILL [BIG]]]
#
# BENCH_BUILD_DIR picks an existing release build instead of building build/.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$BRIMWELL_ROOT/scripts/mongo-server.sh"
source "$BRIMWELL_ROOT/bench/lib.sh"

pairs=${1:-5}
fill=${2:-300}
big=${3:-100000}
for n in "$pairs" "$fill" "$big"; do [[ $n =~ ^[1-9][0-9]*$ ]] || die "PAIRS, FILL and BIG are positive numbers"; done
results=${BENCH_RESULTS:-$BRIMWELL_ROOT/bench/RESULTS.md}

bench_binaries
need=()
[[ -x /usr/bin/time ]] || need+=(time)
command -v jq >/dev/null || need+=(jq)
bench_install bench/store_pool.sh ${need[@]+"${need[@]}"}

bench_start pool
tenant=bench-pool

# fresh_store NAME: a database of its own for the next measurement (the
# store's filtered finds and updates read every document of the pools'
# collection, so pools left by an earlier measurement would slow this one),
# the peers on it, and the tenant's roles seeded with one account; sets db
# and common.
fresh_store() {
  db=brimwell_pool_$$_$1
  start_peers --tenant-slug "$tenant" --uid-prefix bp --mongo-uri "$uri" --mongo-db "$db" \
    --faults '{"register":{"once_per_address":true}}'
  common=(-base "$api" -mailhog "$mail" -tenant "$tenant" -password Pw-123 -mongo-host "$mongo_host"
          -mongo-port "$mongo_port" -mongo-db "$db" -timeout 30m -output json)
  "$bin/brimwell" "${common[@]}" -email bench-seed@example.test -output-file "$work/seed.json" >/dev/null \
    2>"$work/err" || die "seeding run failed: $(tail -n 1 "$work/err")"
}

# together RUNS: RUNS runs fill pool fill-RUNS with $fill accounts at once;
# prints the wall ms until the last one ended.
together() {
  local runs=$1 start end i pids=()
  start=$(now_ns)
  for ((i = 0; i < runs; i++)); do
    "$bin/brimwell" "${common[@]}" -email "f$runs+{n}@example.test" -count "$fill" -accounts "store:fill-$runs" \
      -output-file "$work/fill-$runs-$i.json" >/dev/null 2>"$work/fill-$runs-$i.err" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || die "a run of $runs failed: $(tail -n 2 "$work/fill-$runs-$i.err")"
  done
  end=$(now_ns)
  for ((i = 1; i < runs; i++)); do
    cmp -s "$work/fill-$runs-0.json" "$work/fill-$runs-$i.json" || die "the runs of $runs handed over different sets"
  done
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f\n", (e - s) / 1e6 }'
}
: >"$work/together"
for runs in 1 2 6 12; do
  say "$runs runs filling a pool of $fill together"
  fresh_store "f$runs"
  echo "$runs $(together "$runs")" >>"$work/together"
done

# timed KIND CMD...: runs CMD under /usr/bin/time; appends "wall_ms rss_kib" to $work/KIND.
timed() {
  local kind=$1 start end rss
  shift
  start=$(now_ns)
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>"$work/err" || die "$kind failed: $(tail -n 2 "$work/err")"
  end=$(now_ns)
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
  awk -v s="$start" -v e="$end" -v r="$rss" 'BEGIN { printf "%.1f %d\n", (e - s) / 1e6, r }' >>"$work/$kind"
}

say "a pool of 1000, then its reuse against one new account: $pairs pairs"
fresh_store reuse
"$bin/brimwell" "${common[@]}" -email 'r+{n}@example.test' -count 1000 -accounts store:reuse \
  -output-file "$work/reuse.json" >/dev/null 2>"$work/err" || die "the pool's run failed: $(tail -n 1 "$work/err")"
: >"$work/reuse"
: >"$work/one"
for i in $(seq 1 "$pairs"); do
  timed reuse "$bin/brimwell" "${common[@]}" -email 'r+{n}@example.test' -count 1000 -accounts store:reuse \
    -output-file "$work/reused.json"
  timed one "$bin/brimwell" "${common[@]}" -email "one$i@example.test" -output shell -output-file "$work/one.env"
done

say "a pool of $big written into the store, then reused"
fresh_store big
# The header of a pool made by a run, then $big confirmed addresses beside it.
"$bin/brimwell" "${common[@]}" -email 'b+{n}@example.test' -count 1 -accounts store:big \
  -output-file "$work/big1.json" >/dev/null 2>"$work/err" || die "the big pool's first run failed: $(tail -n 1 "$work/err")"
"$bin/bench/pool_seed" "$mongo_host" "$mongo_port" "$db" big 'b+{n}@example.test' 2 "$big" bp-big- ||
  die "could not write the big pool"
# The first reuse reads the addresses and writes the roster; the second reads the roster.
for kind in big big-roster; do
  timed "$kind" "$bin/brimwell" "${common[@]}" -email 'b+{n}@example.test' -count "$big" -accounts store:big \
    -output-file "$work/$kind.json"
  [[ $(jq length "$work/$kind.json") -eq $big ]] || die "the big reuse did not hand over $big accounts"
done
cmp -s "$work/big.json" "$work/big-roster.json" || die "the big reuses handed over different accounts"

{
  printf '## Store pools\n\n'
  printf 'Measured by `bench/store_pool.sh %s %s %s` on %s: %s cores; store: the test server of\n' "$pairs" "$fill" \
    "$big" "$(date -u +%Y-%m-%d)" "$(nproc)"
  printf '`scripts/mongo-server.sh`; stand-in peers on loopback, holding each address once. Each\n'
  printf 'measurement (each row of the first table, the reuse, the big pool) on a database of its own.\n\n'
  printf 'Filling a pool of %d together (all runs started at once, on a fresh database each; the time until the\n' "$fill"
  printf 'last one ended; every run hands over the same %d):\n\n| runs | wall ms | against one run |\n|---|---|---|\n' "$fill"
  awk 'NR == 1 { one = $2 } { printf "| %d | %d | %.2f× |\n", $1, $2, $2 / one }' "$work/together"
  printf '\nReuse of a pool of 1000 against one new account, %s pairs, medians:\n\n' "$pairs"
  printf '| run | wall ms | peak RSS MiB |\n|---|---|---|\n'
  awk -v w="$(median "$work/reuse" 1)" -v r="$(median "$work/reuse" 2)" \
    'BEGIN { printf "| reuse of 1000 | %.1f | %.1f |\n", w, r / 1024 }'
  awk -v w="$(median "$work/one" 1)" -v r="$(median "$work/one" 2)" \
    'BEGIN { printf "| one new account | %.1f | %.1f |\n", w, r / 1024 }'
  awk -v a="$(median "$work/reuse" 1)" -v b="$(median "$work/one" 1)" \
    'BEGIN { printf "\nReuse of 1000 / one new account: %.2f×.\n", a / b }'
  read -r bw br <"$work/big"
  read -r rw rr <"$work/big-roster"
  printf '\nReuse of %d accounts (the pool written straight into the store as confirmed), the first run reading\n' "$big"
  printf 'its addresses and writing its roster: %.0f ms, peak RSS %.1f MiB; the next one, reading the roster: %.0f ms,\n' \
    "$bw" "$(awk -v r="$br" 'BEGIN { print r / 1024 }')" "$rw"
  printf 'peak RSS %.1f MiB.\n' "$(awk -v r="$rr" 'BEGIN { print r / 1024 }')"
} >"$work/report"

cat "$work/report"
bench_replace_section "Store pools" "$work/report" "$results"
say "written to $results"
