#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# when they are missing. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libsqlite3-dev zlib1g-dev    # linked by fgload
  libzstd-dev liblzma-dev libbz2-dev   # zstd, xz and bzip2 input
  libgtest-dev libbenchmark-dev
  clang                        # fuzzers and sanitizers, with its runtime below
  sqlite3                      # the benchmark's peer and manual checks
  golang-go                    # go tool pprof reads our profiles back in the tests
  time util-linux              # /usr/bin/time for the benchmark, setpriv
  strace                       # kills a load from outside at its syncs in the tests
)

# Installs those of the given packages that are missing.
ensure() {
  local missing=()
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

ensure "${packages[@]}"
# The sanitizer and fuzzer runtime of the clang that is installed.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
ensure "libclang-rt-${clang_major}-dev"
