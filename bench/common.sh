# shellcheck shell=bash
# What the benchmark's scripts share, sourced by each once it has set
# `data` (the folder of the generated channels) and `generator` (the built
# channel_generator).
# shellcheck disable=SC2154 # data and generator are the sourcing script's

# The file of channel `number` of a kind and a size in MiB, generated where
# it is missing or older than the generator; its name on standard output.
channel() {  # kind MiB number
    local file=$data/$1-$2MiB-$3.bin
    [ "$file" -nt "$generator" ] || "$generator" "$1" $(($2 * 1024 * 1024)) "$3" >"$file"
    echo "$file"
}

# Sets `channels` to $3 channel files of kind $1 and $2 MiB (see channel).
make_channels() {  # kind MiB count
    local kind=$1 mib=$2 count=$3 number
    channels=()
    for ((number = 1; number <= count; number++)); do
        channels+=("$(channel "$kind" "$mib" "$number")")
    done
}

# The median, first and third quartiles of the numbers given, with the
# decimals asked: "median [first-third]".
bracketed_quartiles() {  # decimals numbers...
    local decimals=$1
    shift
    printf '%s\n' "$@" | sort -n |
        awk -v d="$decimals" '{ v[NR] = $1 } END { f = "%." d "f"; printf f " [" f "-" f "]", v[int((NR + 1) / 2)], v[int((NR + 3) / 4)], v[int((3 * NR + 1) / 4)] }'
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
