#!/usr/bin/env bash
# Sets up, builds fgload (Release) and loads the shipped sample into
# ./follows.tsv.fg.db in the current directory.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup.sh"
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$repo/build" --target fgload -j "$(nproc)"
"$repo/build/fgload" "$repo/sample/follows.tsv"
