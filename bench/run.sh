#!/usr/bin/env bash
# Benchmarks fgload against the floor (the bare SQL on pre-split pairs) and the
# peer (the sqlite3 shell's .import, GROUP BY and CREATE INDEX) on generated follower graphs, or against
# another fgload binary (--vs), then runs the reader microbenchmark. Prints
# Markdown tables; see bench/README.md.
#
#   bash bench/run.sh [--large] [--sizes "N ..."] [--order random|grouped|both] [--grouped]
#                     [--onto [BASE:LOAD]] [--vs OTHER_FGLOAD] [--runs N] [--skip-micro]
#                     [--peers [fgload,peer,import,utils]] [--peer-runs N] [--utils-runs N]
#
# --peers times fgload beside the ways a user would load the same table
# without it, alternated, and records each database's size; bench/plot.sh draws
# the results. It needs Debian's sqlite-utils, which the script installs when
# missing (the benchmark's alone, not in scripts/setup.sh), as plot.sh does
# gnuplot-nox:
#   apt-get install --no-install-recommends sqlite-utils gnuplot-nox
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build-bench"
out="$repo/bench/out"
sizes=(1000000 5000000)
runs=3
micro=1
onto=0
ontoBase=20000000
ontoLoad=5000000
orders=(random)
vs=""
seed=1
peers=""
peerRuns=""
utilsRuns=""
jobs=${FGLOAD_JOBS:-$(nproc)}

usage() {
  echo "usage: bash bench/run.sh [--large] [--sizes \"N ...\"] [--order random|grouped|both] [--grouped]" >&2
  echo "         [--onto [BASE:LOAD]] [--vs OTHER_FGLOAD] [--runs N] [--skip-micro]" >&2
  echo "         [--peers [fgload,peer,import,utils]] [--peer-runs N] [--utils-runs N]" >&2
  exit 2
}

count() {  # 50K, 20M or 1000000 -> a pair count
  local digits=$1 unit=1
  case "$1" in
    *[Kk]) digits=${1%?}; unit=1000 ;;
    *[Mm]) digits=${1%?}; unit=1000000 ;;
  esac
  [[ $digits =~ ^[0-9]+$ ]] || usage
  echo $((digits * unit))
}

while [ $# -gt 0 ]; do
  case "$1" in
    --large) sizes+=(20000000) ;;
    --onto)
      onto=1
      if [ $# -gt 1 ] && [[ $2 =~ ^[0-9]+[KkMm]?:[0-9]+[KkMm]?$ ]]; then
        ontoBase=$(count "${2%%:*}")
        ontoLoad=$(count "${2##*:}")
        shift
      fi
      ;;
    --order)
      [ $# -gt 1 ] || usage
      case "$2" in
        random | grouped) orders=("$2") ;;
        both) orders=(random grouped) ;;
        *) usage ;;
      esac
      shift
      ;;
    --grouped) orders=(random grouped) ;;
    --vs)
      if [ $# -lt 2 ] || [ ! -f "$2" ] || [ ! -x "$2" ]; then echo "--vs needs an fgload binary" >&2; usage; fi
      vs=$(realpath "$2")
      shift
      ;;
    --runs) [ $# -gt 1 ] || usage; runs=$2; shift ;;
    --peers)
      peers="fgload peer import utils"
      if [ $# -gt 1 ] && [[ $2 =~ ^(fgload|peer|import|utils)(,(fgload|peer|import|utils))*$ ]]; then
        peers=${2//,/ }
        shift
      fi
      ;;
    --peer-runs) [ $# -gt 1 ] || usage; peerRuns=$2; shift ;;
    --utils-runs) [ $# -gt 1 ] || usage; utilsRuns=$2; shift ;;
    --sizes)
      [ $# -gt 1 ] || usage
      read -r -a given <<<"$2"
      sizes=()
      for size in "${given[@]}"; do sizes+=("$(count "$size")"); done
      shift
      ;;
    --skip-micro) micro=0 ;;
    *) usage ;;
  esac
  shift
done

bash "$repo/scripts/setup.sh"
if [ -n "$peers" ] && [[ " $peers " == *" utils "* ]] && ! command -v sqlite-utils >/dev/null; then
  # The benchmark's alone, so not in scripts/setup.sh.
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends sqlite-utils
fi
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFGLOAD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fgload fgbench_generate fgbench_floor fgbench_reader \
  fgbench_store_stats >/dev/null
fgload="$build/fgload"
generate="$build/bench/generate"
floor="$build/bench/floor"
store_stats="$build/bench/store_stats"
mkdir -p "$out"

label() {  # pair count -> 50K, 1M, 20M
  if [ $(($1 % 1000000)) -eq 0 ]; then
    echo "$(($1 / 1000000))M"
  elif [ $(($1 % 1000)) -eq 0 ]; then
    echo "$(($1 / 1000))K"
  else
    echo "$1"
  fi
}

suffix() {  # order -> the tag of its files (random order keeps the names it always had)
  if [ "$1" = grouped ]; then echo _grouped; fi
}

# The input of a size, seed and order, generated into bench/out/ unless it is
# there already and newer than the generator. Prints its path.
inputFor() {  # pairs seed order
  local name args=()
  name="graph_$(label "$1")"
  [ "$2" = 1 ] || name+="_seed$2"
  name+=$(suffix "$3")
  [ "$3" = grouped ] && args=(--grouped)
  local path="$out/$name.tsv"
  if [ ! -s "$path" ] || [ "$generate" -nt "$path" ]; then
    echo "generating $name" >&2
    "$generate" --pairs "$1" --seed "$2" "${args[@]}" "$path.part"
    mv "$path.part" "$path"
  fi
  echo "$path"
}


rows() {  # database -> row count
  sqlite3 "$1" 'SELECT count(*) FROM followers'
}

# Every loader of one input must store the same rows: the first run sets the
# count (the results file's .rows beside it), the others are checked against
# it. The peers are left out. A file of its own per input lets two runs of the
# script on different sizes share bench/out/.
rowsRef=""
checkRows() {  # program database
  local ref=$rowsRef stored
  stored=$(rows "$2")
  if [ ! -s "$ref" ]; then
    echo "$stored" >"$ref"
  elif [ "$stored" != "$(cat "$ref")" ]; then
    echo "warning: $1 stored $stored rows, the first run of this input $(cat "$ref")" >&2
  fi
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
      checkRows floor "$dir/floor.db"
      ;;
    stats)
      # Where the writer's time goes; not part of the medians.
      (cd "$dir" && "$store_stats" "$input" 2>/dev/null | tail -n 1) >>"$results.stats"
      ;;
    peer)
      # The shell as an expert bulk-loads with it: no journal, no syncs, the
      # lines imported into a temporary table with the same affinity, one
      # GROUP BY that keeps each pair's first occurrence in input order, then
      # the three indexes built on the finished table.
      {
        printf '%s\n' "PRAGMA journal_mode=OFF;" "PRAGMA synchronous=OFF;" "PRAGMA threads=8;" \
          "CREATE TEMP TABLE raw (user int, follower int);" ".mode tabs" ".import --schema temp '$input' raw" \
          "CREATE TABLE followers (user int, follower int);" \
          "INSERT INTO followers SELECT user, follower FROM temp.raw GROUP BY user, follower ORDER BY min(rowid);" \
          "DROP TABLE temp.raw;" \
          "CREATE INDEX followers_user ON followers(user);" \
          "CREATE INDEX followers_follower ON followers(follower);" \
          "CREATE UNIQUE INDEX followers_unique ON followers(user, follower);"
      } >"$dir/peer.sql"
      # .import warns about every malformed line on stderr.
      (cd "$dir" && /usr/bin/time -o "$timefile" -f '%e %U %S %M' sqlite3 peer.db <peer.sql >/dev/null 2>&1)
      local size=""
      [ -z "$peers" ] || size=" $(stat -c %s "$dir/peer.db")"
      echo "peer $(cat "$timefile")$size" >>"$results"
      ;;
    import)
      # The plain shell: the table and its three indexes first, then .import
      # straight into it. A line whose pair is already there fails the unique
      # index; .import reports it on stderr, skips it and goes on, so the
      # table ends as INSERT OR IGNORE would leave it.
      {
        printf '%s\n' "CREATE TABLE followers (user int, follower int);" \
          "CREATE INDEX followers_user ON followers(user);" \
          "CREATE INDEX followers_follower ON followers(follower);" \
          "CREATE UNIQUE INDEX followers_unique ON followers(user, follower);" \
          ".mode tabs" ".import '$input' followers"
      } >"$dir/import.sql"
      (cd "$dir" && /usr/bin/time -o "$timefile" -f '%e %U %S %M' sqlite3 import.db <import.sql >/dev/null 2>&1)
      echo "import $(cat "$timefile") $(stat -c %s "$dir/import.db")" >>"$results"
      ;;
    utils)
      # sqlite-utils as its documentation has it: the table and indexes made
      # with its own commands, then insert --tsv --ignore (INSERT OR IGNORE),
      # the column names from a header line put before the headerless input.
      {
        printf '%s\n' "set -e" "sqlite-utils create-table utils.db followers user integer follower integer" \
          "sqlite-utils create-index --name followers_user utils.db followers user" \
          "sqlite-utils create-index --name followers_follower utils.db followers follower" \
          "sqlite-utils create-index --unique --name followers_unique utils.db followers user follower" \
          "{ printf 'user\\tfollower\\n'; cat '$input'; } | sqlite-utils insert utils.db followers - --tsv --ignore"
      } >"$dir/utils.sh"
      (cd "$dir" && /usr/bin/time -o "$timefile" -f '%e %U %S %M' sh utils.sh >/dev/null 2>&1)
      echo "utils $(cat "$timefile") $(stat -c %s "$dir/utils.db")" >>"$results"
      ;;
    fgload | fgload_profile | other)
      local binary=$fgload args=()
      [ "$program" = other ] && binary=$vs
      [ "$program" = fgload_profile ] && args=(-cpuprofile "$dir/cpu.pb.gz")
      (cd "$dir" && /usr/bin/time -o "$timefile" -f '%e %U %S %M' "$binary" "${args[@]}" "$input" >status.txt)
      local size=""
      [ -z "$peers" ] || size=" $(stat -c %s "$dir/$(basename "$input").fg.db")"
      echo "$program $(cat "$timefile")$size" >>"$results"
      checkRows "$program" "$dir/$(basename "$input").fg.db"
      ;;
  esac
  rm -rf "$dir"
}

# Runs each program once per round, alternated. Against another binary the
# two swap places every round, so that neither always runs on a warmer cache.
rounds() {  # what input results [database to load onto] -- programs...
  local what=$1 input=$2 results=$3 base=$4
  shift 5
  local programs=("$@")
  : >"$results"
  : >"$results.stats"
  rowsRef="$results.rows"
  rm -f "$rowsRef"
  for run in $(seq 1 "$runs"); do
    local order=("${programs[@]}")
    if [ -n "$vs" ] && [ $((run % 2)) -eq 0 ]; then order=("${programs[1]}" "${programs[0]}"); fi
    for program in "${order[@]}"; do
      # The slow peers may run fewer rounds than the others (--peer-runs).
      if [ -n "$peerRuns" ] && [ "$run" -gt "$peerRuns" ] && { [ "$program" = import ] || [ "$program" = utils ]; }; then
        continue
      fi
      if [ -n "$utilsRuns" ] && [ "$run" -gt "$utilsRuns" ] && [ "$program" = utils ]; then continue; fi
      echo "$what run $run/$runs: $program" >&2
      timed "$program" "$input" "$results" "$base"
    done
  done
  [ -z "$peers" ] || return 0
  echo "$what: writer statistics" >&2
  timed stats "$input" "$results" "$base"
}

median() {  # program column results -> median of that column
  awk -v p="$1" -v c="$2" '$1 == p { print $c }' "$3" | sort -g |
    awk '{ v[NR] = $1 }
      END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

mib() {  # KiB -> MiB, one decimal
  awk -v r="$1" 'BEGIN { printf "%.1f", r / 1024 }'
}

# fgload's wall time over the other program's, run by run in the order run.
runRatios() {  # other results
  awk -v o="$1" '$1 == "fgload" { f[++nf] = $2 } $1 == o { b[++nb] = $2 }
    END { for (i = 1; i <= nf && i <= nb; i++) printf "%s%.3f", (i > 1 ? " " : ""), f[i] / b[i] }' "$2"
}

# The table of fgload against another binary, over one results file per row group.
vsTable() {  # heading entries... (results:name:size:order)
  printf '\n| %s | order | program | wall s | user s | sys s | peak RSS MiB | fgload / other, wall | per run | fgload / other, RSS |\n' "$1"
  printf '|---|---|---|---:|---:|---:|---:|---:|---|---:|\n'
  shift
  local entry results name size order
  for entry in "$@"; do
    IFS=: read -r results name size order <<<"$entry"
    local otherWall otherRss
    otherWall=$(median other 2 "$results")
    otherRss=$(median other 5 "$results")
    for program in other fgload; do
      local wall rss ratios="| | |"
      wall=$(median $program 2 "$results")
      rss=$(median $program 5 "$results")
      if [ $program = fgload ]; then
        ratios=$(awk -v w="$wall" -v o="$otherWall" -v r="$rss" -v q="$otherRss" -v each="$(runRatios other "$results")" \
          'BEGIN { printf "%.3f | %s | %.3f |", w / o, each, r / q }')
      fi
      printf '| %s | %s | %s | %.2f | %.2f | %.2f | %s | %s\n' "$name" "$order" \
        "$([ $program = other ] && echo other || echo "fgload (this build)")" "$wall" \
        "$(median $program 3 "$results")" "$(median $program 4 "$results")" "$(mib "$rss")" "$ratios"
    done
  done
}

cores=$(nproc)
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "machine: $cores cores ($cpu), $(sqlite3 --version | cut -d' ' -f1) shell, runs per program: $runs"
[ -z "$vs" ] || echo "other: $vs"

if [ -n "$peers" ]; then
  read -r -a programs <<<"$peers"
elif [ -n "$vs" ]; then
  programs=(other fgload)
  ontoPrograms=(other fgload)
else
  programs=(floor peer fgload fgload_profile)
  ontoPrograms=(floor fgload)
fi

tables=()
for size in "${sizes[@]}"; do
  for order in "${orders[@]}"; do
    name=$(label "$size")
    input=$(inputFor "$size" "$seed" "$order")
    cat "$input" >/dev/null  # into the page cache for every program alike
    results="$out/results_$name$(suffix "$order").txt"
    [ -z "$peers" ] || results="$out/results_peers_$name$(suffix "$order").txt"
    rounds "size $name $order" "$input" "$results" "" -- "${programs[@]}"
    tables+=("$results:$name:$size:$order")
  done
done

# fgload beside the peers: medians and ranges of wall time, peak RSS and the
# database's size, and each program's median wall time over fgload's.
if [ -n "$peers" ]; then
  printf '\n| pairs | order | program | runs | wall s (range) | user s | sys s | peak RSS MiB | file MB | wall / fgload |\n'
  printf '|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n'
  for entry in "${tables[@]}"; do
    IFS=: read -r results name size order <<<"$entry"
    fgWall=$(median fgload 2 "$results")
    for program in "${programs[@]}"; do
      case $program in
        fgload) shown="fgload" ;;
        peer) shown="sqlite3, expert (.import, GROUP BY, CREATE INDEX)" ;;
        import) shown="sqlite3 .import into the indexed table" ;;
        utils) shown="sqlite-utils insert --tsv --ignore" ;;
      esac
      awk -v p="$program" -v shown="$shown" -v name="$name" -v order="$order" -v f="$fgWall" \
        -v wall="$(median "$program" 2 "$results")" -v user="$(median "$program" 3 "$results")" \
        -v sys="$(median "$program" 4 "$results")" -v rss="$(median "$program" 5 "$results")" \
        -v bytes="$(median "$program" 6 "$results")" '
        $1 == p { n++; if (n == 1 || $2 < lo) lo = $2; if (n == 1 || $2 > hi) hi = $2 }
        END {
          range = n > 1 ? sprintf(" (%.2f-%.2f)", lo, hi) : ""
          printf "| %s | %s | %s | %d | %.2f%s | %.2f | %.2f | %.1f | %.1f | %s |\n", name, order, shown, n, wall, range,
            user, sys, rss / 1024, bytes / 1e6, (p == "fgload" || f == "nan") ? "" : sprintf("%.2f", wall / f)
        }' "$results"
    done
  done
  echo
  echo "Medians of alternated runs on $cores cores. Raw results: $out/results_peers_*.txt (program wall user sys rss_kib bytes)."
  exit 0
fi

# A load onto an existing database: LOAD new pairs (another seed) onto a copy
# of the first load of BASE pairs, in each order, alternated.
ontoTables=()
if [ "$onto" = 1 ]; then
  ontoName="$(label "$ontoLoad") onto $(label "$ontoBase")"
  for order in "${orders[@]}"; do
    bigInput=$(inputFor "$ontoBase" "$seed" "$order")
    base="$out/base_$(label "$ontoBase")$(suffix "$order").fg.db"
    if [ ! -s "$base" ] || [ "$base" -ot "$fgload" ] || [ "$base" -ot "$bigInput" ]; then
      echo "onto: loading the $(label "$ontoBase") $order base" >&2
      made="$out/$(basename "$bigInput").fg.db"
      rm -f "$base" "$made"
      (cd "$out" && "$fgload" "$bigInput" >/dev/null)
      mv "$made" "$base"
    fi
    ontoInput=$(inputFor "$ontoLoad" 2 "$order")
    cat "$ontoInput" >/dev/null
    results="$out/results_onto_$(label "$ontoLoad")_$(label "$ontoBase")$(suffix "$order").txt"
    rounds "$ontoName $order" "$ontoInput" "$results" "$base" -- "${ontoPrograms[@]}"
    ontoTables+=("$results:$ontoName:$ontoLoad:$order")
  done
fi

if [ -n "$vs" ]; then
  vsTable pairs "${tables[@]}"
else
  printf '\n| pairs | order | program | wall s | user s | sys s | peak RSS MiB | fgload / floor | fgload / peer |\n'
  printf '|---|---|---|---:|---:|---:|---:|---:|---:|\n'
  for entry in "${tables[@]}"; do
    IFS=: read -r results name size order <<<"$entry"
    floorWall=$(median floor 2 "$results")
    peerWall=$(median peer 2 "$results")
    fgWall=$(median fgload 2 "$results")
    for program in floor peer fgload fgload_profile; do
      wall=$(median $program 2 "$results")
      user=$(median $program 3 "$results")
      sys=$(median $program 4 "$results")
      rss=$(median $program 5 "$results")
      rssText=$(mib "$rss")
      case $program in
        floor) shown="floor (SQL only)"; rssText="$rssText ($(mib "$(median floor 6 "$results")") with input)" ;;
        peer) shown="peer (sqlite3 .import, GROUP BY)" ;;
        fgload) shown="fgload" ;;
        fgload_profile) shown="fgload -cpuprofile" ;;
      esac
      ratios="| |"
      if [ $program = fgload ] || [ $program = fgload_profile ]; then
        ratios=$(awk -v w="$wall" -v f="$floorWall" -v p="$peerWall" 'BEGIN { printf "%.3f | %.3f |", w / f, w / p }')
      fi
      printf '| %s | %s | %s | %.2f | %.2f | %.2f | %s | %s\n' "$name" "$order" "$shown" "$wall" "$user" "$sys" \
        "$rssText" "$ratios"
    done
    profileWall=$(median fgload_profile 2 "$results")
    overhead=$(awk -v a="$profileWall" -v b="$fgWall" 'BEGIN { printf "%+.1f", (a / b - 1) * 100 }')
    printf '| %s | %s | profile overhead | %s%% | | | | | |\n' "$name" "$order" "$overhead"
  done
fi

# Cost per pair: fgload's seconds per million pairs at each size, and against
# the smallest size of the same order.
echo
printf '| pairs | order | fgload s per 1M pairs | against the smallest size | commit write-outs, share of the run | index builds, share |\n'
printf '|---|---|---:|---:|---:|---:|\n'
for shownOrder in "${orders[@]}"; do
  first=""
  for entry in "${tables[@]}"; do
    IFS=: read -r results name size order <<<"$entry"
    [ "$order" = "$shownOrder" ] || continue
    perMillion=$(awk -v w="$(median fgload 2 "$results")" -v n="$size" 'BEGIN { printf "%.3f", w / (n / 1e6) }')
    [ -z "$first" ] && first=$perMillion
    shares=$(awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
      END { printf "%.1f%% (%d commits, %d early) | %.1f%%", 100 * v["commit_share"], v["commits"], v["early_commits"],
            100 * v["index_share"] }' "$results.stats")
    printf '| %s | %s | %s | %.2f | %s |\n' "$name" "$order" "$perMillion" \
      "$(awk -v a="$perMillion" -v b="$first" 'BEGIN { print a / b }')" "$shares"
  done
done

if [ "$onto" = 1 ]; then
  if [ -n "$vs" ]; then
    vsTable "$ontoName" "${ontoTables[@]}"
  else
    echo
    printf '| %s | order | program | wall s | user s | sys s | peak RSS MiB | fgload / floor | commit write-outs, share |\n' \
      "$ontoName"
    printf '|---|---|---|---:|---:|---:|---:|---:|---:|\n'
    for entry in "${ontoTables[@]}"; do
      IFS=: read -r results name size order <<<"$entry"
      floorWall=$(median floor 2 "$results")
      for program in floor fgload; do
        wall=$(median $program 2 "$results")
        ratio=""
        share=""
        if [ $program = fgload ]; then
          ratio=$(awk -v w="$wall" -v f="$floorWall" 'BEGIN { printf "%.3f", w / f }')
          share=$(awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
            END { printf "%.1f%% (%d commits, %d early)", 100 * v["commit_share"], v["commits"], v["early_commits"] }' \
            "$results.stats")
        fi
        printf '| %s | %s | %s | %.2f | %.2f | %.2f | %s | %s | %s |\n' "$name" "$order" "$program" "$wall" \
          "$(median $program 3 "$results")" "$(median $program 4 "$results")" "$(mib "$(median $program 5 "$results")")" \
          "$ratio" "$share"
      done
    done
  fi
fi
echo
if [ -n "$vs" ]; then
  echo "Medians of $runs runs on $cores cores, fgload and the other binary swapping places every run."
else
  echo "Medians of $runs alternated runs on $cores cores. Floor RSS: peak less the resident input it holds."
fi
echo "Raw results: $out/results_*.txt (program wall user sys rss_kib)."

if [ "$micro" = 1 ]; then
  echo
  "$build/bench/reader_bench" --benchmark_min_time=2
fi
