#!/usr/bin/env bash
# Checks that a package's notices name the libraries linked into its binary,
# at the versions of the compiler and the C library that built it:
#
#   packaging/check-notices.sh <build folder> <binary> [<notices file>]
#
# <notices file> is THIRD-PARTY-NOTICES(.txt) or a Debian copyright; without
# one (or when it is not there, or has no stanza for the binary), the binary
# must carry no library. What it carries is read from the binary itself: on
# Windows GCC's libraries and the MinGW-w64 runtime; on Linux GCC's
# libraries unless it loads libstdc++.so.6, and the GNU C Library too when
# it loads nothing.
# The versions come from the compiler that the build folder's CMake found:
# GCC's from the package of its C++ library where dpkg knows it (else its
# macros, each asked for by name); the C library's own banner (in its
# libc.so.6); MinGW-w64's version string. The Debian packages named must be
# exactly those that hold the libraries linked in, at their versions
# (packaging/library-packages.sh).
set -euo pipefail

fail() {
    echo "packaging/check-notices.sh: $*" >&2
    exit 1
}

build=$1 binary=$2 notices=${3:-}
library_packages=$(dirname "$0")/library-packages.sh
# The compiler as CMake found it, from the command line or a toolchain file.
compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -1)
[ -n "$compiler" ] || fail "$build names no C++ compiler"

# What the compiler's preprocessor makes of the given text after a label.
preprocessed() {
    printf '%s\ntavjoin_value %s\n' "$1" "$2" | "$compiler" -E -P -x c++ - | sed -n 's/^tavjoin_value //p'
}

declare -A expected=()
expected[GCC]=$("$library_packages" --upstream "$compiler" libstdc++.a)
[ -n "${expected[GCC]}" ] ||
    expected[GCC]=$(preprocessed "" "__GNUC__ . __GNUC_MINOR__ . __GNUC_PATCHLEVEL__" | tr -d ' ')
# The library files linked in, for the packages that hold them.
linked=(libstdc++.a libgcc.a)
if [[ $("$compiler" -dumpmachine) == *-mingw32 ]]; then
    expected[MinGW-w64]=$(preprocessed "#include <_mingw.h>" __MINGW64_VERSION_STR | tr -d '" ')
    linked=(libmingwex.a libwinpthread.a "${linked[@]}")
else
    # A binary that loads no library at all is static, a shared library never.
    loaded=$(readelf -d "$binary" | grep -c '(NEEDED)' || true)
    if [ "$loaded" -eq 0 ]; then
        libc=$("$compiler" -print-file-name=libc.so.6)
        expected["GNU C Library"]=$(grep -aom1 'stable release version [0-9.]*[0-9]' "$libc" | sed 's/.* //') ||
            fail "$libc: no version banner"
        linked=(libc.a "${linked[@]}")
    elif readelf -d "$binary" | grep -q 'Shared library: \[libstdc++\.so\.6\]'; then
        unset 'expected[GCC]'
        linked=()
    fi
fi

# The notices as one line, without CR line ends, every run of spaces one,
# where a Files: line of them names the binary (by its name in the package:
# usr/bin/Tavjoin, bin/libtavjoin.dll).
text=
name=$(basename "$binary")
if [ -f "$notices" ] && tr -d '\r' <"$notices" | grep -q "^Files: \(.* \)\?\([^ ]*/\)\?${name//./\\.}\( \|\$\)"; then
    text=$(tr -d '\r' <"$notices" | tr '\n' ' ' | tr -s ' ')
fi
if [ ${#expected[@]} -eq 0 ]; then
    [ -z "$text" ] || fail "$notices: notices for $binary, which carries no library"
    echo "notices: none, and $binary carries no library"
    exit 0
fi
[ -n "$text" ] || fail "${notices:-no notices}: no stanza for $binary, which carries ${!expected[*]}"
for library in "GCC" "GNU C Library" "MinGW-w64"; do
    named=$(grep -o "$library [0-9][0-9.]*[0-9]" <<<"$text" | sed "s/^$library //" | sort -u || true)
    if [ -z "${expected[$library]+set}" ]; then
        [ -z "$named" ] || fail "$notices: names $library $named, which $binary does not carry"
    elif [ "$named" != "${expected[$library]}" ]; then
        fail "$notices: names $library ${named:-at no version}; $binary was built with ${expected[$library]}"
    fi
done
# Every package named, "- <package> <version>, from the source package
# <source> <version>;", holds a library linked in, and every one is named.
package_item='- [^ ]* [^ ]*, from the source package [^ ]* [^ ]*[;.]'
named=$(grep -o -- "$package_item" <<<"$text" | sed 's/[;.]$//' | sort -u || true)
wanted=$( ((${#linked[@]} == 0)) || "$library_packages" "$compiler" "${linked[@]}" | sed 's/;$//' | sort -u)
[ "$named" = "$wanted" ] ||
    fail "$notices: names the packages"$'\n'"${named:-(none)}"$'\n'"; $binary was linked from"$'\n'"${wanted:-(none known)}"
echo "notices: $(for library in "${!expected[@]}"; do printf '%s %s; ' "$library" "${expected[$library]}"; done)as $binary was built"
