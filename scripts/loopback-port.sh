# Loopback ports for the test servers, and waiting for a server to come up or
# to end; sourced by mongo-server.sh, mail-server.sh and k8s-server.sh.

# True when something listens on 127.0.0.1:PORT.
loopback_port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Prints a free port below Linux's usual range for outgoing connections'
# local ports (32768 and up), so that no client of a busy machine holds it by
# chance; fails after 50 tries.
loopback_free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 12000))
    loopback_port_in_use "$port" || { printf '%s' "$port"; return 0; }
  done
  return 1
}

# server_await PID LOG SECONDS FAILURE CHECK...: true once the command CHECK
# succeeds, tried every 0.1 s for up to SECONDS while PID runs. Otherwise it
# says FAILURE on standard error with the end of LOG.
server_await() {
  local pid=$1 log=$2 seconds=$3 failure=$4
  shift 4
  for _ in $(seq 1 $((seconds * 10))); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s:\n' "$failure" >&2
  tail -n 20 "$log" >&2 || true
  return 1
}

# server_end PID: SIGTERM, then SIGKILL when it still runs 5 s later; nothing
# for an empty PID or one that has ended.
server_end() {
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}
