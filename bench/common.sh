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

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
