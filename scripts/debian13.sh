#!/usr/bin/env bash
# Builds fgload in a Debian 13 (trixie) root and runs the index builder's
# suites there, against that release's SQLite: the builder writes SQLite's
# pages itself and so must be proven on each library it accepts. The root is
# made once with debootstrap from the Debian mirror this machine's apt uses,
# and kept in build-debian13/ (git-ignored). Needs root; without it, or
# without the mirror, it says why in one line and exits 0.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache="$repo/build-debian13"
root="$cache/root"
suite=trixie
jobs=${FGLOAD_JOBS:-$(nproc)}
packages=(cmake g++ make pkg-config libsqlite3-dev zlib1g-dev libzstd-dev liblzma-dev libbz2-dev libgtest-dev sqlite3)
# The builder's differential and fault suites, its pages and records, the
# writer's suites, and the end-to-end first loads.
# FGLOAD_DEBIAN13_TESTS=. runs every suite.
tests=${FGLOAD_DEBIAN13_TESTS:-'^(IndexBuilder|IndexBuilderFaults|IndexPages|FreeListLayout|IndexRecord|Writer|WriterFaults|FirstLoad)\.'}

skip() {
  echo "debian13: skipped: $*"
  exit 0
}

[ "$(id -u)" -eq 0 ] || skip "not root (debootstrap, chroot and mounts need it)"

# The first Debian archive in the machine's apt sources that is not the
# security one, in deb822 or one-line form.
mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        uris = ""; suites = ""; types = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) uris = substr($i, 6)
          if ($i ~ /^Suites:/) suites = substr($i, 8)
          if ($i ~ /^Types:/) types = substr($i, 7)
        }
        if (types ~ /(^| )deb( |$)/ && suites !~ /-security/ && uris != "") { split(uris, u, " "); print u[1]; exit }
      }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '$1 == "deb" && $0 !~ /-security/ {
        for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit }
      }' "$file"
  done
}
uri=$(mirror | sed -n '1s:/*$::p')
[ -n "$uri" ] || skip "no Debian mirror found in the machine's apt sources"
case "$uri" in
  http://* | https://*) ;;
  *) skip "the apt mirror $uri is not http(s)" ;;
esac
if command -v curl >/dev/null; then
  curl -fsSI --max-time 20 "$uri/dists/$suite/Release" >/dev/null 2>&1 || skip "the Debian mirror is not reachable"
elif command -v wget >/dev/null; then
  wget -q --spider --timeout=20 --tries=1 "$uri/dists/$suite/Release" || skip "the Debian mirror is not reachable"
fi

# A container without the right to mount cannot hold the root's /proc.
probe=$(mktemp -d)
if ! mount -t tmpfs none "$probe" 2>/dev/null; then
  rmdir "$probe"
  skip "mounting is not permitted here"
fi
umount "$probe"
rmdir "$probe"

start=$SECONDS
lap() { echo "debian13: $1 in $((SECONDS - start)) s"; start=$SECONDS; }

# Whatever this script mounted, unmounted in reverse order on any exit.
mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}" || true
  done
}
trap cleanup EXIT
# A signal stops what runs in the root first, so that its mounts come free.
child=
stop() {
  [ -z "$child" ] || kill -TERM -- "-$child" 2>/dev/null || true
  wait || true
  exit 130
}
trap stop INT TERM HUP
mounted_under() { findmnt -rn -o TARGET | awk -v r="$1" 'index($0, r "/") == 1 || $0 == r' | grep -q .; }

if [ ! -f "$root/.debootstrap-done" ]; then
  command -v debootstrap >/dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  }
  # A half-made root from a stopped run is made again, never while anything
  # (the repository, /dev) is mounted in it.
  if [ -e "$root" ]; then
    mounted_under "$root" && { echo "debian13: something is still mounted under $root" >&2; exit 1; }
    rm -rf "$root"
  fi
  mkdir -p "$cache"
  debootstrap --variant=minbase "$suite" "$root" "$uri" >"$cache/debootstrap.log" 2>&1 || {
    tail -n 30 "$cache/debootstrap.log" >&2
    exit 1
  }
  touch "$root/.debootstrap-done"
  lap "debootstrap"
fi

mkdir -p "$root/src/fgload" "$root/build"
mount -t proc proc "$root/proc"
mounts+=("$root/proc")
mount --bind /dev "$root/dev"
mounts+=("$root/dev")
mount --bind "$repo" "$root/src/fgload"
mounts+=("$root/src/fgload")
# Read-only, so that nothing the build or the tests do writes into the
# repository; a kernel that refuses the remount leaves it writable.
mount -o remount,bind,ro "$root/src/fgload" 2>/dev/null || echo "debian13: the repository is mounted writable"

# In the background and a process group of its own, so that stop() can end
# it and all it started.
in_root() {
  setsid env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    chroot "$root" "$@" &
  child=$!
  wait "$child"
}

wanted="${packages[*]}"
if [ "$(cat "$root/.packages" 2>/dev/null)" != "$wanted" ]; then
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  in_root apt-get update -qq
  in_root apt-get install -y -qq --no-install-recommends "${packages[@]}" >"$cache/apt.log" 2>&1 || {
    tail -n 30 "$cache/apt.log" >&2
    exit 1
  }
  in_root apt-get clean
  echo "$wanted" >"$root/.packages"
  lap "the build packages"
fi
echo "debian13: SQLite $(in_root sqlite3 --version | cut -d' ' -f1), $(in_root g++ --version | head -n 1)"

in_root cmake -S /src/fgload -B /build/fgload -DCMAKE_BUILD_TYPE=Release -DFGLOAD_WERROR=ON \
  -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON >/dev/null
in_root cmake --build /build/fgload -j "$jobs"
lap "the build"
in_root bash -c "cd /build/fgload && ctest --output-on-failure -j $jobs -R '$tests'"
lap "the tests"
