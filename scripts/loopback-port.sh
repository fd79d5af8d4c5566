# Loopback ports for the test servers; sourced by mongo-server.sh and
# mail-server.sh.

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
