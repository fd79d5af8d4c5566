# Certificates for the TLS test servers; sourced by mongo-server.sh and
# k8s-server.sh.

# test_certificates WHO DIR CA_NAME SAN: a test CA named CA_NAME (DIR/ca.pem,
# DIR/ca.key) and a serving certificate for 127.0.0.1 signed by it
# (DIR/server.pem, DIR/server.key) whose subjectAltName is SAN, such as
# "IP:127.0.0.1". P-256 keys, valid for two days. On failure it says why on
# standard error as "WHO: error: ...".
test_certificates() {
  local who=$1 dir=$2 ca_name=$3 san=$4
  if ! command -v openssl >/dev/null; then
    printf '%s: error: openssl is not on PATH; cannot make test certificates\n' "$who" >&2
    return 1
  fi
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=$ca_name" -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1 &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1 &&
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$dir/server.ext" &&
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
      -extfile "$dir/server.ext" -out "$dir/server.pem" >/dev/null 2>&1 && return 0
  printf '%s: error: openssl could not make the test certificates\n' "$who" >&2
  return 1
}
