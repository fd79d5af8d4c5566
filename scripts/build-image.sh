#!/usr/bin/env bash
# Builds brimwell's OCI image from Debian's packages alone, with no container
# registry and no container daemon. Run it as root:
#
#   scripts/build-image.sh OUT [DEB]
#
# writes the image as an OCI archive to OUT (replaced whole; no ':' in the
# path), named brimwell:VERSION inside. DEB is the brimwell package to
# install; without it the release build is made and packed with cpack.
# mmdebstrap and buildah are installed with apt-get when missing.
#
# The image: a root file system of the host's Debian release (mmdebstrap's
# "essential" set with merged /usr, without manual pages, translations and
# documents other than the copyright files) with ca-certificates and the
# libraries the package depends on, the package installed over it with dpkg.
# It runs /usr/bin/brimwell as its entrypoint, as user brimwell (10001:10001,
# numeric so that a runtime can tell it is not root), in /home/brimwell. It
# holds no compiler, no apt package lists and no package cache.
#
# The root file system without brimwell is cached as a tarball in
# ${XDG_CACHE_HOME:-~/.cache}/brimwell/image/, keyed by the mmdebstrap command
# that makes it (so by the package list), and made anew once it is 7 days old
# so that images take Debian's updates.
#
# Environment:
#   BRIMWELL_IMAGE_MIRROR   the Debian mirror, as mmdebstrap takes it (a URL,
#                           a "deb ..." line or a sources file); default:
#                           mmdebstrap's, the release with its updates and
#                           security suites
set -euo pipefail
source "$(dirname "$0")/lib.sh"

usage() { die "usage: scripts/build-image.sh OUT [DEB]"; }
[[ $# -ge 1 && $# -le 2 ]] || usage
out=$1
deb=${2:-}
[[ ! -d $out ]] || die "OUT is a folder, not a file: $out"
[[ $out != *:* ]] || die "the archive path may not hold ':' (it would be read as the image's name): $out"
[[ -z $deb || -f $deb ]] || die "no such package: $deb"
if [[ $(id -u) -ne 0 ]]; then
  printf 'building the image needs root (mmdebstrap and buildah without a daemon).\nRun:\n  sudo %s\n' \
    "$0 $*" >&2
  exit 1
fi
"$BRIMWELL_ROOT/scripts/install-deps.sh" image

image_user=brimwell
image_uid=10001
max_base_age_days=7

work=$(mktemp -d "${TMPDIR:-/tmp}/brimwell-image.XXXXXX")
# Storage of this run's own: nothing is left in the system's image store, and
# runs at once do not meet. The vfs driver keeps plain folders, so no mount
# outlives a failed run.
containers=(buildah --root "$work/storage" --runroot "$work/run" --storage-driver vfs)
tmp_out=
cleanup() {
  "${containers[@]}" rm --all >/dev/null 2>&1 || true
  rm -rf "$work" ${tmp_out:+"$tmp_out"}
}
trap cleanup EXIT

if [[ -z $deb ]]; then
  "$BRIMWELL_ROOT/scripts/build.sh" release
  say "packing the release build"
  (cd "$BRIMWELL_ROOT/build" && cpack -G DEB -B "$work/deb" >/dev/null)
  deb=$(echo "$work"/deb/brimwell_*.deb)
fi
version=$(dpkg-deb -f "$deb" Version)

# The package names of the .deb's Depends (the first of any alternatives,
# without versions: dpkg checks those when it installs the package).
runtime_packages() {
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g; /^$/d' | sort -u
}

# base_rootfs: prints the path of the cached root file system for this
# package list, made first when missing or too old.
base_rootfs() {
  local suite packages cache_dir key base tmp
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
  packages=$( (runtime_packages; echo ca-certificates) | sort -u | paste -sd, -)
  local args=(
    --variant=essential --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*'
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/doc/*'
    --dpkgopt='path-include=/usr/share/doc/*/copyright'
    --include="$packages" "$suite"
  )
  cache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/brimwell/image
  key=$( (printf '%s\n' "${args[@]}" "${BRIMWELL_IMAGE_MIRROR:-}") | sha256sum | cut -c1-16)
  base=$cache_dir/base-$key.tar
  if [[ -f $base && -n $(find "$base" -mtime -"$max_base_age_days") ]]; then
    say "root file system from the cache: $base"
    echo "$base"
    return
  fi
  say "making the root file system ($suite: $packages)"
  mkdir -p "$cache_dir"
  # Written beside the cache entry and renamed into place, so that a run at
  # the same time never reads half a tarball; mmdebstrap takes the format from
  # the .tar ending.
  tmp=$cache_dir/.base-$key.$$.tar
  if ! mmdebstrap "${args[@]}" "$tmp" ${BRIMWELL_IMAGE_MIRROR:+"$BRIMWELL_IMAGE_MIRROR"} >"$work/mmdebstrap.log" 2>&1; then
    rm -f "$tmp"
    tail -n 30 "$work/mmdebstrap.log" >&2
    die "mmdebstrap failed (its whole log was $work/mmdebstrap.log)"
  fi
  mv -f "$tmp" "$base"
  # Old entries, and what a run that was killed while it made one left.
  find "$cache_dir" -maxdepth 1 \( -name 'base-*.tar' -mtime +"$max_base_age_days" \
    -o -name '.base-*.tar' -mmin +120 \) -delete
  echo "$base"
}

base=$(base_rootfs)
say "building the image brimwell:$version"
container=$("${containers[@]}" from scratch)
root=$("${containers[@]}" mount "$container")
tar --numeric-owner -xpf "$base" -C "$root"

"${containers[@]}" copy --quiet "$container" "$deb" /tmp/brimwell.deb >/dev/null
"${containers[@]}" run --isolation chroot "$container" -- dpkg -i /tmp/brimwell.deb >/dev/null
rm -f "$root/tmp/brimwell.deb"
printf '%s:x:%d:%d:brimwell:/home/%s:/usr/sbin/nologin\n' "$image_user" "$image_uid" "$image_uid" "$image_user" \
  >>"$root/etc/passwd"
printf '%s:x:%d:\n' "$image_user" "$image_uid" >>"$root/etc/group"
install -d -m 0700 -o "$image_uid" -g "$image_uid" "$root/home/$image_user"
# What installing left behind that the image does not need.
rm -rf "$root"/var/log/apt "$root"/var/log/*.log "$root"/var/cache/debconf/*-old "$root"/var/lib/dpkg/*-old

"${containers[@]}" config \
  --entrypoint '["/usr/bin/brimwell"]' --cmd '' \
  --user "$image_uid:$image_uid" --workingdir "/home/$image_user" --env "HOME=/home/$image_user" \
  --label org.opencontainers.image.title=brimwell \
  --label org.opencontainers.image.version="$version" \
  --label org.opencontainers.image.description="$(dpkg-deb -f "$deb" Description | head -n 1)" \
  "$container"
"${containers[@]}" unmount "$container" >/dev/null

# Written beside OUT and renamed, so that OUT is either the old archive or
# the whole new one.
out_dir=$(cd "$(dirname "$out")" && pwd)
tmp_out=$out_dir/.brimwell-image.$$.tar
"${containers[@]}" commit --quiet --format oci --disable-compression=false --rm "$container" \
  "oci-archive:$tmp_out:brimwell:$version" >/dev/null
mv -f "$tmp_out" "$out"
tmp_out=
say "wrote $out ($(du -h "$out" | cut -f1), brimwell:$version)"
