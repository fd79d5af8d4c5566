#!/usr/bin/env bash
# A MongoDB-compatible server for tests and local runs.
#
#   scripts/mongo-server.sh start   # prints: export BRIMWELL_TEST_MONGO_URI=mongodb://127.0.0.1:PORT
#   scripts/mongo-server.sh stop    # stops what start started (safe to repeat)
#   scripts/mongo-server.sh uri     # the URI of the running server
#
#   scripts/mongo-server.sh start secure   # a second server that requires logins
#   scripts/mongo-server.sh stop secure
#
# The secure variant is one FerretDB process with a plain and a TLS listener,
# both requiring a SCRAM login as a user made at start with a random
# password; its CA and server certificate (for 127.0.0.1) are made with
# openssl into its temporary directory and removed by stop. start secure
# prints:
#   export BRIMWELL_TEST_MONGO_LOGIN_URI=mongodb://USER:PASSWORD@127.0.0.1:PORT/?authSource=admin
#   export BRIMWELL_TEST_MONGO_TLS_URI=mongodb://USER:PASSWORD@127.0.0.1:PORT2/?authSource=admin&tls=true&tlsCAFile=CA
# When both variables are set already, they are used and nothing is started.
#
# start uses, in this order: BRIMWELL_TEST_MONGO_URI when it is set (nothing is
# started); mongod from PATH; FerretDB 1.24.2 with its SQLite backend, built
# into ${XDG_CACHE_HOME:-~/.cache}/brimwell/bin when missing. It returns once
# the server answers a ping. Only the export line goes to standard output, so
#   eval "$(scripts/mongo-server.sh start)"
# sets the variable in the calling shell. Sourcing this file instead defines
# mongo_server_start, mongo_server_stop, mongo_server_uri and
# mongo_uri_host_port.
#
# Environment:
#   BRIMWELL_STATE_DIR        where the state file goes (default: <repo>/.cache/state)
#   BRIMWELL_MONGO_DATA_DIR   keep the data there across runs (default: a
#                             temporary directory, removed by stop)
set -euo pipefail

_mongo_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$_mongo_repo/scripts/loopback-port.sh"
source "$_mongo_repo/scripts/test-certificates.sh"
_mongo_ferretdb_version=v1.24.2
_mongo_ferretdb_module=github.com/FerretDB/FerretDB

_mongo_say() { printf 'mongo-server: %s\n' "$*" >&2; }
_mongo_die() { _mongo_say "error: $*"; return 1; }

# The state file of the plain server, or of the variant named by $1.
_mongo_state_file() {
  printf '%s/mongo-server%s.env' "${BRIMWELL_STATE_DIR:-$_mongo_repo/.cache/state}" "${1:+-$1}"
}

# One OP_MSG {ping: 1, $db: "admin"}; a server that answers {ok: 1.0} is up.
_mongo_ping_message='\x33\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\xdd\x07\x00\x00'\
'\x00\x00\x00\x00\x00'\
'\x1e\x00\x00\x00\x10ping\x00\x01\x00\x00\x00\x02$db\x00\x06\x00\x00\x00admin\x00\x00'
_mongo_ok_bytes=016f6b00000000000000f03f

# _mongo_ping HOST PORT: true when the server answers the ping within 2 s.
_mongo_ping() {
  local host=$1 port=$2 fd header length reply
  { exec {fd}<>"/dev/tcp/$host/$port"; } 2>/dev/null || return 1
  printf "$_mongo_ping_message" >&"$fd"
  header=$(timeout 2 dd bs=1 count=4 status=none <&"$fd" | od -An -tu4 | tr -d ' \n') || header=
  if [[ -z $header || $header -lt 16 || $header -gt 65536 ]]; then
    exec {fd}>&-
    return 1
  fi
  length=$header
  reply=$(timeout 2 dd bs=1 count=$((length - 4)) status=none <&"$fd" | od -An -tx1 | tr -d ' \n') || reply=
  exec {fd}>&-
  [[ $reply == *"$_mongo_ok_bytes"* ]]
}

# mongo_uri_host_port URI: "HOST PORT" of the first host of a mongodb:// URI.
mongo_uri_host_port() {
  local rest=${1#*://}
  rest=${rest##*@}
  rest=${rest%%[/?]*}
  rest=${rest%%,*}
  if [[ $rest == \[* ]]; then
    local host=${rest%%]*}
    host=${host#[}
    local port=${rest##*]:}
    [[ $port == "$rest" ]] && port=27017
    printf '%s %s' "$host" "$port"
  elif [[ $rest == *:* ]]; then
    printf '%s %s' "${rest%%:*}" "${rest##*:}"
  else
    printf '%s 27017' "$rest"
  fi
}

_mongo_free_port() { loopback_free_port || _mongo_die "no free loopback port found"; }

# The FerretDB binary, installed when missing or broken. A plain `go install`
# of the release embeds no version file, and such a binary stops at start-up;
# it is then rebuilt from the same module source with the version file added.
_mongo_ferretdb_binary() {
  local dir=${XDG_CACHE_HOME:-$HOME/.cache}/brimwell/bin
  local bin=$dir/ferretdb
  if [[ -x $bin ]] && "$bin" --version >/dev/null 2>&1; then
    printf '%s' "$bin"
    return 0
  fi
  command -v go >/dev/null || _mongo_die "neither mongod nor go is on PATH; cannot provide a test server" || return 1
  mkdir -p "$dir"
  if [[ ! -x $bin ]]; then
    _mongo_say "installing FerretDB $_mongo_ferretdb_version (a few minutes on a new machine)"
    GOBIN="$dir" go install "$_mongo_ferretdb_module/cmd/ferretdb@$_mongo_ferretdb_version" >&2 ||
      _mongo_die "go install of FerretDB failed" || return 1
  fi
  if ! "$bin" --version >/dev/null 2>&1; then
    _mongo_say "rebuilding FerretDB $_mongo_ferretdb_version with its version file"
    local src work
    src=$(go mod download -json "$_mongo_ferretdb_module@$_mongo_ferretdb_version" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
    [[ -d $src ]] || _mongo_die "FerretDB module source not found" || return 1
    work=$(mktemp -d)
    cp -r "$src/." "$work/"
    chmod -R u+w "$work"
    printf '%s\n' "$_mongo_ferretdb_version" >"$work/build/version/version.txt"
    (cd "$work" && go build -o "$bin.new" ./cmd/ferretdb) >&2 || { rm -rf "$work"; _mongo_die "building FerretDB failed"; return 1; }
    rm -rf "$work"
    mv -f "$bin.new" "$bin"
    "$bin" --version >/dev/null 2>&1 || _mongo_die "FerretDB at $bin does not start" || return 1
  fi
  printf '%s' "$bin"
}

# _mongo_launch KIND PORT DATA LOG: starts the server in the background, prints its pid.
_mongo_launch() {
  local kind=$1 port=$2 data=$3 log=$4
  case $kind in
    mongod)
      setsid mongod --dbpath "$data" --bind_ip 127.0.0.1 --port "$port" --quiet --logpath "$log" \
        </dev/null >/dev/null 2>&1 &
      ;;
    ferretdb)
      local bin
      bin=$(_mongo_ferretdb_binary) || return 1
      setsid "$bin" --handler=sqlite --sqlite-url="file:$data/" --listen-addr="127.0.0.1:$port" \
        --debug-addr=- --state-dir=- --telemetry=disable --log-level=warn </dev/null >"$log" 2>&1 &
      ;;
  esac
  printf '%s' "$!"
}

_mongo_write_state() {
  local file
  file=$(_mongo_state_file)
  mkdir -p "$(dirname "$file")"
  printf 'MONGO_PID=%q\nMONGO_TMP=%q\nMONGO_URI=%q\n' "$1" "$2" "$3" >"$file.new"
  mv -f "$file.new" "$file"
}

_mongo_read_state() {
  MONGO_PID= MONGO_TMP= MONGO_URI=
  local file
  file=$(_mongo_state_file)
  [[ -f $file ]] || return 1
  # shellcheck disable=SC1090
  source "$file"
}

_mongo_running() { [[ -n ${1:-} ]] && kill -0 "$1" 2>/dev/null; }

# _mongo_await PID LOG FAILURE CHECK...: true once the command CHECK
# succeeds within 30 s (see server_await); otherwise it says FAILURE, shows
# the end of LOG and kills PID.
_mongo_await() {
  local pid=$1 log=$2 failure=$3
  shift 3
  server_await "$pid" "$log" 30 "mongo-server: $failure" "$@" && return 0
  kill "$pid" 2>/dev/null || true
  return 1
}

mongo_server_start() {
  local host port
  if [[ -n ${BRIMWELL_TEST_MONGO_URI:-} ]]; then
    read -r host port <<<"$(mongo_uri_host_port "$BRIMWELL_TEST_MONGO_URI")"
    _mongo_ping "$host" "$port" || _mongo_die "BRIMWELL_TEST_MONGO_URI=$BRIMWELL_TEST_MONGO_URI does not answer" || return 1
    printf 'export BRIMWELL_TEST_MONGO_URI=%q\n' "$BRIMWELL_TEST_MONGO_URI"
    return 0
  fi
  if _mongo_read_state && _mongo_running "$MONGO_PID"; then
    read -r host port <<<"$(mongo_uri_host_port "$MONGO_URI")"
    if _mongo_ping "$host" "$port"; then
      export BRIMWELL_TEST_MONGO_URI=$MONGO_URI
      printf 'export BRIMWELL_TEST_MONGO_URI=%q\n' "$MONGO_URI"
      return 0
    fi
  fi
  mongo_server_stop

  local kind=ferretdb
  command -v mongod >/dev/null && kind=mongod
  local tmp data pid uri
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-mongo.XXXXXX")
  data=${BRIMWELL_MONGO_DATA_DIR:-$tmp/data}
  mkdir -p "$data"
  for _ in 1 2 3; do
    port=$(_mongo_free_port) || return 1
    pid=$(_mongo_launch "$kind" "$port" "$data" "$tmp/server.log") || { rm -rf "$tmp"; return 1; }
    uri=mongodb://127.0.0.1:$port
    _mongo_write_state "$pid" "$tmp" "$uri"
    if _mongo_await "$pid" "$tmp/server.log" "$kind did not come up on port $port" _mongo_ping 127.0.0.1 "$port"; then
      _mongo_say "$kind (pid $pid) answers at $uri"
      export BRIMWELL_TEST_MONGO_URI=$uri
      printf 'export BRIMWELL_TEST_MONGO_URI=%q\n' "$uri"
      return 0
    fi
  done
  rm -f "$(_mongo_state_file)"
  rm -rf "$tmp"
  _mongo_die "could not start $kind"
}

# _mongo_secure_ready PLAIN TLS: the set-up user exists once the TLS listener
# is up as well.
_mongo_secure_ready() { _mongo_ping 127.0.0.1 "$1" && (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; }

_mongo_print_secure() {
  printf 'export BRIMWELL_TEST_MONGO_LOGIN_URI=%q\nexport BRIMWELL_TEST_MONGO_TLS_URI=%q\n' "$1" "$2"
}

# The secure variant (see the head of this file). Always FerretDB, also when
# mongod is on PATH: a mongod would need its users made through a client.
mongo_server_start_secure() {
  if [[ -n ${BRIMWELL_TEST_MONGO_LOGIN_URI:-} && -n ${BRIMWELL_TEST_MONGO_TLS_URI:-} ]]; then
    _mongo_print_secure "$BRIMWELL_TEST_MONGO_LOGIN_URI" "$BRIMWELL_TEST_MONGO_TLS_URI"
    return 0
  fi
  local state
  state=$(_mongo_state_file secure)
  if [[ -f $state ]]; then
    local MONGO_PID= MONGO_TMP= MONGO_URI= MONGO_TLS_URI= host port
    # shellcheck disable=SC1090
    source "$state"
    read -r host port <<<"$(mongo_uri_host_port "$MONGO_URI")"
    if _mongo_running "$MONGO_PID" && _mongo_ping "$host" "$port"; then
      _mongo_print_secure "$MONGO_URI" "$MONGO_TLS_URI"
      return 0
    fi
  fi
  mongo_server_stop secure

  local bin tmp user=brimwell-test password pid plain tls login_uri tls_uri
  bin=$(_mongo_ferretdb_binary) || return 1
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-mongo-secure.XXXXXX")
  mkdir -p "$tmp/data"
  test_certificates mongo-server "$tmp" "brimwell test CA" IP:127.0.0.1 || { rm -rf "$tmp"; return 1; }
  password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
  for _ in 1 2 3; do
    plain=$(_mongo_free_port) && tls=$(_mongo_free_port) || { rm -rf "$tmp"; return 1; }
    [[ $plain == "$tls" ]] && continue
    setsid "$bin" --handler=sqlite --sqlite-url="file:$tmp/data/" --listen-addr="127.0.0.1:$plain" \
      --listen-tls="127.0.0.1:$tls" --listen-tls-cert-file="$tmp/server.pem" --listen-tls-key-file="$tmp/server.key" \
      --test-enable-new-auth --setup-username="$user" --setup-password="$password" --setup-database=admin \
      --debug-addr=- --state-dir=- --telemetry=disable --log-level=warn </dev/null >"$tmp/server.log" 2>&1 &
    pid=$!
    login_uri="mongodb://$user:$password@127.0.0.1:$plain/?authSource=admin"
    tls_uri="mongodb://$user:$password@127.0.0.1:$tls/?authSource=admin&tls=true&tlsCAFile=$tmp/ca.pem"
    mkdir -p "$(dirname "$state")"
    printf 'MONGO_PID=%q\nMONGO_TMP=%q\nMONGO_URI=%q\nMONGO_TLS_URI=%q\n' "$pid" "$tmp" "$login_uri" "$tls_uri" >"$state"
    if _mongo_await "$pid" "$tmp/server.log" "ferretdb with logins did not come up on ports $plain and $tls" \
      _mongo_secure_ready "$plain" "$tls"; then
      _mongo_say "ferretdb with logins (pid $pid) answers at 127.0.0.1:$plain, TLS at 127.0.0.1:$tls"
      export BRIMWELL_TEST_MONGO_LOGIN_URI=$login_uri BRIMWELL_TEST_MONGO_TLS_URI=$tls_uri
      _mongo_print_secure "$login_uri" "$tls_uri"
      return 0
    fi
  done
  rm -f "$state"
  rm -rf "$tmp"
  _mongo_die "could not start ferretdb with logins"
}

# mongo_server_stop [secure]: stops the plain server, or the variant.
mongo_server_stop() {
  local variant=${1:-}
  local MONGO_PID= MONGO_TMP= MONGO_URI= MONGO_TLS_URI=
  local state
  state=$(_mongo_state_file "$variant")
  [[ -f $state ]] || return 0
  # shellcheck disable=SC1090
  source "$state"
  server_end "$MONGO_PID"
  [[ -n $MONGO_TMP && -d $MONGO_TMP ]] && rm -rf "$MONGO_TMP"
  rm -f "$state"
}

mongo_server_uri() {
  if [[ -n ${BRIMWELL_TEST_MONGO_URI:-} ]]; then
    printf '%s\n' "$BRIMWELL_TEST_MONGO_URI"
  elif _mongo_read_state && _mongo_running "$MONGO_PID"; then
    printf '%s\n' "$MONGO_URI"
  else
    _mongo_die "no server running; run: $0 start"
  fi
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  case ${1:-} in
    start)
      case ${2:-} in
        "") mongo_server_start ;;
        secure) mongo_server_start_secure ;;
        *) printf 'usage: %s start|stop [secure]\n' "$0" >&2; exit 2 ;;
      esac
      ;;
    stop) mongo_server_stop "${2:-}" ;;
    uri) mongo_server_uri ;;
    *) printf 'usage: %s start|stop [secure] | uri\n' "$0" >&2; exit 2 ;;
  esac
fi
