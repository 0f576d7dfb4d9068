#!/usr/bin/env bash
# Times Tavjoin where users run it, beside other binaries of it (an older
# commit's, built elsewhere) in the same rounds: each round runs every
# command once, each round beginning with a different one, into a fresh
# destination; the tables give medians. Needs root for the CPU quota (a
# cgroup v1 cpu group or a cgroup v2 one, made and removed here) and the
# processors named below free of other work.
#
#   bench/scenarios.sh [--runs N] [--only SCENARIO]... [NAME=BINARY]...
#
# The binary of this tree (build/release/Tavjoin) is "this"; NAME=BINARY
# adds others. Scenarios (all of them by default):
#   live     one noisy channel of 32 MiB from a pipe, console to a pipe, on
#            two processors (0,1) that a spinning process each keeps busy: fed
#            through a 4 KiB pipe (bench/pipe_feeder.cpp) and through cat;
#            and two channels, the first of them live (4 KiB)
#   quota    in a cgroup held to half a processor (50 ms of 100), every
#            processor of the affinity mask visible, against the same binary
#            on one processor in the same group: three noisy, one quiet (five
#            runs a command, which the table gives in one time)
#   two      on two idle processors (0,1) against one (0), every set, with
#            the floor on two; wall and processor time (user + system)
#   every    every processor of the affinity mask against one: processor time
#   log      noisy channels, console to a file, against the floor that
#            writes the same warnings on a second thread (io_floor --warnings)
#   tiny     the examples, 200 runs a command, against cat
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
only=()
declare -A binaries=([this]=build/release/Tavjoin)
names=(this)
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --only) only+=("$2"); shift 2 ;;
        *=*) binaries[${1%%=*}]=${1#*=}; names+=("${1%%=*}"); shift ;;
        *) echo "bench/scenarios.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ ${#only[@]} -gt 0 ] || only=(live quota two every log tiny)

data=build/bench
output=$data/scenario-out.bin
log=$data/scenario-log.txt
tools=build/release
generator=$tools/channel_generator
# shellcheck source=bench/common.sh
source bench/common.sh
cmake --preset release >/dev/null
cmake --build --preset release --target Tavjoin channel_generator io_floor pipe_feeder >/dev/null
mkdir -p "$data"
TIMEFORMAT='%3R %3U %3S'

channels() {  # kind MiB count
    local i
    for ((i = 1; i <= $3; i++)); do channel "$1" "$2" "$i"; done
}

# Runs every command of `cells` (name -> command line) $runs times in
# rotated order; sets wall[name] and cpu[name] to the lists of seconds.
declare -A cells wall cpu
measure() {
    local keys=("${!cells[@]}") run turn key count=${#cells[@]} times
    wall=() cpu=()
    for ((run = 0; run < runs; run++)); do
        for ((turn = 0; turn < count; turn++)); do
            key=${keys[(run + turn) % count]}
            rm -f "$output" "$log"
            sync "$data"
            # bash's own time: milliseconds, and the children's processor time.
            { time bash -c "${cells[$key]}" 2>/dev/null; } 2>"$data/time.txt" || {
                echo "bench/scenarios.sh: failed: ${cells[$key]}" >&2
                exit 1
            }
            times=$(tail -n 1 "$data/time.txt")
            wall[$key]+="$(awk -v t="$times" 'BEGIN { split(t, f, " "); print f[1] }') "
            cpu[$key]+="$(awk -v t="$times" 'BEGIN { split(t, f, " "); print f[2] + f[3] }') "
        done
    done
}
w() { median ${wall[$1]}; }
c() { median ${cpu[$1]}; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

spinners=()
start_spinners() {
    local processor
    for processor in 0 1; do
        taskset -c $processor sh -c 'while :; do :; done' &
        spinners+=($!)
    done
}
stop_spinners() {
    [ ${#spinners[@]} -eq 0 ] || kill "${spinners[@]}" 2>/dev/null || true
    wait "${spinners[@]}" 2>/dev/null || true
    spinners=()
}
trap 'stop_spinners; remove_group' EXIT

live() {
    local one two name
    one=$(channel noisy 32 1)
    two=$(channel noisy 32 2)
    echo "### A live channel on two busy processors (0,1), console to a pipe; median of $runs"
    echo
    local header="| Feed |" rule="|------|"
    for name in "${names[@]}"; do header+=" $name s |" rule+="---:|"; done
    for name in "${names[@]:1}"; do header+=" this / $name |" rule+="---:|"; done
    echo "$header"
    echo "$rule"
    cells=()
    for name in "${names[@]}"; do
        cells[$name 4k]="taskset -c 0,1 $tools/pipe_feeder 4096 $one | taskset -c 0,1 ${binaries[$name]} $output /dev/stdin | cat >/dev/null"
        cells[$name cat]="taskset -c 0,1 cat $one | taskset -c 0,1 ${binaries[$name]} $output /dev/stdin | cat >/dev/null"
        cells[$name two]="taskset -c 0,1 $tools/pipe_feeder 4096 $one | taskset -c 0,1 ${binaries[$name]} $output /dev/stdin $two | cat >/dev/null"
    done
    start_spinners
    measure
    stop_spinners
    local feed label
    for feed in 4k cat two; do
        case $feed in 4k) label="1 channel, 4 KiB pipe" ;; cat) label="1 channel, cat" ;; two) label="2 channels, the first live (4 KiB)" ;; esac
        local row="| $label |"
        for name in "${names[@]}"; do row+=" $(w "$name $feed") |"; done
        for name in "${names[@]:1}"; do row+=" $(ratio "$(w "this $feed")" "$(w "$name $feed")") |"; done
        echo "$row"
    done
    echo
}

group=
make_group() {
    if [ -w /sys/fs/cgroup/cpu/cgroup.procs ]; then
        group=/sys/fs/cgroup/cpu/tavjoin-bench-$$
        mkdir "$group"
        echo 100000 >"$group/cpu.cfs_period_us"
        echo 50000 >"$group/cpu.cfs_quota_us"
    else
        group=/sys/fs/cgroup/tavjoin-bench-$$
        mkdir "$group"
        echo "50000 100000" >"$group/cpu.max"
    fi
}
remove_group() {
    [ -z "$group" ] || rmdir "$group" 2>/dev/null || true
    group=
}

quota() {
    local name set kind count
    make_group
    echo "### In a cgroup held to half a processor, every processor visible ($(nproc)) against one; median of $runs, s for 5 runs"
    echo
    echo "| Binary | Set | Channels | Every processor s | One processor s | Ratio |"
    echo "|--------|-----|---------:|------------------:|----------------:|------:|"
    cells=()
    for name in "${names[@]}"; do
        for set in noisy:3 quiet:1; do
            kind=${set%:*} count=${set#*:}
            local files
            files=$(channels "$kind" 85 "$count" | tr '\n' ' ')
            # Five runs a cell: a run is a few periods of the quota, and
            # where in a period it starts moves its time by up to one.
            cells[$name $set every]="echo \$\$ >$group/cgroup.procs && for i in 1 2 3 4 5; do ${binaries[$name]} $output $files >/dev/null; done"
            cells[$name $set one]="echo \$\$ >$group/cgroup.procs && for i in 1 2 3 4 5; do taskset -c 0 ${binaries[$name]} $output $files >/dev/null; done"
        done
    done
    measure
    remove_group
    for name in "${names[@]}"; do
        for set in noisy:3 quiet:1; do
            echo "| $name | ${set%:*} | ${set#*:} | $(w "$name $set every") | $(w "$name $set one") | $(ratio "$(w "$name $set every")" "$(w "$name $set one")") |"
        done
    done
    echo
}

# Every set on two processors (0,1) and on one (0), with the floor on two;
# or, for `every`, every processor against one, processor time alone.
processors() {
    local wide=$1 name kind count files
    cells=()
    for kind in quiet noisy never-resync; do
        for count in 1 2 3; do
            files=$(channels "$kind" 85 "$count" | tr '\n' ' ')
            for name in "${names[@]}"; do
                cells[$name $kind $count wide]="taskset -c $wide ${binaries[$name]} $output $files >/dev/null"
                cells[$name $kind $count one]="taskset -c 0 ${binaries[$name]} $output $files >/dev/null"
            done
            cells[floor $kind $count]="taskset -c $wide $tools/io_floor $output $files"
        done
    done
    measure
}

two() {
    local name kind count
    processors 0,1
    echo "### Two idle processors (0,1) against one (0); median of $runs"
    echo
    echo "| Binary | Set | Channels | Two s | One s | Two / one | Floor on two s | Two / floor | CPU two s | CPU one s | CPU two / one |"
    echo "|--------|-----|---------:|------:|------:|----------:|---------------:|------------:|----------:|----------:|--------------:|"
    for name in "${names[@]}"; do
        for kind in quiet noisy never-resync; do
            for count in 1 2 3; do
                local t o f
                t=$(w "$name $kind $count wide") o=$(w "$name $kind $count one") f=$(w "floor $kind $count")
                echo "| $name | $kind | $count | $t | $o | $(ratio "$t" "$o") | $f | $(ratio "$t" "$f") | $(c "$name $kind $count wide") | $(c "$name $kind $count one") | $(ratio "$(c "$name $kind $count wide")" "$(c "$name $kind $count one")") |"
            done
        done
    done
    echo
}

every() {
    local name kind count mask
    mask=$(taskset -pc $$ | sed 's/.*: //')
    processors "$mask"
    echo "### Processor time (user + system), every processor ($mask) against one (0); median of $runs"
    echo
    echo "| Binary | Set | Channels | Wall every s | Wall one s | CPU every s | CPU one s | CPU every / one |"
    echo "|--------|-----|---------:|-------------:|-----------:|------------:|----------:|----------------:|"
    for name in "${names[@]}"; do
        for kind in quiet noisy never-resync; do
            for count in 1 2 3; do
                echo "| $name | $kind | $count | $(w "$name $kind $count wide") | $(w "$name $kind $count one") | $(c "$name $kind $count wide") | $(c "$name $kind $count one") | $(ratio "$(c "$name $kind $count wide")" "$(c "$name $kind $count one")") |"
            done
        done
    done
    echo
}

log() {
    local name count files warnings
    cells=()
    declare -A lines
    for count in 1 2 3; do
        files=$(channels noisy 85 "$count" | tr '\n' ' ')
        # shellcheck disable=SC2086 # a list of files
        lines[$count]=$("$tools/Tavjoin" "$output" $files | grep -c '^Warning')
        for name in "${names[@]}"; do
            cells[$name $count]="${binaries[$name]} $output $files >$log"
        done
        cells[floor $count]="$tools/io_floor --warnings ${lines[$count]} $output $files >$log"
    done
    measure
    echo "### Noisy channels, console to a file, against the floor that writes the same warnings on a second thread; median of $runs"
    echo
    local header="| Channels | Warnings |" rule="|---:|---:|"
    for name in "${names[@]}"; do header+=" $name s |" rule+="---:|"; done
    header+=" Floor s |" rule+="---:|"
    for name in "${names[@]}"; do header+=" $name / floor |" rule+="---:|"; done
    echo "$header"
    echo "$rule"
    for count in 1 2 3; do
        local row="| $count | ${lines[$count]} |"
        for name in "${names[@]}"; do row+=" $(w "$name $count") |"; done
        row+=" $(w "floor $count") |"
        for name in "${names[@]}"; do row+=" $(ratio "$(w "$name $count")" "$(w "floor $count")") |"; done
        echo "$row"
    done
    echo
}

tiny() {
    local name
    cells=()
    for name in "${names[@]}"; do
        cells[$name]="for i in \$(seq 200); do ${binaries[$name]} $output examples/channel1.bin examples/channel2.bin examples/channel3.bin >/dev/null; done"
    done
    cells[cat]="for i in \$(seq 200); do cat examples/channel1.bin examples/channel2.bin examples/channel3.bin >$output; done"
    measure
    echo "### The three examples, 200 runs a command; median of $runs"
    echo
    echo "| Command | s for 200 | Ratio to cat |"
    echo "|---------|----------:|-------------:|"
    for name in "${names[@]}" cat; do
        echo "| $name | $(w "$name") | $(ratio "$(w "$name")" "$(w cat)") |"
    done
    echo
}

echo "$(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(findmnt -n -o FSTYPE -T "$data"), $(uname -sr); affinity $(taskset -pc $$ | sed 's/.*: //')."
echo
for scenario in "${only[@]}"; do
    "$scenario"
done
rm -f "$output" "$log" "$data/time.txt"
