#!/usr/bin/env bash
# Times the library's mix of open files (bench/descriptor_bench.cpp, which
# opens the files and mixes them through tavjoin.h with the library's
# threads) beside the tool on the same files, into a file of the same
# folder, on 1, 2 and 3 channels of the three kinds (see
# bench/channel_generator.cpp); with --baseline, a third command, another
# build of the tool (main's, say), in the same rounds. The commands run in
# paired rounds, each round beginning with a different one; a round's
# ratios are the library's time over the tool's, and the tool's over the
# baseline's. Prints a markdown table of the medians and of the quartiles
# of the ratios.
#
#   bench/descriptor.sh [--baseline TAVJOIN] [--console-file] [rounds [MiB]]
#                                      (default 9 rounds, channels of 64 MiB)
#
# Each run writes a new file: the previous output is removed and the folder
# synced before the clock starts. The console goes to /dev/null, or with
# --console-file to a file of the folder, where the tool prints its
# warnings on a thread of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=
console=/dev/null
while [ $# -gt 0 ]; do
    case $1 in
        --baseline) baseline=$(realpath "$2"); shift ;;
        --console-file) console=build/bench/console.txt ;;
        *) break ;;
    esac
    shift
done
rounds=${1:-9}
mib=${2:-64}
data=build/bench
output=$data/out.bin
generator=build/release/channel_generator
# shellcheck source=bench/common.sh
source bench/common.sh
tavjoin=build/release/Tavjoin
descriptor_bench=build/release/descriptor_bench

cmake --preset release >/dev/null
cmake --build --preset release --target Tavjoin channel_generator descriptor_bench >/dev/null
mkdir -p "$data"

# The wall time of a command in seconds, into a fresh output.
seconds_of() {
    local start end
    rm -f "$output" "$data/console.txt"
    sync "$data"
    start=${EPOCHREALTIME/[.,]/}
    "$@" >"$console" 2>/dev/null || { echo "bench/descriptor.sh: $* failed" >&2; exit 1; }
    end=${EPOCHREALTIME/[.,]/}
    awk -v us=$((end - start)) 'BEGIN { printf "%.4f", us / 1e6 }'
}

commands=(tool library)
[ -z "$baseline" ] || commands+=(baseline)
echo "Median of $rounds paired rounds, channels of $mib MiB, the console to $console, $(nproc) processors; $(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(findmnt -n -o FSTYPE -T "$data"), $(uname -sr)."
echo
if [ -z "$baseline" ]; then
    echo "| Channels | Kind | Tool s | Library s | Library / tool |"
    echo "|---------:|------|-------:|----------:|---------------:|"
else
    echo "| Channels | Kind | Tool s | Library s | Baseline s | Library / tool | Tool / baseline |"
    echo "|---------:|------|-------:|----------:|-----------:|---------------:|----------------:|"
fi
for count in 1 2 3; do
    for kind in quiet noisy never-resync; do
        make_channels "$kind" "$mib" "$count"
        cat "${channels[@]}" >/dev/null
        tool=() library=() base=() library_ratio=() base_ratio=()
        for ((round = 0; round < rounds; round++)); do
            for ((turn = 0; turn < ${#commands[@]}; turn++)); do
                case ${commands[(round + turn) % ${#commands[@]}]} in
                    tool) t=$(seconds_of "$tavjoin" "$output" "${channels[@]}") ;;
                    library) l=$(seconds_of "$descriptor_bench" "$output" "${channels[@]}") ;;
                    baseline) b=$(seconds_of "$baseline" "$output" "${channels[@]}") ;;
                esac
            done
            tool+=("$t") library+=("$l")
            library_ratio+=("$(awk "BEGIN { print $l / $t }")")
            if [ -n "$baseline" ]; then
                base+=("$b")
                base_ratio+=("$(awk "BEGIN { print $t / $b }")")
            fi
        done
        if [ -z "$baseline" ]; then
            printf '| %d | %s | %.3f | %.3f | %s |\n' "$count" "$kind" "$(median "${tool[@]}")" \
                "$(median "${library[@]}")" "$(bracketed_quartiles 3 "${library_ratio[@]}")"
        else
            printf '| %d | %s | %.3f | %.3f | %.3f | %s | %s |\n' "$count" "$kind" "$(median "${tool[@]}")" \
                "$(median "${library[@]}")" "$(median "${base[@]}")" "$(bracketed_quartiles 3 "${library_ratio[@]}")" \
                "$(bracketed_quartiles 3 "${base_ratio[@]}")"
        fi
    done
done
rm -f "$output" "$data/console.txt"
