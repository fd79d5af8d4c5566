#!/usr/bin/env bash
# The main job against a local stack, from a fresh machine: installs what is
# missing, builds, starts a MongoDB-compatible server and the stand-in peers
# (registration API and mailbox), runs one full brimwell seeding, prints its
# export lines and a summary of what it wrote, and stops the stack.
#
# The database lives in .cache/local-stack/, so a second run is a re-run over
# seeded data. Extra arguments go to brimwell (e.g. -dry-run).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$BRIMWELL_ROOT/scripts/mongo-server.sh"

"$BRIMWELL_ROOT/scripts/build.sh" release
bin=$BRIMWELL_ROOT/build

stack=$BRIMWELL_ROOT/.cache/local-stack
mkdir -p "$stack"
export BRIMWELL_STATE_DIR=$stack/state
export BRIMWELL_MONGO_DATA_DIR=$stack/db
db=${K6_MONGO_DB:-varden_k6}
peers_pid=
cleanup() {
  [[ -n $peers_pid ]] && kill "$peers_pid" 2>/dev/null && wait "$peers_pid" 2>/dev/null
  "$BRIMWELL_ROOT/scripts/mongo-server.sh" stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

eval "$("$BRIMWELL_ROOT/scripts/mongo-server.sh" start)"
uri=$BRIMWELL_TEST_MONGO_URI
read -r mongo_host mongo_port <<<"$(mongo_uri_host_port "$uri")"
say "MongoDB-compatible server at $mongo_host:$mongo_port, database $db"

# The peers print "ready api=URL mail=URL" once both listen.
coproc PEERS { exec "$bin/brimwell-peers" --api-port 0 --mail-port 0 --mongo-uri "$uri" --mongo-db "$db" 2>"$stack/peers.log"; }
peers_pid=$PEERS_PID
read -r -t 20 ready <&"${PEERS[0]}" || die "the stand-in peers did not start; see $stack/peers.log"
api=$(sed -n 's/.*api=\([^ ]*\).*/\1/p' <<<"$ready")
mail=$(sed -n 's/.*mail=\([^ ]*\).*/\1/p' <<<"$ready")
say "stand-in registration API at $api, mailbox at $mail"

out=$stack/brimwell.out
say "running brimwell"
status=0
BASE_URL=$api MAILHOG_URL=$mail K6_MONGO_HOST=$mongo_host K6_MONGO_PORT=$mongo_port K6_MONGO_DB=$db \
  "$bin/brimwell" "$@" >"$out" || status=$?
if [[ $status -ne 0 ]]; then
  say "brimwell failed with status $status"
  exit "$status"
fi

printf '\n'
grep '^export ' "$out" || true
printf '\n'
uid=$(sed -n "s/^export ADMIN_UID=//p" "$out" | tr -d "'")
tenant=$(sed -n "s/^export ADMIN_TENANT_ID=//p" "$out" | tr -d "'")
if [[ -n $tenant ]]; then
  "$bin/brimwell-store-summary" "$uri" "$db" "$tenant" "$uid"
  printf '  (%d store log lines on standard output; full output in %s)\n' "$(grep -c '^{' "$out" || true)" "$out"
fi
