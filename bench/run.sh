#!/usr/bin/env bash
# Times Tavjoin on 1, 2 and 3 channel files of 85 MiB of three kinds (see
# bench/channel_generator.cpp): quiet (no frame warns), noisy (random control
# bytes) and never-resync (no walk from frame to frame begun off a frame start
# ever meets one). Beside it run the I/O floor (bench/io_floor.cpp: the same
# files copied by a read and write loop that does no mixing) and cat. Prints a
# markdown table of the median wall times, Tavjoin's ratios to the floor and
# to cat, and Tavjoin's peak resident memory.
#
#   bench/run.sh [runs [MiB]]              (default 9 runs of each command
#                                          a row, channels of 85 MiB)
#   bench/run.sh --one-core [runs [MiB]]   (the same, every command on the
#                                          first processor it may use alone)
#   bench/run.sh --implementations [--one-core] [runs [MiB]]
#                                          (three release builds of Tavjoin
#                                          side by side, in the same rounds:
#                                          TAVJOIN_PORTABLE, TAVJOIN_AVX2=OFF
#                                          (the 16-byte vectors on x86-64) and
#                                          the default (AVX2 where it runs);
#                                          their times and ratios to the floor)
#   bench/run.sh --windows [runs [MiB]]    (default 3 runs, 4 MiB; see
#                                          windows_bench below)
#
# Each run writes a new file: the previous output is removed and the folder
# synced before the clock starts, or the freeing of its pages would be
# charged to whichever command happens to run next. The commands take turns,
# each run beginning with a different one, and their console output goes to
# /dev/null.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=false
implementations=false
one_core=()
while [ $# -gt 0 ]; do
    case $1 in
        --windows) windows=true ;;
        # The first processor that this run may use: on a shared machine,
        # one of those it was given.
        --one-core) one_core=(taskset -c "$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')") ;;
        --implementations) implementations=true ;;
        *) break ;;
    esac
    shift
done
data=build/bench
output=$data/out.bin
console=$data/console.txt
generator=build/release/channel_generator
# shellcheck source=bench/common.sh
source bench/common.sh
tavjoin=build/release/Tavjoin
io_floor=build/release/io_floor

[ -x /usr/bin/time ] || { echo "bench/run.sh: needs GNU time (Debian: time)" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release --target Tavjoin channel_generator io_floor >/dev/null
mkdir -p "$data"

# The builds that --implementations sets side by side, by label.
implementation_labels=(portable "16-byte vectors" AVX2)
declare -A implementation_options=([portable]=-DTAVJOIN_PORTABLE=ON ["16-byte vectors"]=-DTAVJOIN_AVX2=OFF [AVX2]=)
declare -A implementation_folders=([portable]=build/bench-portable ["16-byte vectors"]=build/bench-vectors [AVX2]=build/release)
build_implementations() {
    local label folder
    for label in "${implementation_labels[@]}"; do
        folder=${implementation_folders[$label]}
        [ "$folder" = build/release ] && continue
        cmake --preset release -B "$folder" ${implementation_options[$label]} >/dev/null
        cmake --build "$folder" --target Tavjoin >/dev/null
    done
}

# Runs "$@" into a fresh output; sets `seconds` to its wall time and `status`
# to its exit status.
time_run() {
    local start end
    rm -f "$output" "$console"
    sync "$data"
    status=0
    start=${EPOCHREALTIME/[.,]/}
    "$@" || status=$?
    end=${EPOCHREALTIME/[.,]/}
    seconds=$(awk -v us=$((end - start)) 'BEGIN { printf "%.4f", us / 1e6 }')
}

tavjoin_run() { "${one_core[@]}" "$tavjoin" "$output" "$@" >/dev/null; }
implementation_run() { "${one_core[@]}" "${implementation_folders[$1]}/Tavjoin" "$output" "${@:2}" >/dev/null; }
floor_run() { "${one_core[@]}" "$io_floor" "$output" "$@" >/dev/null; }
cat_run() { "${one_core[@]}" cat "$@" >"$output"; }

linux_bench() {
    local runs=${1:-9} mib=${2:-85} commands=(tavjoin floor cat) kind count run turn command peak_kib
    local -A times
    local processors="$(nproc) processors"
    [ ${#one_core[@]} -eq 0 ] || processors="one processor (${one_core[*]})"
    echo "Median of $runs runs, channels of $mib MiB, $processors; $(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(findmnt -n -o FSTYPE -T "$data"), $(uname -sr)."
    echo
    echo "| Set | Channels | Tavjoin s | Floor s | cat s | Ratio to floor | Ratio to cat | Peak KiB |"
    echo "|-----|---------:|----------:|--------:|------:|---------------:|-------------:|---------:|"
    for kind in quiet noisy never-resync; do
        for count in 1 2 3; do
            make_channels "$kind" "$mib" "$count"
            times=([tavjoin]= [floor]= [cat]=)
            for ((run = 0; run < runs; run++)); do
                for ((turn = 0; turn < 3; turn++)); do
                    command=${commands[(run + turn) % 3]}
                    time_run "${command}_run" "${channels[@]}"
                    [ "$status" -eq 0 ] || { echo "bench/run.sh: $command failed with status $status" >&2; exit 1; }
                    times[$command]+="$seconds "
                done
            done
            rm -f "$output"
            peak_kib=$(/usr/bin/time -f %M "${one_core[@]}" "$tavjoin" "$output" "${channels[@]}" 2>&1 >/dev/null | tail -n 1)
            awk -v set="$kind" -v count="$count" -v m="$peak_kib" \
                -v t="$(median ${times[tavjoin]})" -v f="$(median ${times[floor]})" -v c="$(median ${times[cat]})" \
                'BEGIN { printf "| %s | %d | %.3f | %.3f | %.3f | %.2f | %.2f | %d |\n", set, count, t, f, c, t / f, t / c, m }'
        done
    done
}

# The builds of --implementations in the same alternated rounds as the floor
# and cat: each one's median time and its ratio to the floor's.
implementations_bench() {
    local runs=${1:-9} mib=${2:-85} commands=(floor cat "${implementation_labels[@]}") kind count run turn command
    local label line
    local -A times
    local processors="$(nproc) processors"
    [ ${#one_core[@]} -eq 0 ] || processors="one processor (${one_core[*]})"
    build_implementations
    echo "Median of $runs runs, channels of $mib MiB, $processors; $(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(findmnt -n -o FSTYPE -T "$data"), $(uname -sr)."
    echo
    line="| Set | Channels | Floor s | cat s |"
    for label in "${implementation_labels[@]}"; do line+=" $label s |"; done
    for label in "${implementation_labels[@]}"; do line+=" $label / floor |"; done
    echo "$line"
    echo "|-----|---------:|--------:|------:|$(printf -- '---:|%.0s' "${implementation_labels[@]}" "${implementation_labels[@]}")"
    for kind in quiet noisy never-resync; do
        for count in 1 2 3; do
            make_channels "$kind" "$mib" "$count"
            times=()
            for ((run = 0; run < runs; run++)); do
                for ((turn = 0; turn < ${#commands[@]}; turn++)); do
                    command=${commands[(run + turn) % ${#commands[@]}]}
                    case $command in
                        floor | cat) time_run "${command}_run" "${channels[@]}" ;;
                        *) time_run implementation_run "$command" "${channels[@]}" ;;
                    esac
                    [ "$status" -eq 0 ] || { echo "bench/run.sh: $command failed with status $status" >&2; exit 1; }
                    times[$command]+="$seconds "
                done
            done
            local medians=()
            for command in "${commands[@]}"; do medians+=("$(median ${times[$command]})"); done
            printf '%s\n' "${medians[@]}" | awk -v set="$kind" -v count="$count" \
                '{ m[NR] = $1 } END { line = sprintf("| %s | %d |", set, count)
                                      for (i = 1; i <= NR; i++) line = line sprintf(" %.3f |", m[i])
                                      for (i = 3; i <= NR; i++) line = line sprintf(" %.2f |", m[i] / m[1])
                                      print line }'
        done
    done
}

# The Windows build under wine beside the Linux build, on three noisy
# channels of 4 MiB by default (a warning for every other frame), with the console
# output going to a file, to a pipe and to the null device (NUL through cmd
# under wine, /dev/null on Linux); the first row is a run that only prints
# the usage: the cost of starting the program. A wine run that takes longer
# than $limit seconds is stopped (killed 5 s later if it lingers), shown as
# such, and not run again.
exe=build/windows/Tavjoin.exe
limit=30
windows_bench() {
    local runs=${1:-3} mib=${2:-4} targets=(usage file pipe NUL) run turn target
    local -A labels=([usage]="nothing (usage only)" [file]="a file" [pipe]="a pipe" [NUL]="NUL (/dev/null on Linux)")
    local -A times timed_out
    export WINEDEBUG=-all
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target Tavjoin >/dev/null
    exe_path=$(winepath -w "$exe")
    make_channels noisy "$mib" 3
    wine "$exe" >/dev/null  # starts the wine server, untimed
    echo "Median of $runs runs, 3 noisy channels of $mib MiB; $(wine --version), $(uname -sr)."
    echo
    echo "| Console output to | Linux s | Windows under wine s | Windows / Linux |"
    echo "|-------------------|--------:|---------------------:|----------------:|"
    for ((run = 0; run < runs; run++)); do
        for target in "${targets[@]}"; do
            for ((turn = 0; turn < 2; turn++)); do
                if [ $(((run + turn) % 2)) -eq 0 ]; then
                    time_run "linux_$target" "${channels[@]}"
                    [ "$status" -eq 0 ] || { echo "bench/run.sh: Tavjoin failed with status $status" >&2; exit 1; }
                    times[linux $target]+="$seconds "
                elif [ -z "${timed_out[$target]:-}" ]; then
                    time_run "wine_$target" "${channels[@]}"
                    case $status in
                        0) times[wine $target]+="$seconds " ;;
                        124 | 137) timed_out[$target]=yes ;;
                        *) echo "bench/run.sh: Tavjoin.exe failed with status $status" >&2; exit 1 ;;
                    esac
                fi
            done
        done
    done
    for target in "${targets[@]}"; do
        awk -v label="${labels[$target]}" -v l="$(median ${times[linux $target]})" \
            -v w="$(median ${times[wine $target]:-})" -v stopped="${timed_out[$target]:+$limit}" \
            'BEGIN { if (stopped != "") printf "| %s | %.3f | stopped after %d | > %.0f |\n", label, l, stopped, stopped / l
                     else printf "| %s | %.3f | %.3f | %.1f |\n", label, l, w, w / l }'
    done
}

# The commands of windows_bench, named by system and console output; cmd,
# which gives NUL, is handed the executable's Windows name.
linux_usage() { "$tavjoin" >/dev/null; }
linux_file() { "$tavjoin" "$output" "$@" >"$console"; }
linux_pipe() { "$tavjoin" "$output" "$@" | cat >/dev/null; }
linux_NUL() { "$tavjoin" "$output" "$@" >/dev/null; }
wine_usage() { timeout -k 5 "$limit" wine "$exe" >/dev/null; }
wine_file() { timeout -k 5 "$limit" wine "$exe" "$output" "$@" >"$console"; }
wine_pipe() { timeout -k 5 "$limit" wine "$exe" "$output" "$@" | cat >/dev/null; }
wine_NUL() { timeout -k 5 "$limit" wine cmd /c "$exe_path $output $* > NUL"; }

if $windows; then
    windows_bench "$@"
elif $implementations; then
    implementations_bench "$@"
else
    linux_bench "$@"
fi
rm -f "$output" "$console"
