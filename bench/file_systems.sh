#!/usr/bin/env bash
# One channel on the file systems it meets: tmpfs and ext4, which copy, and
# XFS with reflinks and btrfs, which share blocks, so that Tavjoin clones the
# channel into the destination and reads it only for the warnings. Each file
# system is made here, as root: ext4, XFS and btrfs on loop-mounted images
# in build/bench, tmpfs a mount of its own; all are unmounted, detached and
# removed on every way out.
#
#   bench/file_systems.sh [--rounds R] [--mib M]... [--only FS]... [--against BINARY] [--cpus LIST]
#
# Channels of M MiB (default 85 and 1024), quiet, noisy and never-resync
# (bench/channel_generator.cpp), copied onto each file system. Every round
# runs the I/O floor (bench/io_floor.cpp, the channel copied by a read and
# write loop on the same file system), Tavjoin and, with --against, another
# binary (the tool before a change), in turns, each round beginning with
# another; the table gives the medians of R rounds (default 5) and, paired
# by round, the median and quartiles of the ratios to the floor's wall time
# and processor time (user and system, of every process of the command).
# The rows "count" are the count of the warnings alone, `Tavjoin /dev/null
# chan | grep -c Warning`, against the same floor: of the quiet channel,
# which has none, the read and the frame finder alone; of the noisy one,
# mostly the warnings' 27 bytes each through the pipe and grep. With
# --cpus, every command runs on those processors alone (taskset).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
sizes=()
only=()
against=
cpus=
while [ $# -gt 0 ]; do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --mib) sizes+=("$2"); shift 2 ;;
        --only) only+=("$2"); shift 2 ;;
        --against) against=$2; shift 2 ;;
        --cpus) cpus=$2; shift 2 ;;
        *) echo "bench/file_systems.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(85 1024)
[ ${#only[@]} -gt 0 ] || only=(tmpfs ext4 xfs btrfs)
[ "$(id -u)" -eq 0 ] || { echo "bench/file_systems.sh: needs root, to mount the file systems" >&2; exit 1; }

data=build/bench
generator=build/release/channel_generator
# shellcheck source=bench/common.sh
source bench/common.sh
tavjoin=build/release/Tavjoin
io_floor=build/release/io_floor
cmake --preset release >/dev/null
cmake --build --preset release --target Tavjoin channel_generator io_floor >/dev/null
mkdir -p "$data"

largest=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -1)
# The channel, the destination and the floor's copy, with room to spare.
image_mib=$((3 * largest + 512))
mount_point=
device=
image=
release_file_system() {
    [ -z "$mount_point" ] || umount "$mount_point"
    [ -z "$device" ] || losetup -d "$device"
    [ -z "$image" ] || rm -f "$image"
    [ -z "$mount_point" ] || rmdir "$mount_point"
    mount_point='' device='' image=''
}
timing=$(mktemp)
trap 'release_file_system; rm -f "$timing"' EXIT

# Makes and mounts a file system of that kind; sets mount_point.
make_file_system() {
    mount_point=$(realpath "$data")/fs-$1
    mkdir -p "$mount_point"
    if [ "$1" = tmpfs ]; then
        mount -t tmpfs -o size=${image_mib}M tmpfs "$mount_point"
        return
    fi
    image=$data/fs-$1.img
    rm -f "$image"
    truncate -s ${image_mib}M "$image"
    case $1 in
        ext4) mkfs.ext4 -q "$image" ;;
        xfs) mkfs.xfs -q -m reflink=1 "$image" ;;
        btrfs) mkfs.btrfs -q "$image" >/dev/null ;;
    esac
    device=$(losetup --find --show "$image")
    mount "$device" "$mount_point"
}

# Runs "$@"; sets `seconds` to its wall time and `processor` to the user
# and system time of its processes. The last output goes first, and the
# folder is synced, so that freeing its blocks is charged to none.
time_run() {
    local start end TIMEFORMAT='%3U %3S'
    rm -f "$mount_point/out.bin"
    sync -f "$mount_point"
    start=${EPOCHREALTIME/[.,]/}
    { time "$@"; } 2>"$timing"
    end=${EPOCHREALTIME/[.,]/}
    seconds=$(awk -v us=$((end - start)) 'BEGIN { printf "%.4f", us / 1e6 }')
    processor=$(tail -1 "$timing" | awk '{ printf "%.3f", $1 + $2 }')
}

# The median and the quartiles of the ratios of two lists of times, paired
# by round: "m (q1–q3)".
paired_ratios() {  # "times a" "times b"
    # shellcheck disable=SC2086 # the times are words
    paste <(printf '%s\n' $1) <(printf '%s\n' $2) | awk '{ print ($2 > 0 ? $1 / $2 : 0) }' | sort -g |
        awk '{ v[NR] = $1 } END { printf "%.2f (%.2f–%.2f)", v[int((NR + 1) / 2)], v[int((NR + 3) / 4)], v[int((3 * NR + 3) / 4)] }'
}

on_cpus=()
[ -z "$cpus" ] || on_cpus=(taskset -c "$cpus")
floor_run() { "${on_cpus[@]}" "$io_floor" "$mount_point/out.bin" "$mount_point/chan.bin" >/dev/null; }
tavjoin_run() { "${on_cpus[@]}" "$tavjoin" "$mount_point/out.bin" "$mount_point/chan.bin" >/dev/null; }
against_run() { "${on_cpus[@]}" "$against" "$mount_point/out.bin" "$mount_point/chan.bin" >/dev/null; }
count_run() { "${on_cpus[@]}" "$tavjoin" /dev/null "$mount_point/chan.bin" | grep -c Warning >/dev/null || true; }
against_count_run() {
    "${on_cpus[@]}" "$against" /dev/null "$mount_point/chan.bin" | grep -c Warning >/dev/null || true
}

commands=(floor tavjoin)
[ -z "$against" ] || commands+=(against)
echo "Medians of $rounds rounds, one channel, $(nproc) processors${cpus:+ (taskset -c $cpus)}; $(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(uname -sr)."
echo
if [ -n "$against" ]; then
    echo "| File system | MiB | Set | Floor s | Tavjoin s | Tavjoin / floor | processor | Before s | Before / floor | processor |"
    echo "|-------------|----:|-----|--------:|----------:|----------------:|----------:|---------:|---------------:|----------:|"
else
    echo "| File system | MiB | Set | Floor s | Tavjoin s | Tavjoin / floor | processor |"
    echo "|-------------|----:|-----|--------:|----------:|----------------:|----------:|"
fi
for fs in "${only[@]}"; do
    make_file_system "$fs"
    for mib in "${sizes[@]}"; do
        for kind in quiet noisy never-resync "count quiet" "count noisy"; do
            source_kind=$kind
            run_commands=("${commands[@]}")
            if [ "${kind% *}" = count ]; then
                source_kind=${kind#* }
                run_commands=(floor count)
                [ -z "$against" ] || run_commands+=(against_count)
            fi
            cp "$(channel "$source_kind" "$mib" 1)" "$mount_point/chan.bin"
            declare -A times=() processor_times=()
            for ((round = 0; round < rounds; round++)); do
                for ((turn = 0; turn < ${#run_commands[@]}; turn++)); do
                    command=${run_commands[(round + turn) % ${#run_commands[@]}]}
                    time_run "${command}_run"
                    times[$command]+="$seconds "
                    processor_times[$command]+="$processor "
                done
            done
            line="| $fs | $mib | $kind |"
            for command in "${run_commands[@]}"; do
                # shellcheck disable=SC2086 # the times are words
                m=$(median ${times[$command]})
                if [ "$command" = floor ]; then
                    line+=$(awk -v m="$m" 'BEGIN { printf " %.3f |", m }')
                else
                    line+=$(awk -v m="$m" 'BEGIN { printf " %.3f |", m }')
                    line+=" $(paired_ratios "${times[$command]}" "${times[floor]}") |"
                    line+=" $(paired_ratios "${processor_times[$command]}" "${processor_times[floor]}") |"
                fi
            done
            echo "$line"
            unset times processor_times
            rm -f "$mount_point/chan.bin" "$mount_point/out.bin"
        done
    done
    release_file_system
done
