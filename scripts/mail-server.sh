#!/usr/bin/env bash
# Mailpit, the mail catcher, for tests.
#
#   scripts/mail-server.sh start         # prints the export lines below
#   scripts/mail-server.sh stop          # stops what start started (safe to repeat)
#   scripts/mail-server.sh start login   # a second Mailpit that requires HTTP basic auth
#   scripts/mail-server.sh stop login
#
# start prints
#   export BRIMWELL_TEST_MAILPIT_URL=http://127.0.0.1:PORT
#   export BRIMWELL_TEST_MAILPIT_SMTP=127.0.0.1:PORT2
# and start login
#   export BRIMWELL_TEST_MAILPIT_LOGIN_URL=http://127.0.0.1:PORT
#   export BRIMWELL_TEST_MAILPIT_LOGIN_SMTP=127.0.0.1:PORT2
#   export BRIMWELL_TEST_MAILPIT_USER=USER
#   export BRIMWELL_TEST_MAILPIT_PASSWORD=PASSWORD   (random, made at start)
# so that `eval "$(scripts/mail-server.sh start)"` sets them. The login's
# auth file ("user:BCRYPT") is made with brimwell-bcrypt from a build
# folder (or $BRIMWELL_BCRYPT) into the server's temporary directory.
#
# Mailpit v1.27.11 is installed through the Go module proxy into
# ${XDG_CACHE_HOME:-~/.cache}/brimwell/bin when missing, and reused.
#
# Environment: BRIMWELL_STATE_DIR, where the state files go (default:
# <repo>/.cache/state).
set -euo pipefail

_mail_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$_mail_repo/scripts/loopback-port.sh"
_mail_version=v1.27.11
_mail_module=github.com/axllent/mailpit

_mail_say() { printf 'mail-server: %s\n' "$*" >&2; }
_mail_die() { _mail_say "error: $*"; return 1; }

_mail_state_file() {
  printf '%s/mail-server%s.env' "${BRIMWELL_STATE_DIR:-$_mail_repo/.cache/state}" "${1:+-$1}"
}

_mail_free_port() { loopback_free_port || _mail_die "no free loopback port found"; }

_mail_binary() {
  local dir=${XDG_CACHE_HOME:-$HOME/.cache}/brimwell/bin
  local bin=$dir/mailpit
  # (Not "mailpit version": it asks the internet for the latest release.)
  if [[ -x $bin ]] && "$bin" --help >/dev/null 2>&1; then
    printf '%s' "$bin"
    return 0
  fi
  command -v go >/dev/null || _mail_die "go is not on PATH; cannot install Mailpit" || return 1
  mkdir -p "$dir"
  _mail_say "installing Mailpit $_mail_version (a minute or two on a new machine)"
  GOBIN="$dir" go install "$_mail_module@$_mail_version" >&2 || _mail_die "go install of Mailpit failed" || return 1
  printf '%s' "$bin"
}

_mail_bcrypt() {
  local candidate
  for candidate in "${BRIMWELL_BCRYPT:-}" "$_mail_repo/build/brimwell-bcrypt" "$_mail_repo/build-asan/brimwell-bcrypt" \
    "$_mail_repo/build-debug/brimwell-bcrypt" "$_mail_repo/build-fuzz/brimwell-bcrypt"; do
    [[ -n $candidate && -x $candidate ]] && { printf '%s' "$candidate"; return 0; }
  done
  _mail_die "brimwell-bcrypt is not built (build first, or set BRIMWELL_BCRYPT)"
}

_mail_exports() {
  local variant=$1 MAIL_PID= MAIL_TMP= MAIL_HTTP= MAIL_SMTP= MAIL_USER= MAIL_PASSWORD=
  source "$(_mail_state_file "$variant")"
  if [[ -z $variant ]]; then
    printf 'export BRIMWELL_TEST_MAILPIT_URL=%q\nexport BRIMWELL_TEST_MAILPIT_SMTP=%q\n' \
      "http://127.0.0.1:$MAIL_HTTP" "127.0.0.1:$MAIL_SMTP"
  else
    printf 'export BRIMWELL_TEST_MAILPIT_LOGIN_URL=%q\nexport BRIMWELL_TEST_MAILPIT_LOGIN_SMTP=%q\n' \
      "http://127.0.0.1:$MAIL_HTTP" "127.0.0.1:$MAIL_SMTP"
    printf 'export BRIMWELL_TEST_MAILPIT_USER=%q\nexport BRIMWELL_TEST_MAILPIT_PASSWORD=%q\n' "$MAIL_USER" "$MAIL_PASSWORD"
  fi
}

_mail_running() {
  local state
  state=$(_mail_state_file "$1")
  [[ -f $state ]] || return 1
  local MAIL_PID= MAIL_TMP= MAIL_HTTP= MAIL_SMTP= MAIL_USER= MAIL_PASSWORD=
  source "$state"
  kill -0 "$MAIL_PID" 2>/dev/null && loopback_port_in_use "$MAIL_HTTP" && loopback_port_in_use "$MAIL_SMTP"
}

mail_server_start() {
  local variant=${1:-}
  if _mail_running "$variant"; then
    _mail_exports "$variant"
    return 0
  fi
  mail_server_stop "$variant"
  local bin tmp http smtp pid user= password= auth=()
  bin=$(_mail_binary) || return 1
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-mailpit.XXXXXX")
  if [[ -n $variant ]]; then
    local bcrypt
    bcrypt=$(_mail_bcrypt) || { rm -rf "$tmp"; return 1; }
    user=brimwell-test
    password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
    printf '%s\n' "$password" | "$bcrypt" "$user" >"$tmp/auth" || { rm -rf "$tmp"; _mail_die "brimwell-bcrypt failed"; return 1; }
    auth=(--ui-auth-file "$tmp/auth")
  fi
  local state
  state=$(_mail_state_file "$variant")
  mkdir -p "$(dirname "$state")"
  for _ in 1 2 3; do
    http=$(_mail_free_port) && smtp=$(_mail_free_port) || { rm -rf "$tmp"; return 1; }
    [[ $http == "$smtp" ]] && continue
    setsid "$bin" -l "127.0.0.1:$http" -s "127.0.0.1:$smtp" --disable-version-check -d "$tmp/mail.db" "${auth[@]}" \
      </dev/null >"$tmp/server.log" 2>&1 &
    pid=$!
    printf 'MAIL_PID=%q\nMAIL_TMP=%q\nMAIL_HTTP=%q\nMAIL_SMTP=%q\nMAIL_USER=%q\nMAIL_PASSWORD=%q\n' \
      "$pid" "$tmp" "$http" "$smtp" "$user" "$password" >"$state"
    for _ in $(seq 1 300); do
      _mail_running "$variant" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if _mail_running "$variant"; then
      _mail_say "Mailpit${variant:+ with a login} (pid $pid) answers at 127.0.0.1:$http, SMTP at 127.0.0.1:$smtp"
      _mail_exports "$variant"
      return 0
    fi
    _mail_say "Mailpit did not come up on ports $http and $smtp:"
    tail -n 20 "$tmp/server.log" >&2 || true
    kill "$pid" 2>/dev/null || true
  done
  rm -f "$state"
  rm -rf "$tmp"
  _mail_die "could not start Mailpit"
}

mail_server_stop() {
  local variant=${1:-} state
  state=$(_mail_state_file "$variant")
  [[ -f $state ]] || return 0
  local MAIL_PID= MAIL_TMP= MAIL_HTTP= MAIL_SMTP= MAIL_USER= MAIL_PASSWORD=
  source "$state"
  server_end "$MAIL_PID"
  [[ -n $MAIL_TMP && -d $MAIL_TMP ]] && rm -rf "$MAIL_TMP"
  rm -f "$state"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  case ${1:-} in
    start) mail_server_start "${2:-}" ;;
    stop) mail_server_stop "${2:-}" ;;
    *) printf 'usage: %s start|stop [login]\n' "$0" >&2; exit 2 ;;
  esac
fi
