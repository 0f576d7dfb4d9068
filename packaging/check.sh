#!/usr/bin/env bash
# Checks the packages just built in build/ (by `--target package` of the
# presets release, static, static-aarch64, windows, i686, armhf, aarch64 and
# s390x, and `--target package_source` of release):
#
# - what each holds, and that lintian (-EvIL +pedantic) finds no error and no
#   warning in any Debian package (and in the library's no tag but an
#   experimental one), and rpmlint (as Fedora configures it) none in the
#   RPMs but those explained in doc/packaging.md;
# - the library's packages beside the tool's (libtavjoin0 and libtavjoin-dev
#   of every Debian architecture, tavjoin-libs and tavjoin-devel): their
#   fields and control files, the shared library's hardening, SONAME and
#   dependencies, the files that Multi-Arch: same shares, and examples/mix.c
#   built against the unpacked packages (and the x86-64 tarball), mixing as
#   the tool does;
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
# binutils, pkgconf, gcc and qemu-user, and for the Debian 11 check debootstrap and curl;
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
# Every Debian build makes the tool's package and the library's two.
debian_builds=(release:amd64 i686:i386 armhf:armhf aarch64:arm64 s390x:s390x)
debs() {
    local name
    for name in tavjoin libtavjoin0 libtavjoin-dev; do
        echo "$1/${name}_${version}_$2.deb"
    done
}
mapfile -t release_debs < <(debs release amd64)
built_twice=("${release_debs[@]}" "release/tavjoin-$version-1.x86_64.rpm" "release/tavjoin-libs-$version-1.x86_64.rpm"
    "release/tavjoin-devel-$version-1.x86_64.rpm"
    "release/tavjoin-$version.tar.gz" "static/tavjoin-$version-x86_64-linux.tar.gz"
    "static-aarch64/tavjoin-$version-aarch64-linux.tar.gz" "windows/tavjoin-$version-win64.zip")
packages=("${built_twice[@]}")
for build_and_architecture in "${debian_builds[@]:1}"; do
    mapfile -t -O ${#packages[@]} packages < <(debs "${build_and_architecture%%:*}" "${build_and_architecture#*:}")
done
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

# Every library a binary of the Debian package needs comes with a package
# it depends on.
depends_on_libraries() {
    local deb=$1 binary=$2 depends library
    depends=" $(dpkg-deb -f "$deb" Depends | tr -d ',') "
    for library in $(readelf -d "$binary" | sed -n 's/.*Shared library: \[\(.*\)\]$/\1/p'); do
        case $library in
        # The loader is libc6's: 32-bit ARM takes the stack protector's
        # canary from it, 32-bit x86 and s390x the thread-local variables'
        # addresses.
        libc.so.6 | libm.so.6 | ld-linux*.so.* | ld64.so.*) [[ $depends == *" libc6 "* ]] ;;
        libgcc_s.so.1) [[ $depends == *" libgcc-s1 "* ]] ;;
        libstdc++.so.6) [[ $depends == *" libstdc++6 "* ]] ;;
        *) false ;;
        esac || fail "$deb: no dependency for $library"
    done
}

# The shared library: hardening-check's four lines that apply to a library
# (it is no executable, so no PIE), its SONAME, and no search path of its
# own nor relocations of its code.
hardened_library() {
    local library=$1 report line dynamic
    report=$(hardening-check "$library" 2>/dev/null || true)
    grep -q "^ Position Independent Executable: no, regular shared library" <<<"$report" ||
        fail "$library: not a shared library"$'\n'"$report"
    for line in "Stack protected" "Fortify Source functions" "Read-only relocations" "Immediate binding"; do
        grep -q "^ $line: yes" <<<"$report" || fail "$library: $line: not yes"$'\n'"$report"
    done
    dynamic=$(readelf -d "$library")
    grep -q "(SONAME) *Library soname: \[libtavjoin\.so\.${version%%.*}\]" <<<"$dynamic" || fail "$library: not the SONAME libtavjoin.so.${version%%.*}"
    ! grep -q '(RPATH)\|(RUNPATH)\|(TEXTREL)' <<<"$dynamic" || fail "$library: a search path or text relocations"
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
    depends_on_libraries "$deb" "$binary"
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

# examples/mix.c built as a user of the library would, against a package's
# files unpacked in a folder of their own (pkg-config and CMake find them
# from their own place), with pkg-config and with find_package(Tavjoin):
# the shared library where the package has it (the program then loads the
# package's libtavjoin.so.0), else the static one; each mixes the examples
# into the tool's bytes with the tool's warning lines.
build_example() {
    local label=$1 prefix=$2 libdir=$3 kind=$4 folder=$scratch/example-${1//[^A-Za-z0-9.]/-} program pkg_config=()
    mkdir "$folder"
    [ "$kind" = shared ] || pkg_config=(--static)
    # shellcheck disable=SC2046 # pkg-config's flags are words
    cc -std=c99 examples/mix.c -o "$folder/mix-pkg-config" \
        $(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config "${pkg_config[@]}" --cflags --libs tavjoin)
    cp examples/mix.c "$folder"
    {
        printf '%s\n' "cmake_minimum_required(VERSION 3.25)" "project(mix C)"
        # CMake on Debian looks in no lib64 folder; on Fedora it does.
        [ "$libdir" != lib64 ] || echo "set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS TRUE)"
        printf '%s\n' "find_package(Tavjoin ${version} REQUIRED)" "add_executable(mix-cmake mix.c)" \
            "target_link_libraries(mix-cmake PRIVATE Tavjoin::tavjoin)"
    } >"$folder/CMakeLists.txt"
    cmake -S "$folder" -B "$folder/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$folder/build" >/dev/null
    for program in "$folder/mix-pkg-config" "$folder/build/mix-cmake"; do
        if [ "$kind" = shared ]; then
            readelf -d "$program" | grep -q 'Shared library: \[libtavjoin\.so\.'"${version%%.*}"'\]' ||
                fail "$label: ${program##*/} does not load libtavjoin.so.${version%%.*}"
        else
            ! readelf -d "$program" | grep -q 'Shared library: \[libtavjoin' || fail "$label: ${program##*/} loads a libtavjoin"
        fi
        (cd "$channels" && LD_LIBRARY_PATH=$prefix/$libdir "$program" "$folder/mixed.bin" channel1.bin channel2.bin channel3.bin) \
            >"$folder/console" || fail "$label: ${program##*/} failed"
        cmp "$folder/mixed.bin" "$scratch/reference/channel1.bin+channel2.bin+channel3.bin.out" ||
            fail "$label: ${program##*/} mixes differently from the tool"
        diff <(grep '^Warning' "$scratch/reference/channel1.bin+channel2.bin+channel3.bin.console") \
            <(grep -v '^mix: ' "$folder/console") || fail "$label: ${program##*/} warns differently from the tool"
    done
    echo "$label: examples/mix.c built with pkg-config and with CMake ($kind library) mixes as the tool"
}

# The library's Debian packages of one architecture: their fields and
# control files (the shlibs, symbols and ldconfig trigger of libtavjoin0),
# their files, lintian (no tag at all, but those lintian itself calls
# experimental, X:), the shared library's dependencies, hardening and
# copyright (Tavjoin's licence alone: it carries no other code), the calls
# its symbols file names (those of the header), and, as Multi-Arch: same
# asks, every file outside the multiarch folder the same bytes as amd64's.
check_library_debs() {
    local build=$1 architecture=$2
    local library_deb=build/$build/libtavjoin0_${version}_$architecture.deb
    local dev_deb=build/$build/libtavjoin-dev_${version}_$architecture.deb
    local root=$scratch/library-$architecture control=$scratch/library-control-$architecture
    local libdir deb tags config major=${version%%.*}
    libdir=usr/lib/$(dpkg-architecture -a"$architecture" -qDEB_HOST_MULTIARCH 2>/dev/null)
    config=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "build/$build/CMakeCache.txt" | tr '[:upper:]' '[:lower:]')
    for deb in "$library_deb" "$dev_deb"; do
        echo "checking $deb"
        [ "$(dpkg-deb -f "$deb" Architecture Version Multi-Arch | tr '\n' ' ')" = \
            "Architecture: $architecture Version: $version Multi-Arch: same " ] ||
            fail "$deb: not $architecture, version $version, Multi-Arch: same"
        tags=$(lintian -EvIL +pedantic "$deb" 2>&1 | grep -v '^N: \|running with root privileges' || true)
        echo "$tags"
        ! grep -q '^[EWIP]: ' <<<"$tags" || fail "$deb: lintian tags"
        dpkg-deb -x "$deb" "$root"
    done
    [ "$(dpkg-deb -f "$library_deb" Section)" = libs ] || fail "$library_deb: not in the section libs"
    [ "$(dpkg-deb -f "$dev_deb" Section)|$(dpkg-deb -f "$dev_deb" Depends)" = "libdevel|libtavjoin$major (= $version)" ] ||
        fail "$dev_deb: not in libdevel, or not depending on libtavjoin$major (= $version)"
    diff <(printf '%s\n' "$libdir/libtavjoin.so.$major -> libtavjoin.so.$version" "$libdir/libtavjoin.so.$version" \
        usr/share/doc/libtavjoin"$major"/{README.md.gz,changelog.gz,copyright} | LC_ALL=C sort) \
        <(dpkg-deb -c "$library_deb" | listed_files 6) || fail "$library_deb: not the files expected"
    diff <(printf '%s\n' usr/include/tavjoin.h "$libdir/libtavjoin.a" "$libdir/libtavjoin.so -> libtavjoin.so.$major" \
        "$libdir/pkgconfig/tavjoin.pc" "$libdir"/cmake/Tavjoin/{TavjoinConfig.cmake,TavjoinConfigVersion.cmake,TavjoinTargets.cmake} \
        "$libdir/cmake/Tavjoin/TavjoinTargets-$config.cmake" usr/share/doc/tavjoin/examples/mix.c \
        usr/share/doc/libtavjoin-dev/{README.md.gz,changelog.gz,copyright} | LC_ALL=C sort) \
        <(dpkg-deb -c "$dev_deb" | listed_files 6) || fail "$dev_deb: not the files expected"
    # CPack's maintainer scripts, which call ldconfig, replaced by the trigger.
    [ "$(dpkg-deb --ctrl-tarfile "$library_deb" | tar t | tr '\n' ' ')" = "./control ./md5sums ./shlibs ./symbols ./triggers " ] ||
        fail "$library_deb: not the control files expected"
    [ "$(dpkg-deb --ctrl-tarfile "$dev_deb" | tar t | tr '\n' ' ')" = "./control ./md5sums " ] ||
        fail "$dev_deb: not the control files expected"
    dpkg-deb -e "$library_deb" "$control"
    [ "$(cat "$control/shlibs")" = "libtavjoin $major libtavjoin$major (>= $version)" ] || fail "$library_deb: not the shlibs expected"
    [ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] || fail "$library_deb: not the ldconfig trigger"
    [ "$(sed -n 1,2p "$control/symbols")" = "libtavjoin.so.$major libtavjoin$major #MINVER#"$'\n'"* Build-Depends-Package: libtavjoin-dev" ] ||
        fail "$library_deb: not the symbols file's header expected"
    diff <(grep -o 'tavjoin_[a-z_]*(' "$root/usr/include/tavjoin.h" | tr -d '(' | sort -u | sed "s/.*/ &@Base $version/") \
        <(sed 1,2d "$control/symbols") || fail "$library_deb: its symbols are not the header's calls"
    for deb in "$library_deb" "$dev_deb"; do
        local package
        package=$(dpkg-deb -f "$deb" Package)
        cmp <(gzip -dc "$root/usr/share/doc/$package/README.md.gz") README.md || fail "$deb: not this README"
        cmp "$root/usr/share/doc/$package/changelog.gz" "$scratch/root-$architecture/usr/share/doc/tavjoin/changelog.gz" ||
            fail "$deb: not the tool's changelog"
    done
    local library=$root/$libdir/libtavjoin.so.$version
    packaging/check-notices.sh "build/$build" "$library" "$root/usr/share/doc/libtavjoin$major/copyright" ||
        fail "$library_deb: the copyright's notices do not match the library"
    file "$library"
    depends_on_libraries "$library_deb" "$library"
    hardened_library "$library"
    if [ "$architecture" = amd64 ]; then
        build_example "$library_deb" "$root/usr" "${libdir#usr/}" shared
    else
        local shared
        while read -r shared; do
            cmp "$root/$shared" "$scratch/library-amd64/$shared" || fail "$architecture: $shared differs from amd64's"
        done < <(cd "$root" && find usr -type f ! -path "$libdir/*")
    fi
}

check_deb release amd64
check_library_debs release amd64
check_deb i686 i386
check_library_debs i686 i386
check_deb armhf armhf cmake/armhf.cmake
check_library_debs armhf armhf
check_deb aarch64 arm64 cmake/aarch64.cmake
check_library_debs aarch64 arm64
check_deb s390x s390x cmake/s390x.cmake
check_library_debs s390x s390x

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
# Of rpmlint's lines on the three RPMs, those explained in doc/packaging.md
# may stay.
lint=$(rpmlint -c packaging/rpmlint.toml "$rpm_file" "build/release/tavjoin-libs-$version-1.x86_64.rpm" \
    "build/release/tavjoin-devel-$version-1.x86_64.rpm" 2>&1 | grep ': [EW]: ' || true)
echo "$lint"
! grep -v ': E: statically-linked-binary /usr/bin/Tavjoin$\|: W: no-url-tag$\|: W: no-manual-page-for-binary [Tt]avjoin$\|: W: file-not-utf8 /usr/share/doc/tavjoin/examples/\|: E: missing-hash-section /usr/lib64/libtavjoin\.so\.'"$version"'$\|: E: static-library-without-debuginfo /usr/lib64/libtavjoin\.a$' \
    <<<"$lint" || fail "the RPMs: rpmlint errors or warnings not explained"
mkdir "$scratch/root-rpm"
rpm2archive - <"$rpm_file" | tar xzf - -C "$scratch/root-rpm"
grep -q '^Files: Tavjoin$' "$scratch/root-rpm/usr/share/licenses/tavjoin/THIRD-PARTY-NOTICES" ||
    fail "$rpm_file: THIRD-PARTY-NOTICES names not the binary"
packaging/check-notices.sh build/release "$scratch/root-rpm/usr/bin/Tavjoin" \
    "$scratch/root-rpm/usr/share/licenses/tavjoin/THIRD-PARTY-NOTICES" || fail "$rpm_file: THIRD-PARTY-NOTICES does not match the binary"
static_hardened "$scratch/root-rpm/usr/bin/Tavjoin" build/release/Tavjoin
mixes_as_reference rpm "$scratch/root-rpm/usr/bin/Tavjoin"

# The library's RPMs: their metadata (License MIT, no Group, Vendor or
# relocation, CHANGELOG.md as %changelog), what tavjoin-devel requires and
# provides, their files in Fedora's folders (the documents %doc, the
# licence %license, the shared library executable), the shared library's
# hardening and dependencies, and the example program built against them.
rpm_root=$scratch/root-rpm-library
mkdir "$rpm_root"
for rpm_name in tavjoin-libs tavjoin-devel; do
    rpm_file=build/release/$rpm_name-$version-1.x86_64.rpm
    echo "checking $rpm_file"
    [ "$(rpm -qp --qf '%{LICENSE}|%{VERSION}|%{VENDOR}|%{GROUP}|%{PREFIXES}' "$rpm_file")" = "MIT|$version|(none)|Unspecified|(none)" ] ||
        fail "$rpm_file: not the metadata expected"
    rpm -qp --changelog "$rpm_file" | head -1 |
        grep -q "^\* $(date -u -d "${newest_entry#* }" '+%a %b %d %Y') .* - ${newest_entry%% *}-1\$" ||
        fail "$rpm_file: its %changelog does not begin with the newest entry of CHANGELOG.md"
    flags=$(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm_file")
    for flagged in "d /usr/share/doc/$rpm_name/README.md" "d /usr/share/doc/$rpm_name/CHANGELOG.md" \
        "l /usr/share/licenses/$rpm_name/LICENSE"; do
        grep -qx "$flagged" <<<"$flags" || fail "$rpm_file: not $flagged"
    done
    rpm2archive - <"$rpm_file" | tar xzf - -C "$rpm_root"
    cmp "$rpm_root/usr/share/doc/$rpm_name/README.md" README.md || fail "$rpm_file: not this README"
    cmp "$rpm_root/usr/share/licenses/$rpm_name/LICENSE" LICENSE || fail "$rpm_file: not this LICENSE"
done
rpm_file=build/release/tavjoin-libs-$version-1.x86_64.rpm
diff <(printf '%s\n' "usr/lib64/libtavjoin.so.${version%%.*} -> libtavjoin.so.$version" "usr/lib64/libtavjoin.so.$version" \
    usr/share/doc/tavjoin-libs/{CHANGELOG.md,README.md} usr/share/licenses/tavjoin-libs/LICENSE | LC_ALL=C sort) \
    <(rpm -qlvp "$rpm_file" | listed_files 9) || fail "$rpm_file: not the files expected"
rpm -qlvp "$rpm_file" | grep -q "^-rwxr-xr-x .* /usr/lib64/libtavjoin\.so\.$version\$" || fail "$rpm_file: the library is not 0755"
rpm -qp --provides "$rpm_file" | grep -qx "libtavjoin\.so\.${version%%.*}()(64bit)" || fail "$rpm_file: provides no libtavjoin.so.${version%%.*}"
hardened_library "$rpm_root/usr/lib64/libtavjoin.so.$version"
packaging/check-notices.sh build/release "$rpm_root/usr/lib64/libtavjoin.so.$version" || fail "$rpm_file: the library carries notices' libraries"
rpm_file=build/release/tavjoin-devel-$version-1.x86_64.rpm
diff <(printf '%s\n' usr/include/tavjoin.h usr/lib64/libtavjoin.a "usr/lib64/libtavjoin.so -> libtavjoin.so.${version%%.*}" \
    usr/lib64/pkgconfig/tavjoin.pc usr/lib64/cmake/Tavjoin/{TavjoinConfig.cmake,TavjoinConfigVersion.cmake,TavjoinTargets.cmake} \
    usr/lib64/cmake/Tavjoin/TavjoinTargets-release.cmake usr/share/doc/tavjoin-devel/{CHANGELOG.md,README.md,examples/mix.c} \
    usr/share/licenses/tavjoin-devel/LICENSE | LC_ALL=C sort) \
    <(rpm -qlvp "$rpm_file" | listed_files 9) || fail "$rpm_file: not the files expected"
rpm_needs=$(rpm -qp --requires --provides "$rpm_file")
for need in "tavjoin-libs(x86-64) = $version-1" "tavjoin-static = $version-1" "pkgconfig(tavjoin) = $version"; do
    grep -qxF "$need" <<<"$rpm_needs" || fail "$rpm_file: does not require or provide $need"
done
build_example "$rpm_file" "$rpm_root/usr" lib64 shared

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
# The library's files in a folder of its own: the header, the static library
# (the shared one is for the packages of a distribution), the pkg-config file
# and the CMake package (both relocatable), the example program; each name
# after the given folder.
library_files() {
    local folder=$2 config
    config=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "build/$1/CMakeCache.txt" | tr '[:upper:]' '[:lower:]')
    printf "$folder/%s\n" include/tavjoin.h lib/libtavjoin.a lib/pkgconfig/tavjoin.pc \
        lib/cmake/Tavjoin/{TavjoinConfig.cmake,TavjoinConfigVersion.cmake,TavjoinTargets.cmake} \
        "lib/cmake/Tavjoin/TavjoinTargets-$config.cmake" examples/mix.c
}

for processor_and_build in x86_64:static aarch64:static-aarch64; do
    processor=${processor_and_build%%:*}
    build=${processor_and_build#*:}
    folder=tavjoin-$version-$processor-linux
    tarball=build/$build/$folder.tar.gz
    echo "checking $tarball"
    diff <({ printf '%s\n' "$folder/CHANGELOG.md" "$folder/LICENSE" "$folder/README.md" "$folder/THIRD-PARTY-NOTICES" \
        "$folder/Tavjoin" "$folder/Tavjoin.1" "$folder/tavjoin -> Tavjoin" "${examples[@]/#/$folder/}"
        library_files "$build" "$folder"; } | LC_ALL=C sort) \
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
    if [ "$processor" = x86_64 ]; then
        build_example "$tarball" "$scratch/$folder" lib static
    fi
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
diff <({ printf '%s\n' "$folder/CHANGELOG.txt" "$folder/LICENSE.txt" "$folder/README.txt" "$folder/THIRD-PARTY-NOTICES.txt" \
    "$folder/Tavjoin.exe" "${examples[@]/#/$folder/}" "$folder/bin/libtavjoin.dll" "$folder/lib/libtavjoin.dll.a"
    library_files windows "$folder"; } | LC_ALL=C sort) \
    <(unzip -Z1 "$zip_file" | grep -v '/$' | LC_ALL=C sort) || fail "$zip_file: not the files expected"
unzip -q "$zip_file" -d "$scratch"
grep -q $'^Files: Tavjoin.exe bin/libtavjoin.dll\r$' "$scratch/$folder/THIRD-PARTY-NOTICES.txt" ||
    fail "$zip_file: THIRD-PARTY-NOTICES.txt names not the exe and the DLL"
packaging/check-notices.sh build/windows "$scratch/$folder/Tavjoin.exe" "$scratch/$folder/THIRD-PARTY-NOTICES.txt" ||
    fail "$zip_file: THIRD-PARTY-NOTICES.txt does not match the exe"
packaging/check-notices.sh build/windows "$scratch/$folder/bin/libtavjoin.dll" "$scratch/$folder/THIRD-PARTY-NOTICES.txt" ||
    fail "$zip_file: THIRD-PARTY-NOTICES.txt does not match the DLL"
for text in README.txt LICENSE.txt CHANGELOG.txt THIRD-PARTY-NOTICES.txt; do
    ! grep -q $'[^\r]$\|^$' "$scratch/$folder/$text" || fail "$zip_file: $text has a line without CR LF"
done
# Both the exe and the DLL: ASLR, DEP, no time stamp, and no DLL of the
# compiler's to load (MinGW-w64's are lib*.dll).
for exe in "$scratch/$folder/Tavjoin.exe" "$scratch/$folder/bin/libtavjoin.dll"; do
    headers=$(x86_64-w64-mingw32-objdump -p "$exe")
    grep -q '^Time/Date.*1970$' <<<"$headers" || fail "$exe: a link time in its header"
    for characteristic in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
        grep -q "^[[:space:]]*$characteristic" <<<"$headers" || fail "$exe: no $characteristic"
    done
    ! grep -qi 'DLL Name: lib' <<<"$headers" || fail "$exe: loads a DLL of the compiler's"
done
exe=$scratch/$folder/Tavjoin.exe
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
