#!/usr/bin/env bash
# Runs with an accounts file (-accounts), against the stand-in peers (a
# service that holds each address once) and the real store, on loopback:
#
# 1. Reuse: a run that reuses 1000 accounts from its file (no request to the
#    service or the mailbox; the store phase grants all 1000) side by side
#    with a full run of one new account on the seeded tenant, alternating.
#    Reported: medians of wall time and peak RSS of both, their ratio, and
#    the service's and the mailbox's requests during the reuse runs.
# 2. Resume: a run of 60 accounts killed (SIGKILL) once its file holds 20
#    confirmations, with each confirm answered 100 ms late, then the same
#    command again. Reported: what the file held at the kill and the
#    requests of the resumed run.
#
# The section "## Kept accounts" of bench/RESULTS.md (or $BENCH_RESULTS) is
# replaced by the report.
#
#   bench/kept_accounts.sh [PAIRS]   # PAIRS of alternating runs, default 9
#
# BENCH_BUILD_DIR picks an existing release build instead of building build/.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source "$BRIMWELL_ROOT/scripts/mongo-server.sh"
source "$BRIMWELL_ROOT/bench/lib.sh"

pairs=${1:-9}
[[ $pairs =~ ^[1-9][0-9]*$ ]] || die "PAIRS must be a positive number"
results=${BENCH_RESULTS:-$BRIMWELL_ROOT/bench/RESULTS.md}
pool=1000

bench_binaries

need=()
[[ -x /usr/bin/time ]] || need+=(time)
command -v curl >/dev/null || need+=(curl)
command -v jq >/dev/null || need+=(jq)
bench_install bench/kept_accounts.sh ${need[@]+"${need[@]}"}

bench_start kept
db=brimwell_kept_$$
tenant=bench-kept

start_peers --tenant-slug "$tenant" --uid-prefix bk --mongo-uri "$uri" --mongo-db "$db" \
  --faults '{"register":{"once_per_address":true}}'
# register confirm search info, as the peers counted them so far
requests() { curl -fsS "$api/_stats" | jq -r '"\(.register) \(.confirm) \(.search) \(.info)"'; }

common=(-base "$api" -mailhog "$mail" -tenant "$tenant" -password Pw-123 -mongo-host "$mongo_host"
        -mongo-port "$mongo_port" -mongo-db "$db" -timeout 10m)
say "seeding the tenant's roles with one account, and a pool of $pool in $work/pool.jsonl"
"$bin/brimwell" "${common[@]}" -email bench-seed@example.test >/dev/null 2>"$work/err" ||
  die "seeding run failed: $(tail -n 1 "$work/err")"
"$bin/brimwell" "${common[@]}" -email 'pool+{n}@example.test' -count "$pool" -accounts "$work/pool.jsonl" \
  -output json -output-file "$work/pool.json" >/dev/null 2>"$work/err" ||
  die "the pool's run failed: $(tail -n 1 "$work/err")"

# timed KIND CMD...: runs CMD under /usr/bin/time; appends "wall_ms rss_kib
# service_and_mailbox_requests" to $work/KIND.
timed() {
  local kind=$1 before after start end rss
  shift
  before=$(requests)
  start=$(now_ns)
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>"$work/err" || die "$kind failed: $(tail -n 2 "$work/err")"
  end=$(now_ns)
  after=$(requests)
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
  awk -v s="$start" -v e="$end" -v r="$rss" -v b="$before" -v a="$after" 'BEGIN {
      split(b, x, " "); split(a, y, " "); n = 0; for (i = 1; i <= 4; i++) n += y[i] - x[i]
      printf "%.1f %d %d\n", (e - s) / 1e6, r, n }' >>"$work/$kind"
}

say "reuse of $pool accounts against one new account: $pairs pairs"
: >"$work/reuse"
: >"$work/one"
for i in $(seq 1 "$pairs"); do
  timed reuse "$bin/brimwell" "${common[@]}" -email 'pool+{n}@example.test' -count "$pool" \
    -accounts "$work/pool.jsonl" -output json -output-file "$work/reused.json"
  [[ $(jq length "$work/reused.json") -eq $pool ]] || die "the reuse run did not hand over $pool accounts"
  timed one "$bin/brimwell" "${common[@]}" -email "one$i@example.test" -output-file "$work/one.env"
done

say "a run of 60 killed at 20 confirmations, then the same command"
curl -fsS -X POST "$api/_faults" -d '{"confirm":{"delay_ms":100}}' >/dev/null
resume=("$bin/brimwell" "${common[@]}" -email 'resume+{n}@example.test' -count 60 -parallel 8
        -accounts "$work/resume.jsonl" -output json -output-file "$work/resumed.json")
curl -fsS "$api/_confirmed" | jq -r '.[]' | sort >"$work/confirmed.before"
"${resume[@]}" >/dev/null 2>"$work/killed.err" &
victim=$!
for _ in $(seq 1 60000); do
  [[ $(grep -c '"confirmed"' "$work/resume.jsonl" 2>/dev/null) -ge 20 ]] && break
  sleep 0.001
done
kill -9 "$victim"
wait "$victim" 2>/dev/null || true
at_kill_registered=$(grep -c '"registered"' "$work/resume.jsonl")
at_kill_confirmed=$(grep -c '"confirmed"' "$work/resume.jsonl")
# The confirms the kill cut off are answered by the service all the same.
for _ in $(seq 1 3000); do
  [[ $(curl -fsS "$api/_stats" | jq '.confirm == .confirmed') == true ]] && break
  sleep 0.01
done
before=$(requests)
start=$(now_ns)
"${resume[@]}" >/dev/null 2>"$work/resumed.err" || die "the resumed run failed: $(tail -n 2 "$work/resumed.err")"
end=$(now_ns)
after=$(requests)
[[ $(jq length "$work/resumed.json") -eq 60 ]] || die "the resumed run did not hand over 60 accounts"
summary=$(sed -n 's/.*\] \(60 accounts: .*\)/\1/p' "$work/resumed.err")
# The accounts the service confirmed for the two runs: every one of them in the result.
curl -fsS "$api/_confirmed" | jq -r '.[]' | sort | comm -13 "$work/confirmed.before" - >"$work/confirmed.resume"
jq -r '.[].ADMIN_UID' "$work/resumed.json" | sort >"$work/in_result"
[[ -z $(comm -23 "$work/confirmed.resume" "$work/in_result") ]] && lost=none || lost=some
read -r rb cb sb ib <<<"$before"
read -r ra ca sa ia <<<"$after"

most() { awk -v k="$2" 'NR == 1 || $k > m { m = $k } END { print m }' "$1"; }

{
  printf '## Kept accounts\n\n'
  printf 'Measured by `bench/kept_accounts.sh %s` on %s: %s cores; store: the test server of\n' "$pairs" \
    "$(date -u +%Y-%m-%d)" "$(nproc)"
  printf '`scripts/mongo-server.sh`; stand-in peers on loopback, holding each address once.\n\n'
  printf 'Reuse: a full run that reuses %d confirmed accounts from its `-accounts` file (the store phase\n' "$pool"
  printf 'reads their grants with one query and finds them held) against a full run of one new account on the\n'
  printf 'seeded tenant (register, mail, confirm, grant), alternating, %s pairs; medians.\n\n' "$pairs"
  printf '| run | wall ms | peak RSS MiB | requests to the service and the mailbox (most in one run) |\n'
  printf '|---|---|---|---|\n'
  awk -v w="$(median "$work/reuse" 1)" -v r="$(median "$work/reuse" 2)" -v q="$(most "$work/reuse" 3)" -v n="$pool" \
    'BEGIN { printf "| reuse of %d accounts | %.1f | %.1f | %d |\n", n, w, r / 1024, q }'
  awk -v w="$(median "$work/one" 1)" -v r="$(median "$work/one" 2)" -v q="$(most "$work/one" 3)" \
    'BEGIN { printf "| one new account | %.1f | %.1f | %d |\n", w, r / 1024, q }'
  awk -v a="$(median "$work/reuse" 1)" -v b="$(median "$work/one" 1)" \
    'BEGIN { printf "\nReuse of %s accounts / one new account: %.2f× (target at most 1.2×: %s).\n", '"$pool"', a / b,
      (a / b <= 1.2) ? "met" : "not met" }'
  printf '\nResume: `-count 60 -parallel 8`, each confirm answered 100 ms late, killed with SIGKILL once the file\n'
  printf 'held 20 confirmations; then the same command.\n\n'
  printf '| at the kill: registered | confirmed | resumed run: registrations | confirms | mailbox searches | info | wall ms | every account the service confirmed in the result |\n'
  printf '|---|---|---|---|---|---|---|---|\n'
  printf '| %d | %d | %d | %d | %d | %d | %.0f | %s |\n' "$at_kill_registered" "$at_kill_confirmed" "$((ra - rb))" \
    "$((ca - cb))" "$((sa - sb))" "$((ia - ib))" "$(awk -v s="$start" -v e="$end" 'BEGIN { print (e - s) / 1e6 }')" \
    "$([[ $lost == none ]] && echo yes || echo no)"
  printf '\nThe resumed run: %s. It registers only the %d accounts the file did not hold; the %d registered\n' \
    "$summary" "$((60 - at_kill_registered))" "$((at_kill_registered - at_kill_confirmed))"
  printf 'and unconfirmed are confirmed with their mail (or, when the killed run had sent the confirm, found\n'
  printf 'confirmed: the service knows the challenge no more), with one confirm request each at most.\n'
} >"$work/report"

cat "$work/report"
bench_replace_section "Kept accounts" "$work/report" "$results"
say "written to $results"
