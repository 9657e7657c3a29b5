#!/usr/bin/env bash
# Records a whole lab update (every component, the FPGA with its 1 MiB
# image) and replays it: prints the recording's size, what it holds and how
# long the recorded run and the replay took.
#   bench/replay/whole_update.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lab_bench.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {
    local home=$work/home-$1
    shift
    mkdir -p "$home"
    HOME=$home XDG_STATE_HOME=$home/state XDG_CACHE_HOME=$home/cache "$program" "$@" \
        >"$home/out" 2>"$home/err" </dev/null
}

start=$EPOCHREALTIME
run record --record "$work/whole.ksr" update --yes
recorded=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
size=$(stat -c %s "$work/whole.ksr")
lines=$(zcat "$work/whole.ksr" | wc -l)
echo "recording: $size bytes ($lines events), recorded run ${recorded} s"
start=$EPOCHREALTIME
set +e
run replay --replay "$work/whole.ksr"
code=$?
set -e
replayed=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
echo "replay: exit code $code in ${replayed} s (the program's own figure: $(grep -o 'in [0-9.]* s' "$work/home-replay/err" | tail -1))"
