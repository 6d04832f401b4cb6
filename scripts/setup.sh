#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# when they are missing. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libsqlite3-dev zlib1g-dev    # linked by fgload
  libzstd-dev liblzma-dev libbz2-dev   # zstd, xz and bzip2 input
  libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev     # fuzzers and sanitizers
  sqlite3                      # the benchmark's peer and manual checks
  golang-go                    # go tool pprof reads our profiles back in the tests
  time util-linux              # /usr/bin/time for the benchmark, setpriv
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
