#!/usr/bin/env bash
# Benchmarks fgload against the floor (the bare SQL on pre-split pairs) and the
# peer (the sqlite3 shell's .import) on generated follower graphs, then runs the
# reader microbenchmark. Prints a Markdown table; see bench/README.md.
#
#   bash bench/run.sh [--large] [--onto] [--runs N] [--sizes "N ..."] [--skip-micro]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build-bench"
out="$repo/bench/out"
sizes=(1000000 5000000)
runs=3
micro=1
onto=0
seed=1

while [ $# -gt 0 ]; do
  case "$1" in
    --large) sizes+=(20000000) ;;
    --onto) onto=1 ;;
    --runs) runs=$2; shift ;;
    --sizes) read -r -a sizes <<<"$2"; shift ;;
    --skip-micro) micro=0 ;;
    *) echo "usage: bash bench/run.sh [--large] [--onto] [--runs N] [--sizes \"N ...\"] [--skip-micro]" >&2; exit 2 ;;
  esac
  shift
done

bash "$repo/scripts/setup.sh"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFGLOAD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target fgload fgbench_generate fgbench_floor fgbench_reader \
  fgbench_store_stats >/dev/null
fgload="$build/fgload"
generate="$build/bench/generate"
floor="$build/bench/floor"
store_stats="$build/bench/store_stats"
mkdir -p "$out"

label() {  # pair count -> 1M, 5M, 20M
  if [ $(($1 % 1000000)) -eq 0 ]; then echo "$(($1 / 1000000))M"; else echo "$1"; fi
}

schema=$("$floor" --schema)  # the loader's own statements

rows() {  # database -> row count
  sqlite3 "$1" 'SELECT count(*) FROM followers'
}

# One timed run in a fresh directory. Appends "program wall user sys rss_kib" to
# the results file. The floor times its own load and reports its peak RSS
# less the input it holds; the others are timed whole by /usr/bin/time.
timed() {  # program input results [database to load onto]
  local program=$1 input=$2 results=$3 base=${4:-}
  local dir
  dir=$(mktemp -d "$out/run.XXXXXX")
  if [ -n "$base" ]; then
    cp "$base" "$dir/floor.db"
    cp "$base" "$dir/$(basename "$input").fg.db"
  fi
  local timefile="$dir/time"
  case "$program" in
    floor)
      "$floor" "$input" "$dir/floor.db" >"$dir/floor.out"
      # pairs= wall_s= user_s= sys_s= peak_rss_kib= input_rss_kib= peak_rss_less_input_kib=
      awk -v p=floor '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        print p, v["wall_s"], v["user_s"], v["sys_s"], v["peak_rss_less_input_kib"], v["peak_rss_kib"] }' \
        "$dir/floor.out" >>"$results"
      rows "$dir/floor.db" >"$out/rows.floor"
      ;;
    stats)
      # Where the writer's time goes; not part of the medians.
      (cd "$dir" && "$store_stats" "$input" 2>/dev/null | tail -n 1) >>"$results.stats"
      ;;
    peer)
      { printf '%s\n' "$schema" ".mode tabs" ".import '$input' followers"; } >"$dir/peer.sql"
      # .import warns about every duplicate and malformed line on stderr.
      (cd "$dir" && /usr/bin/time -o "$timefile" -f '%e %U %S %M' sqlite3 peer.db <peer.sql >/dev/null 2>&1)
      echo "peer $(cat "$timefile")" >>"$results"
      ;;
    fgload | fgload_profile)
      local args=()
      [ "$program" = fgload_profile ] && args=(-cpuprofile "$dir/cpu.pb.gz")
      (cd "$dir" && /usr/bin/time -o "$timefile" -f '%e %U %S %M' "$fgload" "${args[@]}" "$input" >status.txt)
      echo "$program $(cat "$timefile")" >>"$results"
      local db
      db="$dir/$(basename "$input").fg.db"
      if [ "$(rows "$db")" != "$(cat "$out/rows.floor")" ]; then
        echo "warning: $program stored $(rows "$db") rows, the floor $(cat "$out/rows.floor")" >&2
      fi
      ;;
  esac
  rm -rf "$dir"
}

median() {  # program column results -> median of that column
  awk -v p="$1" -v c="$2" '$1 == p { print $c }' "$3" | sort -g |
    awk '{ v[NR] = $1 }
      END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

cores=$(nproc)
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "machine: $cores cores ($cpu), $(sqlite3 --version | cut -d' ' -f1) shell, runs per program: $runs"

tables=()
for size in "${sizes[@]}"; do
  name=$(label "$size")
  input="$out/graph_$name.tsv"
  if [ ! -s "$input" ] || [ "$generate" -nt "$input" ]; then
    "$generate" --pairs "$size" --seed "$seed" "$input"
  fi
  cat "$input" >/dev/null  # into the page cache for every program alike
  results="$out/results_$name.txt"
  : >"$results"
  : >"$results.stats"
  for run in $(seq 1 "$runs"); do
    for program in floor peer fgload fgload_profile; do
      echo "size $name run $run/$runs: $program" >&2
      timed "$program" "$input" "$results"
    done
  done
  echo "size $name: writer statistics" >&2
  timed stats "$input" "$results"
  tables+=("$results:$name:$size")
done

# A load onto an existing database: 5M new pairs (another seed) onto the 20M
# first load, fgload against the floor's row-by-row SQL, alternated.
if [ "$onto" = 1 ]; then
  big="$out/graph_20M.tsv"
  [ -s "$big" ] && [ "$big" -ot "$generate" ] && rm -f "$big"
  [ -s "$big" ] || "$generate" --pairs 20000000 --seed "$seed" "$big"
  base="$out/base_20M.fg.db"
  if [ ! -s "$base" ] || [ "$base" -ot "$fgload" ]; then
    echo "onto: loading the 20M base" >&2
    rm -f "$base"
    (cd "$out" && "$fgload" "$big" >/dev/null && mv graph_20M.tsv.fg.db "$base")
  fi
  ontoInput="$out/graph_5M_seed2.tsv"
  [ -s "$ontoInput" ] && [ "$ontoInput" -ot "$generate" ] && rm -f "$ontoInput"
  [ -s "$ontoInput" ] || "$generate" --pairs 5000000 --seed 2 "$ontoInput"
  ontoResults="$out/results_onto.txt"
  : >"$ontoResults"
  : >"$ontoResults.stats"
  for run in $(seq 1 "$runs"); do
    for program in floor fgload; do
      echo "onto run $run/$runs: $program" >&2
      timed "$program" "$ontoInput" "$ontoResults" "$base"
    done
  done
  timed stats "$ontoInput" "$ontoResults" "$base"
fi

printf '\n| pairs | program | wall s | user s | sys s | peak RSS MiB | fgload / floor | fgload / peer |\n'
printf '|---|---|---:|---:|---:|---:|---:|---:|\n'
for entry in "${tables[@]}"; do
  IFS=: read -r results name size <<<"$entry"
  floorWall=$(median floor 2 "$results")
  peerWall=$(median peer 2 "$results")
  fgWall=$(median fgload 2 "$results")
  for program in floor peer fgload fgload_profile; do
    wall=$(median $program 2 "$results")
    user=$(median $program 3 "$results")
    sys=$(median $program 4 "$results")
    rss=$(median $program 5 "$results")
    case $program in
      floor) shown="floor (SQL only)"; rssText=$(awk -v r="$rss" -v w="$(median floor 6 "$results")" \
                'BEGIN { printf "%.1f (%.1f with input)", r / 1024, w / 1024 }') ;;
      peer) shown="peer (sqlite3 .import)"; rssText=$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }') ;;
      fgload) shown="fgload"; rssText=$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }') ;;
      fgload_profile) shown="fgload -cpuprofile"; rssText=$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }') ;;
    esac
    ratios="| |"
    if [ $program = fgload ] || [ $program = fgload_profile ]; then
      ratios=$(awk -v w="$wall" -v f="$floorWall" -v p="$peerWall" 'BEGIN { printf "%.3f | %.3f |", w / f, w / p }')
    fi
    printf '| %s | %s | %.2f | %.2f | %.2f | %s | %s\n' "$name" "$shown" "$wall" "$user" "$sys" "$rssText" "$ratios"
  done
  profileWall=$(median fgload_profile 2 "$results")
  overhead=$(awk -v a="$profileWall" -v b="$fgWall" 'BEGIN { printf "%+.1f", (a / b - 1) * 100 }')
  printf '| %s | profile overhead | %s%% | | | | | |\n' "$name" "$overhead"
done

# Cost per pair: fgload's seconds per million pairs at each size, and the
# largest size's against the smallest's.
echo
printf '| pairs | fgload s per 1M pairs | against the smallest size | commit write-outs, share of the run | index builds, share |\n'
printf '|---|---:|---:|---:|---:|\n'
first=""
for entry in "${tables[@]}"; do
  IFS=: read -r results name size <<<"$entry"
  perMillion=$(awk -v w="$(median fgload 2 "$results")" -v n="$size" 'BEGIN { printf "%.3f", w / (n / 1e6) }')
  [ -z "$first" ] && first=$perMillion
  shares=$(awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
    END { printf "%.1f%% (%d commits, %d early) | %.1f%%", 100 * v["commit_share"], v["commits"], v["early_commits"],
          100 * v["index_share"] }' "$results.stats")
  printf '| %s | %s | %.2f | %s |\n' "$name" "$perMillion" "$(awk -v a="$perMillion" -v b="$first" 'BEGIN { print a / b }')" \
    "$shares"
done

if [ "$onto" = 1 ]; then
  echo
  printf '| 5M onto 20M | wall s | user s | sys s | peak RSS MiB | fgload / floor | commit write-outs, share |\n'
  printf '|---|---:|---:|---:|---:|---:|---:|\n'
  floorWall=$(median floor 2 "$ontoResults")
  for program in floor fgload; do
    wall=$(median $program 2 "$ontoResults")
    rss=$(median $program 5 "$ontoResults")
    ratio=""
    share=""
    if [ $program = fgload ]; then
      ratio=$(awk -v w="$wall" -v f="$floorWall" 'BEGIN { printf "%.3f", w / f }')
      share=$(awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
        END { printf "%.1f%% (%d commits, %d early)", 100 * v["commit_share"], v["commits"], v["early_commits"] }' \
        "$ontoResults.stats")
    fi
    printf '| %s | %.2f | %.2f | %.2f | %.1f | %s | %s |\n' "$program" "$wall" "$(median $program 3 "$ontoResults")" \
      "$(median $program 4 "$ontoResults")" "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')" "$ratio" "$share"
  done
fi
echo
echo "Medians of $runs alternated runs on $cores cores. Floor RSS: peak less the resident input it holds."
echo "Raw results: $out/results_*.txt (program wall user sys rss_kib)."

if [ "$micro" = 1 ]; then
  echo
  "$build/bench/reader_bench" --benchmark_min_time=2
fi
