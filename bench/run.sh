#!/usr/bin/env bash
# Times Tavjoin against cat on the same three channel files of about 85 MiB
# each, in alternating runs, once with frames that carry no noise data and
# once with random control bytes. Prints each median wall time, the ratio,
# and Tavjoin's peak resident memory.
#
#   bench/run.sh [runs]        (default 9 runs of each command per set)
#
# Each run writes a new file: the previous output is removed before the
# clock starts, or the freeing of its pages would be charged to whichever
# command happens to run next.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-9}
size=$((85 * 1024 * 1024))
data=build/bench

[ -x /usr/bin/time ] || { echo "bench/run.sh: needs GNU time (Debian: time)" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release --target Tavjoin channel_generator >/dev/null
tavjoin=build/release/Tavjoin
mkdir -p "$data"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Wall seconds of one command that writes the file $1; console output to /dev/null.
seconds() {
    local output=$1 start end
    shift
    rm -f "$output"
    sync "$data"
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

for kind in quiet noisy; do
    for channel in 1 2 3; do
        file=$data/$kind$channel.bin
        [ -s "$file" ] || build/release/channel_generator "$kind" "$size" "$channel" >"$file"
    done
    set -- "$data/${kind}1.bin" "$data/${kind}2.bin" "$data/${kind}3.bin"
    tavjoin_times=() cat_times=()
    for ((run = 0; run < runs; run++)); do
        tavjoin_times+=("$(seconds "$data/mixed.bin" "$tavjoin" "$data/mixed.bin" "$@")")
        cat_times+=("$(seconds "$data/copied.bin" sh -c 'exec cat "$@" >"$0"' "$data/copied.bin" "$@")")
    done
    tavjoin_median=$(printf '%s\n' "${tavjoin_times[@]}" | median)
    cat_median=$(printf '%s\n' "${cat_times[@]}" | median)
    rm -f "$data/mixed.bin"
    peak_kib=$(/usr/bin/time -f %M "$tavjoin" "$data/mixed.bin" "$@" 2>&1 >/dev/null | tail -n 1)
    awk -v kind="$kind" -v t="$tavjoin_median" -v c="$cat_median" -v m="$peak_kib" \
        'BEGIN { printf "%-6s Tavjoin %.3f s   cat %.3f s   ratio %.2f   Tavjoin peak memory %d KiB\n", kind, t, c, t / c, m }'
done
rm -f "$data/mixed.bin" "$data/copied.bin"
