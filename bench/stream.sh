#!/usr/bin/env bash
# Times the library's streaming mix from memory to memory
# (bench/stream_bench.cpp) in pieces of 64 KiB and of 4 KiB, beside the
# tool's own mix of the same channels from the page cache into /dev/null
# without file threads (TAVJOIN_THREADS=0), on 1, 2 and 3 channels of the
# three kinds (see bench/channel_generator.cpp). The three commands run in
# paired rounds, each round beginning with a different one; a round's
# ratios are each streaming mix's time over the tool's in that round.
# Prints a markdown table of the medians and the quartiles of the ratios.
#
#   bench/stream.sh [rounds [MiB]]    (default 11 rounds, channels of 64 MiB)
#
# The tool's time is its whole run (start, reads, mixing, exit), the
# streaming mix's only the mix: its channels are in memory before its clock
# starts, as a caller's are.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-11}
mib=${2:-64}
data=build/bench
generator=build/release/channel_generator
# shellcheck source=bench/common.sh
source bench/common.sh
tavjoin=build/release/Tavjoin
stream_bench=build/release/stream_bench

cmake --preset release >/dev/null
cmake --build --preset release --target Tavjoin channel_generator stream_bench >/dev/null
mkdir -p "$data"
# The tool without file threads; stream_bench does not read it.
export TAVJOIN_THREADS=0

# The wall time of a command in seconds.
seconds_of() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    awk "BEGIN { printf \"%.6f\", ($end - $start) / 1e9 }"
}

echo "| Channels | Kind | Tool (s) | 64 KiB pieces (s) | 64 KiB / tool | 4 KiB pieces (s) | 4 KiB / tool |"
echo "|---------:|------|---------:|------------------:|--------------:|-----------------:|-------------:|"
for count in 1 2 3; do
    for kind in quiet noisy never-resync; do
        make_channels "$kind" "$mib" "$count"
        cat "${channels[@]}" >/dev/null
        tool=() large=() small=() large_ratio=() small_ratio=()
        for ((round = 0; round < rounds; round++)); do
            for ((turn = 0; turn < 3; turn++)); do
                case $(((round + turn) % 3)) in
                    0) t=$(seconds_of "$tavjoin" /dev/null "${channels[@]}") ;;
                    1) l=$("$stream_bench" 65536 "${channels[@]}" 2>/dev/null) ;;
                    2) s=$("$stream_bench" 4096 "${channels[@]}" 2>/dev/null) ;;
                esac
            done
            tool+=("$t") large+=("$l") small+=("$s")
            large_ratio+=("$(awk "BEGIN { print $l / $t }")")
            small_ratio+=("$(awk "BEGIN { print $s / $t }")")
        done
        printf '| %d | %s | %.3f | %.3f | %s | %.3f | %s |\n' "$count" "$kind" "$(median "${tool[@]}")" \
            "$(median "${large[@]}")" "$(bracketed_quartiles 2 "${large_ratio[@]}")" "$(median "${small[@]}")" \
            "$(bracketed_quartiles 2 "${small_ratio[@]}")"
    done
done
