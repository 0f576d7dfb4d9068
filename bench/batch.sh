#!/usr/bin/env bash
# Many mixes at once, as users run them (xargs -P, a build farm's jobs side
# by side), and one mix alone: Tavjoin as it chooses its threads against
# the same binary with none (TAVJOIN_THREADS=0), or against another binary.
#
#   bench/batch.sh [--rounds R] [--waves W] [--mib M] [--only batch|alone]...
#                  [--against BINARY]
#
# A batch is N mixes started at once, N the processors this run may use
# and twice as many, in W waves (default 3), each wave started once the
# last has ended. Each mix has channel files of its own (M MiB, default 16;
# quiet, noisy and never-resync, one to three channels, in turn) and its own
# destination, all in tmpfs (/dev/shm), its console to /dev/null. One mix
# alone is each of the three kinds of one, two and three channels, three
# times over, one after the other. Every round times both commands once,
# each round beginning with the other, and gives their ratios; the table
# gives the median of R rounds' ratios (default 15) with their quartiles,
# of the wall time and of the processor time (user + system) of the whole
# batch.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=15
waves=3
mib=16
only=()
against=
while [ $# -gt 0 ]; do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --waves) waves=$2; shift 2 ;;
        --mib) mib=$2; shift 2 ;;
        --only) only+=("$2"); shift 2 ;;
        --against) against=$2; shift 2 ;;
        *) echo "bench/batch.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ ${#only[@]} -gt 0 ] || only=(batch alone)

tools=build/release
data=build/bench
generator=$tools/channel_generator
# shellcheck source=bench/common.sh
source bench/common.sh
cmake --preset release >/dev/null
cmake --build --preset release --target Tavjoin channel_generator >/dev/null
mkdir -p "$data"
tavjoin=$PWD/$tools/Tavjoin
other=${against:+$(realpath "$against")}
work=$(mktemp -d /dev/shm/tavjoin-batch.XXXXXX)
trap 'rm -rf "$work"' EXIT

processors=$(nproc)
kinds=(quiet noisy never-resync)

# Mix i of a batch: kind i mod 3, 1 + (i / 3) mod 3 channels, in folder mix-i.
prepare_mixes() {  # count
    local i number kind channels
    for ((i = 0; i < $1; i++)); do
        [ -d "$work/mix-$i" ] && continue
        mkdir "$work/mix-$i"
        kind=${kinds[i % 3]}
        channels=$((1 + (i / 3) % 3))
        for ((number = 1; number <= channels; number++)); do
            cp "$(channel "$kind" "$mib" "$number")" "$work/mix-$i/chan$number.bin"
        done
    done
}

# Runs a batch of $2 mixes in $3 waves with binary $1 ("" in $4: TAVJOIN_THREADS
# unset, else its value).
batch() {
    local binary=$1 count=$2 wave_count=$3 setting=$4 wave i
    for ((wave = 0; wave < wave_count; wave++)); do
        for ((i = 0; i < count; i++)); do
            if [ -n "$setting" ]; then
                TAVJOIN_THREADS=$setting "$binary" "$work/mix-$i/out.bin" "$work"/mix-$i/chan*.bin >/dev/null &
            else
                "$binary" "$work/mix-$i/out.bin" "$work"/mix-$i/chan*.bin >/dev/null &
            fi
        done
        wait
    done
}

# One mix alone of $2 channels, each kind three times, one after the other.
alone() {
    local binary=$1 channels=$2 setting=$3 repeat kind i
    for ((repeat = 0; repeat < 3; repeat++)); do
        for kind in 0 1 2; do
            # Mixes 0 to 8 are every kind and channel count.
            i=$((kind + 3 * (channels - 1)))
            if [ -n "$setting" ]; then
                TAVJOIN_THREADS=$setting "$binary" "$work/mix-$i/out.bin" "$work"/mix-$i/chan*.bin >/dev/null
            else
                "$binary" "$work/mix-$i/out.bin" "$work"/mix-$i/chan*.bin >/dev/null
            fi
        done
    done
}
export -f batch alone
export work

# Times `bash -c "$1"`; sets `times` to "wall processor" seconds.
TIMEFORMAT='%3R %3U %3S'
timed() {
    rm -f "$work"/mix-*/out.bin
    local line
    line=$({ time bash -c "$1" >/dev/null; } 2>&1 | tail -n 1)
    times=$(awk -v t="$line" 'BEGIN { split(t, f, " "); printf "%s %.3f", f[1], f[2] + f[3] }')
}

# The commands compared: this binary as it chooses, and either the same with
# no threads or the other binary as it chooses.
compared_label=${against:+$against}
compared_label=${compared_label:-TAVJOIN_THREADS=0}

quartiles() {  # values: "median (first quartile to third)"
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
        function at(p,   r, i) { r = 1 + (NR - 1) * p; i = int(r); return v[i] + (r - i) * (v[i + 1] - v[i]) }
        END { v[NR + 1] = v[NR]; printf "%.2f (%.2f–%.2f)", at(0.5), at(0.25), at(0.75) }'
}

# Runs the case of command template $2 (with BINARY and SETTING in it) for
# $rounds rounds and prints its row, labelled $1.
compare() {
    local label=$1 template=$2 round turn command walls=() cpus=() this_walls=() other_walls=()
    local -A result
    for ((round = 0; round < rounds; round++)); do
        for ((turn = 0; turn < 2; turn++)); do
            if [ $(((round + turn) % 2)) -eq 0 ]; then
                command=${template//BINARY/$tavjoin}
                command=${command//SETTING/\"\"}
                timed "$command"
                result[this]=$times
            else
                command=${template//BINARY/${other:-$tavjoin}}
                if [ -n "$other" ]; then command=${command//SETTING/\"\"}; else command=${command//SETTING/0}; fi
                timed "$command"
                result[other]=$times
            fi
        done
        read -r tw tc <<<"${result[this]}"
        read -r ow oc <<<"${result[other]}"
        walls+=("$(awk -v a="$tw" -v b="$ow" 'BEGIN { printf "%.4f", a / b }')")
        cpus+=("$(awk -v a="$tc" -v b="$oc" 'BEGIN { printf "%.4f", a / b }')")
        this_walls+=("$tw")
        other_walls+=("$ow")
    done
    echo "| $label | $(quartiles "${walls[@]}") | $(quartiles "${cpus[@]}") | $(median "${this_walls[@]}") | $(median "${other_walls[@]}") |"
}

echo "$rounds rounds, channels of $mib MiB in tmpfs, $processors processors; $(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(uname -sr)."
echo "Ratios of this build as it chooses its threads to $compared_label: median of the rounds (quartiles)."
echo
echo "| Case | Wall | Processor time | This wall s | $compared_label wall s |"
echo "|------|-----:|---------------:|------------:|------:|"
prepare_mixes $((2 * processors > 9 ? 2 * processors : 9))
for case in "${only[@]}"; do
    case $case in
        batch)
            for count in "$processors" $((2 * processors)); do
                compare "$count mixes at once, $waves waves" "batch BINARY $count $waves SETTING"
            done
            ;;
        alone)
            for channels in 1 2 3; do
                compare "one mix alone, $channels channel$([ "$channels" -gt 1 ] && echo s), 9 runs" "alone BINARY $channels SETTING"
            done
            ;;
        *) echo "bench/batch.sh: unknown case $case" >&2; exit 2 ;;
    esac
done
