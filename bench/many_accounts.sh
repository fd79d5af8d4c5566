#!/usr/bin/env bash
# Many accounts in one run, side by side with a short script a user would
# write instead (bench/many_accounts_reference.py: a thread pool of P doing
# register, poll, confirm, then one bulk grant with pymongo), alternating,
# against the stand-in peers and the real store. For each N it reports the
# medians of wall time and peak RSS of both, and brimwell's mailbox requests
# per poll round. Cases: the mail there at once (N = 50, 200, 1000), and the
# mail 800 ms after the registration's answer, as real mailers send it from
# a queue (N = 50, 200). The section "## Many accounts" of bench/RESULTS.md
# (or $BENCH_RESULTS) is replaced by the report.
#
#   bench/many_accounts.sh [PAIRS]   # PAIRS of alternating runs per case, default 3
#
# BENCH_BUILD_DIR picks an existing release build instead of building build/;
# BENCH_CASES overrides the cases ("DELAY_MS:N ...").
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$BRIMWELL_ROOT/scripts/mongo-server.sh"
source "$BRIMWELL_ROOT/bench/lib.sh"

pairs=${1:-3}
[[ $pairs =~ ^[1-9][0-9]*$ ]] || die "PAIRS must be a positive number"
results=${BENCH_RESULTS:-$BRIMWELL_ROOT/bench/RESULTS.md}
cases=${BENCH_CASES:-"0:50 0:200 0:1000 800:50 800:200"}
parallel=8

bench_binaries

need=()
[[ -x /usr/bin/time ]] || need+=(time)
command -v curl >/dev/null || need+=(curl)
command -v jq >/dev/null || need+=(jq)
/usr/bin/python3 -c 'import pymongo' 2>/dev/null || need+=(python3-pymongo)
bench_install bench/many_accounts.sh ${need[@]+"${need[@]}"}

bench_start many
db=brimwell_many_$$
tenant=bench-many

start_peers --tenant-slug "$tenant" --uid-prefix bm --mongo-uri "$uri" --mongo-db "$db"
searches() { curl -fsS "$api/_stats" | jq '.search'; }
set_mail_delay() {
  curl -fsS -X DELETE "$api/_faults" >/dev/null
  [[ $1 -eq 0 ]] || curl -fsS -X POST "$api/_faults" -d "{\"mail\":{\"delay_ms\":$1}}" >/dev/null
}

common=(-base "$api" -mailhog "$mail" -tenant "$tenant" -password Pw-123 -mongo-host "$mongo_host"
        -mongo-port "$mongo_port" -mongo-db "$db" -timeout 10m)
say "seeding the tenant's roles with one account"
"$bin/brimwell" "${common[@]}" -email bench-seed@example.test >/dev/null 2>"$work/err" ||
  die "seeding run failed: $(tail -n 1 "$work/err")"

run=0
# timed TOOL N CMD...: runs CMD under /usr/bin/time; appends "wall_ms rss_kib searches rounds round_requests"
# to $work/TOOL.N.DELAY (the searches include those before registering; the rounds' requests are brimwell's count).
timed() {
  local tool=$1 n=$2; shift 2
  local before after start end rss rounds asked
  before=$(searches)
  start=$(now_ns)
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>"$work/err" || die "$tool (N=$n) failed: $(tail -n 2 "$work/err")"
  end=$(now_ns)
  after=$(searches)
  [[ $(jq length "$work/out.json" 2>/dev/null || jq -s '.[0] | length' "$work/out") -eq $n ]] ||
    die "$tool (N=$n) did not hand over $n accounts"
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
  rounds=$(sed -n 's/.*registrations confirmed after \([0-9]*\) mailbox poll rounds.*/\1/p' "$work/err")
  asked=$(sed -n 's/.*mailbox poll rounds of \([0-9]*\) requests.*/\1/p' "$work/err")
  awk -v s="$start" -v e="$end" -v r="$rss" -v h="$((after - before))" -v p="${rounds:-0}" -v q="${asked:-0}" \
    'BEGIN { printf "%.1f %d %d %d %d\n", (e - s) / 1e6, r, h, p, q }' >>"$work/$tool.$n.$delay"
}

for c in $cases; do
  delay=${c%%:*} n=${c#*:}
  set_mail_delay "$delay"
  say "N=$n, mail after ${delay} ms: $pairs pairs"
  : >"$work/brimwell.$n.$delay"
  : >"$work/reference.$n.$delay"
  for _ in $(seq 1 "$pairs"); do
    run=$((run + 1))
    rm -f "$work/out.json"
    timed brimwell "$n" "$bin/brimwell" "${common[@]}" -email "b$run+{n}@example.test" -count "$n" \
      -parallel "$parallel" -output json -output-file "$work/out.json"
    run=$((run + 1))
    rm -f "$work/out.json"
    timed reference "$n" /usr/bin/python3 "$BRIMWELL_ROOT/bench/many_accounts_reference.py" "$api" "$mail" "$uri" \
      "$db" "$tenant" "r$run+{n}@example.test" "$n" "$parallel"
  done
done


{
  printf '## Many accounts\n\n'
  printf 'Measured by `bench/many_accounts.sh %s` on %s: %s cores; store: the test server of\n' "$pairs" \
    "$(date -u +%Y-%m-%d)" "$(nproc)"
  printf '`scripts/mongo-server.sh`; stand-in peers on loopback. `-count N -parallel %s` against the reference\n' "$parallel"
  printf '(`bench/many_accounts_reference.py`, a thread pool of %s doing register, poll, confirm, then one\n' "$parallel"
  printf 'bulk grant with pymongo; the tenant'"'"'s roles exist already, as they do for it). Medians of %s\n' "$pairs"
  printf 'alternating pairs per row; each run registers fresh addresses. Mailbox requests are the searches the\n'
  printf 'peers counted, those before registering included (brimwell reads the newest page of the domain'"'"'s mail\n'
  printf 'there, which grows over the benchmark); requests per round counts the rounds'"'"' own (brimwell'"'"'s count).\n\n'
  printf '| mail | N | brimwell wall ms | reference wall ms | ratio | brimwell peak RSS MiB | reference peak RSS MiB | brimwell mailbox requests (reference) | poll rounds | requests / round |\n'
  printf '|---|---|---|---|---|---|---|---|---|---|\n'
  for c in $cases; do
    delay=${c%%:*} n=${c#*:}
    b=$work/brimwell.$n.$delay r=$work/reference.$n.$delay
    awk -v d="$delay" -v n="$n" -v bw="$(median "$b" 1)" -v rw="$(median "$r" 1)" -v br="$(median "$b" 2)" \
      -v rr="$(median "$r" 2)" -v s="$(median "$b" 3)" -v rs="$(median "$r" 3)" -v p="$(median "$b" 4)" \
      -v q="$(median "$b" 5)" 'BEGIN {
        mail = (d == 0) ? "at once" : ("after " d " ms")
        per = (p > 0) ? sprintf("%.2f", q / p) : "–"
        printf("| %s | %d | %.0f | %.0f | %.2f× | %.1f | %.1f | %d (%d) | %d | %s |\n", mail, n, bw, rw, bw / rw,
          br / 1024, rr / 1024, s, rs, p, per) }'
  done
  printf '\nWall time per account at once: '
  for c in $cases; do
    delay=${c%%:*} n=${c#*:}
    [[ $delay -eq 0 ]] && awk -v n="$n" -v w="$(median "$work/brimwell.$n.$delay" 1)" 'BEGIN { printf "N=%d %.2f ms; ", n, w / n }'
  done
  printf '\n'
} >"$work/report"

cat "$work/report"
bench_replace_section "Many accounts" "$work/report" "$results"
say "written to $results"
