#!/usr/bin/env bash
# Checks the packages just built in build/ (by `--target package` of the
# presets release, static, windows, i686, armhf, aarch64 and s390x):
#
# - what each holds, and that lintian (-EvIL +pedantic) finds no error and no
#   warning in any Debian package;
# - the hardening of every Linux binary (hardening-check's PIE, stack
#   protector, read-only relocations and immediate binding; for the static
#   ones, which it cannot read, the same from readelf), and of Tavjoin.exe
#   (ASLR, high-entropy VA, DEP, no time stamp, the version resource);
# - that the binary of every package (through the target's emulator where
#   there is one) gives the same destinations, console output and status as
#   the x86-64 build on the examples and on random channels, the static one
#   also alone in an empty chroot;
# - with --against <folder>, that the packages of another build of the same
#   commit (that folder holds its build/ folders) are bit-identical.
#
#   packaging/check.sh [--against <other source folder>]
#
# Needs lintian, devscripts (hardening-check), rpm, unzip, file and binutils;
# the chroot check runs as root only.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "packaging/check.sh: $*" >&2
    exit 1
}

against=
if [ "${1:-}" = --against ]; then
    against=$2
fi

[ -f build/release/CMakeCache.txt ] || fail "no build/release: cmake --preset release first"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
# Every package, in build/<the preset that makes it>/: those that CI builds
# twice to compare, and the others.
built_twice=("release/tavjoin_${version}_amd64.deb" "release/tavjoin-$version-1.x86_64.rpm"
    "static/tavjoin-$version-x86_64-linux.tar.gz" "windows/tavjoin-$version-win64.zip")
for package in "${built_twice[@]}" "i686/tavjoin_${version}_i386.deb" "armhf/tavjoin_${version}_armhf.deb" \
    "aarch64/tavjoin_${version}_arm64.deb" "s390x/tavjoin_${version}_s390x.deb"; do
    [ -f "build/$package" ] || fail "no build/$package: cmake --build --preset ${package%%/*} --target package first"
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The files every Linux package and folder holds besides the binary.
examples=(examples/channel1.bin examples/channel2.bin examples/channel3.bin)

# Channels for the mixes: the examples, and random ones of a few buffers'
# length, the same on every machine.
cmake --build build/release --target Tavjoin channel_generator >/dev/null
channels=$scratch/channels
mkdir "$channels"
cp examples/channel*.bin "$channels"
for seed in 1 2 3; do
    build/release/channel_generator noisy $((300000 + seed)) "$seed" >"$channels/random$seed.bin"
done
mixes=("channel1.bin channel2.bin channel3.bin" "random1.bin random2.bin random3.bin"
    "random3.bin random1.bin" "random2.bin" "random1.bin missing.bin")

# Runs Tavjoin (the command and its arguments) from the channels' folder on
# each mix; the destination, the console output and the status of each go
# into the given folder.
mix_all() {
    local folder=$1 mix name status
    shift
    mkdir "$folder"
    for mix in "${mixes[@]}"; do
        name=${mix// /+}
        status=0
        # shellcheck disable=SC2086 # the channel names are words
        (cd "$channels" && "$@" "$folder/$name.out" $mix) >"$folder/$name.console" || status=$?
        echo "$status" >"$folder/$name.status"
    done
}
mix_all "$scratch/reference" "$PWD/build/release/Tavjoin"

# Mixes with a package's binary and compares with the x86-64 build.
mixes_as_reference() {
    local label=$1
    shift
    mix_all "$scratch/mixed-$label" "$@"
    diff -r "$scratch/reference" "$scratch/mixed-$label" || fail "$label mixes differently from the x86-64 build"
}

# The files that a package holds (folders left out, links as "name -> target"),
# one a line, sorted, from a listing like `ls -l` whose names begin in the
# given column (6 for tar's, 9 for rpm's).
listed_files() {
    awk -v first="$1" '$1 !~ /^d/ { name = $first; for (i = first + 1; i <= NF; i++) name = name " " $i; print name }' |
        sed 's|^\./||; s|^/||; s|/$||' | LC_ALL=C sort
}

# What the Debian package and the RPM hold, the same in both.
expected_linux_files() {
    printf '%s\n' usr/bin/Tavjoin "usr/bin/tavjoin -> Tavjoin" \
        usr/share/doc/tavjoin/README.md usr/share/doc/tavjoin/changelog.gz \
        usr/share/doc/tavjoin/copyright usr/share/man/man1/Tavjoin.1.gz \
        "usr/share/man/man1/tavjoin.1.gz -> Tavjoin.1.gz" "$@"
    printf '%s\n' "${examples[@]/#/usr/share/doc/tavjoin/}"
}

# hardening-check's four lines that must say yes.
hardened() {
    local binary=$1 report line
    # On another architecture's binary, objdump says it cannot disassemble
    # (which the four lines do not need).
    report=$(hardening-check "$binary" 2>/dev/null || true)
    for line in "Position Independent Executable" "Stack protected" "Read-only relocations" "Immediate binding"; do
        grep -q "^ $line: yes" <<<"$report" || fail "$binary: $line: not yes"$'\n'"$report"
    done
}

# A static PIE, which hardening-check cannot read: a position-independent
# file with no interpreter and no library, relocations read-only and bound
# at start; its stack protector shows in the unstripped build's symbols.
static_hardened() {
    local binary=$1 unstripped=$2 headers
    headers=$(readelf -lhd "$binary")
    grep -q 'Type: *DYN' <<<"$headers" || fail "$binary: not position independent"
    ! grep -q 'INTERP\|(NEEDED)' <<<"$headers" || fail "$binary: needs a loader or a library"
    grep -q GNU_RELRO <<<"$headers" || fail "$binary: no read-only relocations"
    grep -q 'FLAGS.*NOW' <<<"$headers" || fail "$binary: no immediate binding"
    readelf -s "$unstripped" | grep __stack_chk_fail >/dev/null || fail "$unstripped: no stack protector"
}

# A Debian package: its fields, files, lintian, dependencies, hardening and
# mixes, through the target's emulator (as its toolchain file names it)
# where there is one.
check_deb() {
    local build=$1 architecture=$2 toolchain=${3:-}
    local deb=build/$build/tavjoin_${version}_$architecture.deb
    local root=$scratch/root-$architecture extra=()
    echo "checking $deb"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] || fail "$deb: not $architecture"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: not version $version"
    if [ "$architecture" = i386 ]; then
        extra=(usr/share/lintian/overrides/tavjoin)
    fi
    diff <(expected_linux_files "${extra[@]}" | LC_ALL=C sort) <(dpkg-deb -c "$deb" | listed_files 6) ||
        fail "$deb: not the files expected"
    # Errors and warnings fail; the pedantic and info tags that remain are
    # explained in the README.
    local tags
    tags=$(lintian -EvIL +pedantic "$deb" 2>&1 | grep -v '^N: \|running with root privileges' || true)
    echo "$tags"
    ! grep -q '^[EW]: ' <<<"$tags" || fail "$deb: lintian errors or warnings"
    dpkg-deb -x "$deb" "$root"
    local binary=$root/usr/bin/Tavjoin
    file "$binary"
    # Every library the binary needs comes with a package it depends on.
    local depends library
    depends=" $(dpkg-deb -f "$deb" Depends | tr -d ',') "
    for library in $(readelf -d "$binary" | sed -n 's/.*Shared library: \[\(.*\)\]$/\1/p'); do
        case $library in
        # 32-bit ARM takes the stack protector's canary from the loader.
        libc.so.6 | libm.so.6 | ld-linux-*.so.*) [[ $depends == *" libc6 "* ]] ;;
        libgcc_s.so.1) [[ $depends == *" libgcc-s1 "* ]] ;;
        libstdc++.so.6) [[ $depends == *" libstdc++6 "* ]] ;;
        *) false ;;
        esac || fail "$deb: no dependency for $library"
    done
    if readelf -l "$binary" | grep INTERP >/dev/null; then
        hardened "$binary"
    else
        static_hardened "$binary" "build/$build/Tavjoin"
    fi
    local emulator=()
    if [ -n "$toolchain" ]; then
        read -ra emulator < <(sed -n 's/^set(CMAKE_CROSSCOMPILING_EMULATOR \(.*\))$/\1/p' "$toolchain")
    fi
    mixes_as_reference "$architecture" "${emulator[@]}" "$binary"
}

check_deb release amd64
check_deb i686 i386
check_deb armhf armhf cmake/armhf.cmake
check_deb aarch64 arm64 cmake/aarch64.cmake
check_deb s390x s390x cmake/s390x.cmake

# The RPM: its metadata, the same files as the Debian package, its binary.
rpm_file=build/release/tavjoin-$version-1.x86_64.rpm
echo "checking $rpm_file"
[ "$(rpm -qp --qf '%{LICENSE}|%{VERSION}|%{VENDOR}|%{GROUP}' "$rpm_file")" = "MIT|$version|the Tavjoin authors|Applications/File" ] ||
    fail "$rpm_file: not the metadata expected"
rpm -qp --qf "%{DESCRIPTION}" "$rpm_file" | grep >/dev/null '^Tavjoin mixes one to three channel files' ||
    fail "$rpm_file: not the description expected"
diff <(expected_linux_files | LC_ALL=C sort) <(rpm -qlvp "$rpm_file" | listed_files 9) ||
    fail "$rpm_file: not the files expected"
mkdir "$scratch/root-rpm"
rpm2archive - <"$rpm_file" | tar xzf - -C "$scratch/root-rpm"
hardened "$scratch/root-rpm/usr/bin/Tavjoin"
mixes_as_reference rpm "$scratch/root-rpm/usr/bin/Tavjoin"

# The static tarball: one folder of its own, its files, a binary that needs
# no library, and the mixes, also alone in an empty chroot.
folder=tavjoin-$version-x86_64-linux
tarball=build/static/$folder.tar.gz
echo "checking $tarball"
diff <(printf '%s\n' "$folder/CHANGELOG.md" "$folder/LICENSE" "$folder/README.md" "$folder/Tavjoin" \
    "$folder/Tavjoin.1" "$folder/tavjoin -> Tavjoin" "${examples[@]/#/$folder/}" | LC_ALL=C sort) \
    <(tar tvzf "$tarball" | listed_files 6) || fail "$tarball: not the files expected"
tar xzf "$tarball" -C "$scratch"
static=$scratch/$folder/Tavjoin
static_hardened "$static" build/static/Tavjoin
mixes_as_reference static "$static"
if [ "$(id -u)" -eq 0 ]; then
    # Nothing in the chroot but the binary and the channels; chroot starts
    # in its root, where the channels are.
    root=$scratch/chroot
    mkdir "$root" "$scratch/mixed-chroot"
    cp "$static" "$channels"/*.bin "$root"
    for mix in "${mixes[@]}"; do
        name=${mix// /+}
        status=0
        # shellcheck disable=SC2086 # the channel names are words
        chroot "$root" /Tavjoin "/$name.out" $mix >"$scratch/mixed-chroot/$name.console" || status=$?
        echo "$status" >"$scratch/mixed-chroot/$name.status"
        [ ! -e "$root/$name.out" ] || mv "$root/$name.out" "$scratch/mixed-chroot"
    done
    diff -r "$scratch/reference" "$scratch/mixed-chroot" || fail "$tarball: mixes differently in an empty chroot"
else
    echo "not root: the static binary is not run in an empty chroot"
fi

# The Windows zip: one folder of its own, its files, texts with CR LF line
# ends, and the executable's ASLR, DEP, time stamp and version resource.
folder=tavjoin-$version-win64
zip_file=build/windows/$folder.zip
echo "checking $zip_file"
diff <(printf '%s\n' "$folder/CHANGELOG.txt" "$folder/LICENSE.txt" "$folder/README.txt" "$folder/Tavjoin.exe" \
    "${examples[@]/#/$folder/}" | LC_ALL=C sort) \
    <(unzip -Z1 "$zip_file" | grep -v '/$' | LC_ALL=C sort) || fail "$zip_file: not the files expected"
unzip -q "$zip_file" -d "$scratch"
for text in README.txt LICENSE.txt CHANGELOG.txt; do
    ! grep -q $'[^\r]$\|^$' "$scratch/$folder/$text" || fail "$zip_file: $text has a line without CR LF"
done
exe=$scratch/$folder/Tavjoin.exe
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q '^Time/Date.*1970$' <<<"$headers" || fail "$exe: a link time in its header"
for characteristic in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
    grep -q "^[[:space:]]*$characteristic" <<<"$headers" || fail "$exe: no $characteristic"
done
resource=$(strings -n 3 -el "$exe")
for value in ProductVersion FileVersion "$version" "Copyright (c) " "the Tavjoin authors"; do
    grep -qF "$value" <<<"$resource" || fail "$exe: no $value in its version resource"
done

# Two builds of one commit give the same bytes.
if [ -n "$against" ]; then
    for package in "${built_twice[@]}"; do
        echo "comparing build/$package with $against/build/$package"
        cmp "build/$package" "$against/build/$package" || fail "$package: not the same bytes in both builds"
    done
fi
echo "packaging/check.sh: all packages passed"
