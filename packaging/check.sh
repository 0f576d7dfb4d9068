#!/usr/bin/env bash
# Checks the packages just built in build/ (by `--target package` of the
# presets release, static, static-aarch64, windows, i686, armhf, aarch64 and
# s390x, and `--target package_source` of release):
#
# - what each holds, and that lintian (-EvIL +pedantic) finds no error and no
#   warning in any Debian package, and rpmlint (as Fedora configures it)
#   none in the RPM but those explained in doc/packaging.md;
# - that the notices of every package name the libraries inside its binary,
#   at the versions of the compiler and the C library that built it
#   (packaging/check-notices.sh), and that a binary without any has none;
# - SHA256SUMS beside the packages of each build folder;
# - that the source tarball holds exactly the files git tracks;
# - the hardening of every Linux binary (hardening-check's PIE, stack
#   protector, fortified functions, read-only relocations and immediate
#   binding; for the static ones, which it cannot read, the same but the
#   fortified functions from readelf), and of Tavjoin.exe
#   (ASLR, high-entropy VA, DEP, no time stamp, the version resource);
# - that the binary of every package (through the target's emulator where
#   there is one) gives the same destinations, console output and status as
#   the x86-64 build on the examples and on random channels, the static one
#   also alone in an empty chroot;
# - that the amd64 package installs with apt-get in a Debian 11 chroot made
#   by debootstrap, mixes there as the x86-64 build does, and purges; when
#   the Debian archive cannot be reached, this check is skipped with a line
#   that says so (TAVJOIN_REQUIRE_DEBIAN11=1 makes that a failure);
# - with --against <folder>, that the packages of another build of the same
#   commit (that folder holds its build/ folders) are bit-identical.
#
#   packaging/check.sh [--against <other source folder>]
#
# Needs lintian, devscripts (hardening-check), rpm, rpmlint, unzip, file,
# binutils and qemu-user, and for the Debian 11 check debootstrap and curl;
# the chroot checks run as root only.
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
    "release/tavjoin-$version.tar.gz" "static/tavjoin-$version-x86_64-linux.tar.gz"
    "static-aarch64/tavjoin-$version-aarch64-linux.tar.gz" "windows/tavjoin-$version-win64.zip")
packages=("${built_twice[@]}" "i686/tavjoin_${version}_i386.deb" "armhf/tavjoin_${version}_armhf.deb"
    "aarch64/tavjoin_${version}_arm64.deb" "s390x/tavjoin_${version}_s390x.deb")
for package in "${packages[@]}"; do
    [ -f "build/$package" ] || fail "no build/$package: cmake --build --preset ${package%%/*} --target package first"
done
# Every build folder's SHA256SUMS names its packages, with their hashes.
for folder in $(printf '%s\n' "${packages[@]%%/*}" | sort -u); do
    (cd "build/$folder" && sha256sum --quiet -c SHA256SUMS) || fail "build/$folder/SHA256SUMS: not the packages' hashes"
    for package in "${packages[@]}"; do
        [ "${package%%/*}" != "$folder" ] || grep -q "^[0-9a-f]\{64\}  ${package#*/}\$" "build/$folder/SHA256SUMS" ||
            fail "build/$folder/SHA256SUMS: no line for ${package#*/}"
    done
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

# What every Linux package holds: the binary, its link, the man pages, the
# examples, and the given files.
expected_linux_files() {
    printf '%s\n' usr/bin/Tavjoin "usr/bin/tavjoin -> Tavjoin" usr/share/man/man1/Tavjoin.1.gz \
        "usr/share/man/man1/tavjoin.1.gz -> Tavjoin.1.gz" "$@"
    printf '%s\n' "${examples[@]/#/usr/share/doc/tavjoin/}"
}

# The architectures whose Debian package holds a static binary.
static_architectures=" amd64 i386 "

# hardening-check's five lines that must say yes.
hardened() {
    local binary=$1 report line
    # On another architecture's binary, objdump says it cannot disassemble
    # (which the four lines do not need).
    report=$(hardening-check "$binary" 2>/dev/null || true)
    for line in "Position Independent Executable" "Stack protected" "Fortify Source functions" "Read-only relocations" \
        "Immediate binding"; do
        grep -q "^ $line: yes" <<<"$report" || fail "$binary: $line: not yes"$'\n'"$report"
    done
}

# A static PIE, which hardening-check cannot read: a position-independent
# file with no interpreter and no library, relocations read-only and bound
# at start; its stack protector shows in the unstripped build's symbols.
static_hardened() {
    local binary=$1 unstripped=$2 headers
    headers=$(readelf -lhdV "$binary")
    grep -q 'Type: *DYN' <<<"$headers" || fail "$binary: not position independent"
    ! grep -q 'INTERP\|(NEEDED)\|GLIBC_' <<<"$headers" || fail "$binary: needs a loader, a library or a symbol version"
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
    if [[ $static_architectures == *" $architecture "* ]]; then
        extra=(usr/share/lintian/overrides/tavjoin)
    fi
    diff <(expected_linux_files usr/share/doc/tavjoin/README.md.gz usr/share/doc/tavjoin/changelog.gz \
        usr/share/doc/tavjoin/copyright "${extra[@]}" | LC_ALL=C sort) <(dpkg-deb -c "$deb" | listed_files 6) ||
        fail "$deb: not the files expected"
    # Errors and warnings fail; the pedantic and info tags that remain are
    # explained in the README.
    local tags
    tags=$(lintian -EvIL +pedantic "$deb" 2>&1 | grep -v '^N: \|running with root privileges' || true)
    echo "$tags"
    ! grep -q '^[EW]: ' <<<"$tags" || fail "$deb: lintian errors or warnings"
    dpkg-deb -x "$deb" "$root"
    cmp <(gzip -dc "$root/usr/share/doc/tavjoin/README.md.gz") README.md || fail "$deb: not this README"
    local binary=$root/usr/bin/Tavjoin
    # The copyright names the libraries inside the binary, if any.
    packaging/check-notices.sh "build/$build" "$binary" "$root/usr/share/doc/tavjoin/copyright" ||
        fail "$deb: the copyright's notices do not match the binary"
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

# The RPM: its metadata as Fedora wants it (every licence of the binary,
# no Group, Vendor or relocation, CHANGELOG.md as %changelog), its files
# (the documents marked %doc, the licences %license), rpmlint, its binary.
rpm_file=build/release/tavjoin-$version-1.x86_64.rpm
echo "checking $rpm_file"
[ "$(rpm -qp --qf '%{LICENSE}|%{VERSION}|%{VENDOR}|%{GROUP}|%{PREFIXES}' "$rpm_file")" = \
    "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1|$version|(none)|Unspecified|(none)" ] ||
    fail "$rpm_file: not the metadata expected"
rpm -qp --qf "%{DESCRIPTION}" "$rpm_file" | grep >/dev/null '^Tavjoin mixes one to three channel files' ||
    fail "$rpm_file: not the description expected"
newest_entry=$(sed -n 's/^## \([^ ]*\) (\(.*\))$/\1 \2/p' CHANGELOG.md | head -1)
rpm -qp --changelog "$rpm_file" | head -1 |
    grep -q "^\* $(date -u -d "${newest_entry#* }" '+%a %b %d %Y') .* - ${newest_entry%% *}-1\$" ||
    fail "$rpm_file: its %changelog does not begin with the newest entry of CHANGELOG.md"
diff <(expected_linux_files usr/share/doc/tavjoin/README.md usr/share/doc/tavjoin/CHANGELOG.md \
    usr/share/licenses/tavjoin/LICENSE usr/share/licenses/tavjoin/THIRD-PARTY-NOTICES | LC_ALL=C sort) \
    <(rpm -qlvp "$rpm_file" | listed_files 9) || fail "$rpm_file: not the files expected"
rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm_file" | grep -q '^l /usr/share/licenses/tavjoin/THIRD-PARTY-NOTICES$' ||
    fail "$rpm_file: THIRD-PARTY-NOTICES is not marked %license"
# Of rpmlint's lines, those explained in doc/packaging.md may stay.
lint=$(rpmlint -c packaging/rpmlint.toml "$rpm_file" 2>&1 | grep ': [EW]: ' || true)
echo "$lint"
! grep -v ': E: statically-linked-binary /usr/bin/Tavjoin$\|: W: no-url-tag$\|: W: no-manual-page-for-binary [Tt]avjoin$\|: W: file-not-utf8 /usr/share/doc/tavjoin/examples/' \
    <<<"$lint" || fail "$rpm_file: rpmlint errors or warnings not explained"
mkdir "$scratch/root-rpm"
rpm2archive - <"$rpm_file" | tar xzf - -C "$scratch/root-rpm"
grep -q '^Files: Tavjoin$' "$scratch/root-rpm/usr/share/licenses/tavjoin/THIRD-PARTY-NOTICES" ||
    fail "$rpm_file: THIRD-PARTY-NOTICES names not the binary"
packaging/check-notices.sh build/release "$scratch/root-rpm/usr/bin/Tavjoin" \
    "$scratch/root-rpm/usr/share/licenses/tavjoin/THIRD-PARTY-NOTICES" || fail "$rpm_file: THIRD-PARTY-NOTICES does not match the binary"
static_hardened "$scratch/root-rpm/usr/bin/Tavjoin" build/release/Tavjoin
mixes_as_reference rpm "$scratch/root-rpm/usr/bin/Tavjoin"

# Runs the mixes alone in a chroot: the channels in its root, where chroot
# starts, and the command a path inside it; compares with the reference.
mixes_in_chroot() {
    local label=$1 root=$2 command=$3 mix name status results=$scratch/mixed-${1//[^A-Za-z0-9]/-}
    mkdir "$results"
    cp "$channels"/*.bin "$root"
    for mix in "${mixes[@]}"; do
        name=${mix// /+}
        status=0
        # shellcheck disable=SC2086 # the channel names are words
        chroot "$root" "$command" "/$name.out" $mix >"$results/$name.console" || status=$?
        echo "$status" >"$results/$name.status"
        [ ! -e "$root/$name.out" ] || mv "$root/$name.out" "$results"
    done
    diff -r "$scratch/reference" "$results" || fail "$label mixes differently in its chroot"
}

# The static tarballs: one folder of its own each, its files, a binary that
# needs no library, and the mixes (the arm64 one under qemu-aarch64), the
# x86-64 one also alone in an empty chroot.
for processor_and_build in x86_64:static aarch64:static-aarch64; do
    processor=${processor_and_build%%:*}
    build=${processor_and_build#*:}
    folder=tavjoin-$version-$processor-linux
    tarball=build/$build/$folder.tar.gz
    echo "checking $tarball"
    diff <(printf '%s\n' "$folder/CHANGELOG.md" "$folder/LICENSE" "$folder/README.md" "$folder/THIRD-PARTY-NOTICES" \
        "$folder/Tavjoin" "$folder/Tavjoin.1" "$folder/tavjoin -> Tavjoin" "${examples[@]/#/$folder/}" | LC_ALL=C sort) \
        <(tar tvzf "$tarball" | listed_files 6) || fail "$tarball: not the files expected"
    tar xzf "$tarball" -C "$scratch"
    grep -q '^Files: Tavjoin$' "$scratch/$folder/THIRD-PARTY-NOTICES" || fail "$tarball: THIRD-PARTY-NOTICES names not the binary"
    packaging/check-notices.sh "build/$build" "$scratch/$folder/Tavjoin" "$scratch/$folder/THIRD-PARTY-NOTICES" ||
        fail "$tarball: THIRD-PARTY-NOTICES does not match the binary"
    cmp "$scratch/$folder/README.md" README.md || fail "$tarball: not this README"
    static=$scratch/$folder/Tavjoin
    file "$static"
    static_hardened "$static" "build/$build/Tavjoin"
    emulator=()
    if [ "$processor" = aarch64 ]; then
        read -ra emulator < <(sed -n 's/^set(CMAKE_CROSSCOMPILING_EMULATOR \(.*\))$/\1/p' cmake/aarch64.cmake)
    fi
    mixes_as_reference "$processor-static" "${emulator[@]}" "$static"
done
if [ "$(id -u)" -eq 0 ]; then
    # Nothing in the chroot but the binary and the channels.
    mkdir "$scratch/empty-root"
    cp "$scratch/tavjoin-$version-x86_64-linux/Tavjoin" "$scratch/empty-root"
    mixes_in_chroot "the static binary" "$scratch/empty-root" /Tavjoin
else
    echo "not root: the static binary is not run in an empty chroot"
fi

# The source tarball: one folder, tavjoin-<version>/, that holds exactly
# the files git tracks (when this is a checkout git reads).
tarball=build/release/tavjoin-$version.tar.gz
echo "checking $tarball"
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
    diff <(git -c core.quotePath=off ls-files | sed "s|^|tavjoin-$version/|" | LC_ALL=C sort) \
        <(tar tvzf "$tarball" | listed_files 6) || fail "$tarball: not the files git tracks"
else
    echo "not a git checkout: the source tarball's files are not compared with git's"
fi

# The Windows zip: one folder of its own, its files, texts with CR LF line
# ends, and the executable's ASLR, DEP, time stamp and version resource.
folder=tavjoin-$version-win64
zip_file=build/windows/$folder.zip
echo "checking $zip_file"
diff <(printf '%s\n' "$folder/CHANGELOG.txt" "$folder/LICENSE.txt" "$folder/README.txt" "$folder/THIRD-PARTY-NOTICES.txt" \
    "$folder/Tavjoin.exe" "${examples[@]/#/$folder/}" | LC_ALL=C sort) \
    <(unzip -Z1 "$zip_file" | grep -v '/$' | LC_ALL=C sort) || fail "$zip_file: not the files expected"
unzip -q "$zip_file" -d "$scratch"
grep -q $'^Files: Tavjoin.exe\r$' "$scratch/$folder/THIRD-PARTY-NOTICES.txt" ||
    fail "$zip_file: THIRD-PARTY-NOTICES.txt names not the exe"
packaging/check-notices.sh build/windows "$scratch/$folder/Tavjoin.exe" "$scratch/$folder/THIRD-PARTY-NOTICES.txt" ||
    fail "$zip_file: THIRD-PARTY-NOTICES.txt does not match the exe"
for text in README.txt LICENSE.txt CHANGELOG.txt THIRD-PARTY-NOTICES.txt; do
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

# The amd64 package on the oldest Debian release still supported: a
# Debian 11 chroot made by debootstrap from the archive apt uses here (the
# first Debian URI in /etc/apt/sources.list*, or TAVJOIN_DEBIAN_MIRROR), the
# package installed with apt-get as a user would, its examples mixed as the
# README shows, the mixes compared with the reference, and the package
# purged. Without root, debootstrap or the archive the check cannot run: it
# says so and is skipped, since a mirror out of reach says nothing of the
# package; TAVJOIN_REQUIRE_DEBIAN11=1 (for a release) makes it a failure.
debian11_skipped=
skip_debian11() {
    debian11_skipped=$1
    echo "SKIPPED: the Debian 11 check: $1" >&2
    [ "${TAVJOIN_REQUIRE_DEBIAN11:-0}" = 0 ] || fail "the Debian 11 check is required, and $1"
}
check_debian11() {
    local deb=build/release/tavjoin_${version}_amd64.deb mirror root=$scratch/bullseye
    echo "checking $deb in Debian 11"
    # Of the one-line and the deb822 sources, whichever files there are.
    mirror=${TAVJOIN_DEBIAN_MIRROR:-$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
        /etc/apt/sources.list.d/*.sources 2>/dev/null |
        sed -En 's#^(URIs:|deb) *(https?://[^ ]*/debian)/?( .*)?$#\2#p' | head -1 || true)}
    mirror=${mirror:-http://deb.debian.org/debian}
    if [ "$(id -u)" -ne 0 ]; then
        skip_debian11 "not root"
        return
    fi
    if ! command -v debootstrap >/dev/null; then
        skip_debian11 "debootstrap is not installed"
        return
    fi
    if ! curl -fsS -o /dev/null --max-time 30 "$mirror/dists/bullseye/Release"; then
        skip_debian11 "$mirror/dists/bullseye/Release cannot be reached"
        return
    fi
    if ! debootstrap --variant=minbase bullseye "$root" "$mirror" >"$scratch/debootstrap.log" 2>&1; then
        tail -n 20 "$scratch/debootstrap.log" >&2
        if ! curl -fsS -o /dev/null --max-time 30 "$mirror/dists/bullseye/Release"; then
            skip_debian11 "$mirror went out of reach during debootstrap"
            return
        fi
        fail "debootstrap of Debian 11 from $mirror failed (its log above)"
    fi
    cp "$deb" "$root/tmp"
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./tmp/${deb##*/}" \
        >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "$deb: apt-get install failed in Debian 11"; }
    # The README's first example, with the examples the package installed.
    chroot "$root" sh -c 'cd /usr/share/doc/tavjoin/examples && tavjoin /tmp/mixed.bin channel1.bin channel2.bin channel3.bin' \
        >"$scratch/debian11-example.console" || fail "$deb: the README's example fails in Debian 11"
    if ! diff "$scratch/reference/channel1.bin+channel2.bin+channel3.bin.console" "$scratch/debian11-example.console" ||
        ! cmp "$scratch/reference/channel1.bin+channel2.bin+channel3.bin.out" "$root/tmp/mixed.bin"; then
        fail "$deb: the README's example mixes differently in Debian 11"
    fi
    mixes_in_chroot "$deb in Debian 11" "$root" /usr/bin/tavjoin
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tavjoin >>"$scratch/apt.log" 2>&1 ||
        { cat "$scratch/apt.log" >&2; fail "$deb: apt-get purge failed in Debian 11"; }
    if [ -e "$root/usr/bin/Tavjoin" ] || [ -e "$root/usr/share/doc/tavjoin" ]; then
        fail "$deb: files left in Debian 11 after the purge"
    fi
}
check_debian11

# Two builds of one commit give the same bytes.
if [ -n "$against" ]; then
    for package in "${built_twice[@]}"; do
        echo "comparing build/$package with $against/build/$package"
        cmp "build/$package" "$against/build/$package" || fail "$package: not the same bytes in both builds"
    done
fi
if [ -n "$debian11_skipped" ]; then
    echo "packaging/check.sh: all packages passed, but the Debian 11 check was SKIPPED: $debian11_skipped"
else
    echo "packaging/check.sh: all packages passed"
fi
