#!/usr/bin/env bash
# Draws wall time against pairs, log-log, for fgload and the peers, from the
# results that `bench/run.sh --peers` left in bench/out/
# (results_peers_<size>[_grouped].txt): one panel per order, a point per
# program and size at the median of its runs, a bar from the fastest run to
# the slowest. Needs gnuplot, from Debian's gnuplot-nox, which it installs
# when missing (for the benchmark alone, not in scripts/setup.sh):
#   apt-get install --no-install-recommends gnuplot-nox
#
#   bash bench/plot.sh [OUTPUT.png]   # default bench/peers.png
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/bench/out"
png=${1:-$repo/bench/peers.png}
if ! command -v gnuplot >/dev/null; then
  # The benchmark's alone, so not in scripts/setup.sh.
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends gnuplot-nox
fi

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

# One data file per order and program: "pairs median fastest slowest" a line,
# pairs rising.
for results in "$out"/results_peers_*.txt; do
  [ -e "$results" ] || { echo "no results in $out: run bash bench/run.sh --peers first" >&2; exit 1; }
  name=$(basename "$results" .txt)
  name=${name#results_peers_}
  order=random
  case $name in *_grouped) order=grouped; name=${name%_grouped} ;; esac
  case $name in
    *K) pairs=$((${name%K} * 1000)) ;;
    *M) pairs=$((${name%M} * 1000000)) ;;
    *) pairs=$name ;;
  esac
  for program in fgload peer import utils; do
    awk -v p="$program" '$1 == p { print $2 }' "$results" | sort -g |
      awk -v n="$pairs" '{ v[NR] = $1 }
        END { if (NR) printf "%d %s %s %s\n", n, (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }' \
        >>"$data/$order.$program"
  done
done
for file in "$data"/*; do sort -g -o "$file" "$file"; done

series() {  # order -> the gnuplot plot clauses of its programs
  local order=$1 clauses=() program title style
  for program in fgload peer import utils; do
    [ -s "$data/$order.$program" ] || continue
    case $program in
      fgload) title="fgload"; style="lc rgb '#1f77b4' pt 7" ;;
      peer) title="sqlite3 shell, expert"; style="lc rgb '#ff7f0e' pt 5" ;;
      import) title="sqlite3 .import, indexes in place"; style="lc rgb '#2ca02c' pt 9" ;;
      utils) title="sqlite-utils insert --tsv"; style="lc rgb '#d62728' pt 11" ;;
    esac
    clauses+=("'$data/$order.$program' using 1:2:3:4 with yerrorlines $style lw 2 ps 1.2 title '$title'")
  done
  local IFS=,
  echo "${clauses[*]}"
}

# Both panels on the same axes.
read -r xmin xmax ymin ymax < <(cat "$data"/* | awk 'NR == 1 { a = $1; b = $1; c = $3; d = $4 }
  { if ($1 < a) a = $1; if ($1 > b) b = $1; if ($3 < c) c = $3; if ($4 > d) d = $4 }
  END { print a / 2, b * 2, c / 2, d * 12 }')

gnuplot <<EOF
set terminal pngcairo size 1100,460 font 'sans,10'
set output '$png'
set multiplot layout 1,2
set logscale xy
set xrange [$xmin:$xmax]
set yrange [$ymin:$ymax]
set grid xtics ytics mxtics mytics lc rgb '#dddddd'
set xlabel 'pairs in the input'
set ylabel 'wall time, s (median; bar: fastest to slowest run)'
set format x '%.0s%c'
set key top left box opaque reverse Left
set title 'random order'
plot $(series random)
set title 'grouped by user'
plot $(series grouped)
unset multiplot
EOF
echo "wrote $png"
