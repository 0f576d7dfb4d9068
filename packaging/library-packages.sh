#!/usr/bin/env bash
# The Debian packages that hold the libraries a compiler links, as dpkg
# knows them, so that the notices name exactly what a binary carries:
#
#   packaging/library-packages.sh <compiler> <library file>...
#       one line for each package that holds one of the files (libc.a,
#       libstdc++.a, ...), in their order and once each:
#       "- <package> <version>, from the source package <source> <version>;"
#   packaging/library-packages.sh --upstream <compiler> <library file>
#       the upstream version of the package that holds the file (12.2.0
#       of 12.2.0-14+deb12u1): GCC's own, which the macros of Debian's
#       mingw-w64 compiler (12-posix, __GNUC_MINOR__ 0) do not tell.
#
# Prints nothing for a file that no package holds (a compiler built by hand,
# a system without dpkg). Used by packaging.cmake and check-notices.sh.
set -euo pipefail

upstream=false
if [ "${1:-}" = --upstream ]; then
    upstream=true
    shift
fi
compiler=$1
shift

# The package (with its architecture, where it has one) that holds a file,
# under /usr or, on a merged /usr, where dpkg recorded it without.
owner() {
    local path
    path=$(realpath -e "$("$compiler" -print-file-name="$1")" 2>/dev/null) || return 0
    { dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "${path#/usr}" 2>/dev/null || true; } |
        sed -n '1s/: .*//p'
}

declare -A seen=()
for library in "$@"; do
    package=$(owner "$library")
    [ -n "$package" ] || continue
    if $upstream; then
        # The version without its epoch and Debian revision.
        dpkg-query -W -f='${Version}\n' "$package" | sed 's/^[0-9]*://; s/-[^-]*$//'
        exit 0
    fi
    [ -z "${seen[$package]+set}" ] || continue
    seen[$package]=1
    dpkg-query -W -f='- ${Package} ${Version}, from the source package ${source:Package} ${source:Version};\n' "$package"
done
