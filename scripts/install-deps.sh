#!/usr/bin/env bash
# Installs the Debian packages brimwell needs to build, test and package
# (dpkg-dev and file: cpack works out the .deb's dependencies with them), or
# with the argument "image" those that scripts/build-image.sh needs. As root
# it runs apt-get; otherwise it prints the exact command to run and stops
# with status 1.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

build_packages=(
  g++ cmake ninja-build pkg-config
  libmongoc-dev libbson-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libyaml-cpp-dev
  clang libclang-rt-14-dev
  faketime util-linux python3-jsonschema
  nodejs openssl
  dpkg-dev file
)
# mmdebstrap makes the root file system from Debian's packages, buildah turns
# it into an image; neither needs a container daemon.
image_packages=(mmdebstrap buildah)

case ${1:-build} in
  build) packages=("${build_packages[@]}") ;;
  image) packages=("${image_packages[@]}") ;;
  *) die "unknown package set: $1 (build or image)" ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

cmd=(apt-get install -y --no-install-recommends "${missing[@]}")
if [[ $(id -u) -ne 0 ]]; then
  printf 'brimwell needs these Debian packages: %s\nRun:\n  sudo apt-get update && sudo %s\n' \
    "${missing[*]}" "${cmd[*]}" >&2
  exit 1
fi
say "installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
"${cmd[@]}" >/dev/null
