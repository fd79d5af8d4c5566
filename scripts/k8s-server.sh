#!/usr/bin/env bash
# A Kubernetes API server for tests: etcd and kube-apiserver on loopback, with
# kubectl as the client. No scheduler, kubelet or controller manager runs, so
# objects are stored and checked (validation, RBAC, admission, dry runs) but
# no pod ever starts.
#
#   scripts/k8s-server.sh build   # builds the binaries when missing (prints nothing)
#   scripts/k8s-server.sh start   # prints the export lines below
#   scripts/k8s-server.sh stop    # stops what start started (safe to repeat)
#
# start prints
#   export BRIMWELL_TEST_KUBECONFIG=DIR/kubeconfig   (the admin, in system:masters)
#   export BRIMWELL_TEST_KUBECTL=BIN/kubectl
# so that `eval "$(scripts/k8s-server.sh start)"` sets them. The server has a
# self-signed CA and a serving certificate for 127.0.0.1 (made with openssl
# into its temporary directory), a token file with the admin, RBAC,
# PodSecurity admission, and a service-account issuer with its key, so that
# `kubectl create token` and `kubectl auth can-i --as=system:serviceaccount:…`
# work.
#
# etcd v3.6.4, kube-apiserver and kubectl v1.34.2 are built from the Go
# module proxy into ${XDG_CACHE_HOME:-~/.cache}/brimwell/bin/k8s-v1.34.2 when
# missing (measured on a 15-core machine: 50 s with Go's caches empty, about
# two minutes beside other builds), and reused. The kubernetes module is published without its staging folder:
# each `replace k8s.io/X => ./staging/…` becomes a requirement of the
# published k8s.io/X at the matching version.
#
# Environment: BRIMWELL_STATE_DIR, where the state file goes (default:
# <repo>/.cache/state).
set -euo pipefail

_k8s_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$_k8s_repo/scripts/loopback-port.sh"
source "$_k8s_repo/scripts/test-certificates.sh"
_k8s_version=v1.34.2
_k8s_staging_version=v0.34.2

_k8s_say() { printf 'k8s-server: %s\n' "$*" >&2; }
_k8s_die() { _k8s_say "error: $*"; return 1; }

_k8s_state_file() { printf '%s/k8s-server.env' "${BRIMWELL_STATE_DIR:-$_k8s_repo/.cache/state}"; }

_k8s_bin_dir() { printf '%s/brimwell/bin/k8s-%s' "${XDG_CACHE_HOME:-$HOME/.cache}" "$_k8s_version"; }

# True when the three binaries are there and run.
_k8s_binaries_work() {
  local dir=$1
  [[ -x $dir/etcd && -x $dir/kube-apiserver && -x $dir/kubectl ]] &&
    "$dir/etcd" --version >/dev/null 2>&1 &&
    "$dir/kube-apiserver" --version >/dev/null 2>&1 &&
    "$dir/kubectl" version --client >/dev/null 2>&1
}

# _k8s_build_into DIR: builds the three binaries into DIR, in a copy of the
# kubernetes module that is removed again.
_k8s_build_into() {
  local out=$1 src work status=0
  src=$(go mod download -json "k8s.io/kubernetes@$_k8s_version" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
  [[ -d $src ]] || _k8s_die "the kubernetes module source was not found" || return 1
  work=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-k8s-build.XXXXXX")
  _k8s_build_in "$src" "$work" "$out" || status=$?
  rm -rf "$work"
  return "$status"
}

# _k8s_build_in SRC WORK OUT: copies the module SRC to WORK, makes its
# staging modules published requirements and builds there into OUT.
_k8s_build_in() {
  local src=$1 work=$2 out=$3 line module
  cp -r "$src/." "$work/"
  chmod -R u+w "$work"
  rm -f "$work/go.work" "$work/go.work.sum"
  local edits=()
  while read -r line; do
    module=${line%% *}
    edits+=("-dropreplace=$module" "-require=$module@$_k8s_staging_version")
  done < <(sed -n 's#^[[:space:]]*\(k8s.io/[^ ]*\) => ./staging/src/.*#\1 #p' "$work/go.mod")
  [[ ${#edits[@]} -gt 0 ]] || _k8s_die "no staging replacements in the kubernetes go.mod" || return 1
  (cd "$work" && go mod edit "${edits[@]}") || return 1
  local ldflags="-s -w -X k8s.io/component-base/version.gitVersion=$_k8s_version"
  ldflags+=" -X k8s.io/component-base/version.gitMajor=1 -X k8s.io/component-base/version.gitMinor=34"
  ldflags+=" -X k8s.io/client-go/pkg/version.gitVersion=$_k8s_version"
  (cd "$work" && GOFLAGS=-mod=mod go build -ldflags "$ldflags" -o "$out/" ./cmd/kube-apiserver ./cmd/kubectl) >&2 ||
    _k8s_die "building kube-apiserver and kubectl failed" || return 1
  (cd "$work" && GOFLAGS=-mod=mod go build -ldflags "-s -w" -o "$out/etcd" go.etcd.io/etcd/server/v3) >&2 ||
    _k8s_die "building etcd failed" || return 1
}

# Prints the folder of the binaries, built first when missing or broken.
# Concurrent callers wait for one build (a lock beside the folder).
k8s_binaries() {
  local dir
  dir=$(_k8s_bin_dir)
  if _k8s_binaries_work "$dir"; then
    printf '%s' "$dir"
    return 0
  fi
  command -v go >/dev/null || _k8s_die "go is not on PATH; cannot build kube-apiserver" || return 1
  mkdir -p "$(dirname "$dir")"
  local lock fd
  lock=$dir.lock
  exec {fd}>"$lock"
  flock "$fd"
  if ! _k8s_binaries_work "$dir"; then
    _k8s_say "building etcd, kube-apiserver and kubectl $_k8s_version (a minute or more on a new machine)"
    local new=$dir.new.$$ started=$SECONDS
    rm -rf "$new"
    mkdir -p "$new"
    if ! _k8s_build_into "$new"; then
      rm -rf "$new"
      exec {fd}>&-
      return 1
    fi
    rm -rf "$dir"
    mv "$new" "$dir"
    _k8s_say "built in $((SECONDS - started)) s into $dir"
  fi
  exec {fd}>&-
  printf '%s' "$dir"
}

_k8s_running() { [[ -n ${1:-} ]] && kill -0 "$1" 2>/dev/null; }

# _k8s_certificates DIR: a test CA (DIR/ca.pem), a serving certificate for
# 127.0.0.1 and localhost signed by it (DIR/server.pem, DIR/server.key) and
# the service-account signing key (DIR/sa.key, DIR/sa.pub).
_k8s_certificates() {
  local dir=$1
  test_certificates k8s-server "$dir" "brimwell test cluster CA" IP:127.0.0.1,DNS:localhost || return 1
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$dir/sa.key" >/dev/null 2>&1 &&
    openssl pkey -in "$dir/sa.key" -pubout -out "$dir/sa.pub" >/dev/null 2>&1 ||
    _k8s_die "openssl could not make the service-account key"
}

# _k8s_kubeconfig DIR PORT TOKEN: the admin's kubeconfig, DIR/kubeconfig.
_k8s_kubeconfig() {
  local dir=$1 port=$2 token=$3
  (umask 077 && cat >"$dir/kubeconfig") <<EOF
apiVersion: v1
kind: Config
clusters:
  - name: brimwell-test
    cluster:
      server: https://127.0.0.1:$port
      certificate-authority: $dir/ca.pem
users:
  - name: admin
    user:
      token: $token
contexts:
  - name: brimwell-test
    context:
      cluster: brimwell-test
      user: admin
      namespace: default
current-context: brimwell-test
EOF
}

_k8s_ready() { "$1/kubectl" --kubeconfig "$2" get --raw /readyz >/dev/null 2>&1; }

_k8s_print() { printf 'export BRIMWELL_TEST_KUBECONFIG=%q\nexport BRIMWELL_TEST_KUBECTL=%q\n' "$1" "$2/kubectl"; }

_k8s_write_state() {
  local file
  file=$(_k8s_state_file)
  mkdir -p "$(dirname "$file")"
  printf 'K8S_ETCD_PID=%q\nK8S_API_PID=%q\nK8S_TMP=%q\nK8S_BIN=%q\n' "$1" "$2" "$3" "$4" >"$file.new"
  mv -f "$file.new" "$file"
}

# _k8s_launch BIN TMP: starts etcd and kube-apiserver on free loopback ports
# and waits until the API server is ready; records both in the state file.
_k8s_launch() {
  local bin=$1 tmp=$2 etcd_client etcd_peer api token etcd_pid api_pid
  etcd_client=$(loopback_free_port) && etcd_peer=$(loopback_free_port) && api=$(loopback_free_port) ||
    _k8s_die "no free loopback port found" || return 1
  [[ $etcd_client != "$etcd_peer" && $etcd_client != "$api" && $etcd_peer != "$api" ]] || return 1
  rm -rf "$tmp/etcd"
  setsid "$bin/etcd" --name brimwell-test --data-dir "$tmp/etcd" --log-level warn --unsafe-no-fsync \
    --listen-client-urls "http://127.0.0.1:$etcd_client" --advertise-client-urls "http://127.0.0.1:$etcd_client" \
    --listen-peer-urls "http://127.0.0.1:$etcd_peer" --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
    --initial-cluster "brimwell-test=http://127.0.0.1:$etcd_peer" </dev/null >"$tmp/etcd.log" 2>&1 &
  etcd_pid=$!
  _k8s_write_state "$etcd_pid" "" "$tmp" "$bin"
  server_await "$etcd_pid" "$tmp/etcd.log" 60 "k8s-server: etcd did not come up on port $etcd_client" \
    loopback_port_in_use "$etcd_client" || return 1
  token=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
  (umask 077 && printf '%s,admin,admin,"system:masters"\n' "$token" >"$tmp/tokens.csv")
  _k8s_kubeconfig "$tmp" "$api" "$token"
  setsid "$bin/kube-apiserver" --etcd-servers "http://127.0.0.1:$etcd_client" \
    --bind-address 127.0.0.1 --advertise-address 127.0.0.1 --secure-port "$api" \
    --tls-cert-file "$tmp/server.pem" --tls-private-key-file "$tmp/server.key" \
    --token-auth-file "$tmp/tokens.csv" --authorization-mode Node,RBAC \
    --service-account-issuer https://kubernetes.default.svc --service-account-key-file "$tmp/sa.pub" \
    --service-account-signing-key-file "$tmp/sa.key" --service-cluster-ip-range 10.96.0.0/24 \
    --enable-admission-plugins NamespaceLifecycle,ServiceAccount,PodSecurity,ResourceQuota \
    --endpoint-reconciler-type none --profiling=false --cert-dir "$tmp/certs" \
    </dev/null >"$tmp/apiserver.log" 2>&1 &
  api_pid=$!
  _k8s_write_state "$etcd_pid" "$api_pid" "$tmp" "$bin"
  server_await "$api_pid" "$tmp/apiserver.log" 90 "k8s-server: kube-apiserver did not come up on port $api" \
    _k8s_ready "$bin" "$tmp/kubeconfig" || return 1
  _k8s_say "kube-apiserver (pid $api_pid) ready at https://127.0.0.1:$api, etcd (pid $etcd_pid) at 127.0.0.1:$etcd_client"
}

k8s_server_start() {
  local file K8S_ETCD_PID= K8S_API_PID= K8S_TMP= K8S_BIN=
  file=$(_k8s_state_file)
  if [[ -f $file ]]; then
    # shellcheck disable=SC1090
    source "$file"
    if _k8s_running "$K8S_API_PID" && _k8s_ready "$K8S_BIN" "$K8S_TMP/kubeconfig"; then
      _k8s_print "$K8S_TMP/kubeconfig" "$K8S_BIN"
      return 0
    fi
  fi
  k8s_server_stop
  local bin tmp
  bin=$(k8s_binaries) || return 1
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-k8s.XXXXXX")
  _k8s_certificates "$tmp" || { rm -rf "$tmp"; return 1; }
  for _ in 1 2 3; do
    if _k8s_launch "$bin" "$tmp"; then
      export BRIMWELL_TEST_KUBECONFIG=$tmp/kubeconfig BRIMWELL_TEST_KUBECTL=$bin/kubectl
      _k8s_print "$tmp/kubeconfig" "$bin"
      return 0
    fi
    _k8s_stop_processes
  done
  rm -f "$file"
  rm -rf "$tmp"
  _k8s_die "could not start kube-apiserver"
}

# Ends the processes of the state file, the API server first.
_k8s_stop_processes() {
  local file K8S_ETCD_PID= K8S_API_PID= K8S_TMP= K8S_BIN=
  file=$(_k8s_state_file)
  [[ -f $file ]] || return 0
  # shellcheck disable=SC1090
  source "$file"
  server_end "$K8S_API_PID"
  server_end "$K8S_ETCD_PID"
}

k8s_server_stop() {
  local file K8S_ETCD_PID= K8S_API_PID= K8S_TMP= K8S_BIN=
  file=$(_k8s_state_file)
  [[ -f $file ]] || return 0
  _k8s_stop_processes
  # shellcheck disable=SC1090
  source "$file"
  [[ -n $K8S_TMP && -d $K8S_TMP ]] && rm -rf "$K8S_TMP"
  rm -f "$file"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  case ${1:-} in
    build) k8s_binaries >/dev/null ;;
    start) k8s_server_start ;;
    stop) k8s_server_stop ;;
    *) printf 'usage: %s build|start|stop\n' "$0" >&2; exit 2 ;;
  esac
fi
