#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts both programs into the sbin
# directory and both manual pages, unchanged, into man8.
#   install_test.sh BUILD_DIR SOURCE_DIR SBINDIR MANDIR
set -u
[ $# -eq 4 ] || { echo "usage: install_test.sh BUILD_DIR SOURCE_DIR SBINDIR MANDIR" >&2; exit 2; }
build=$1 source=$2 sbindir=$3 mandir=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

if ! cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1; then
    cat "$prefix/install.log" >&2
    echo "FAIL: cmake --install failed" >&2
    exit 1
fi
failed=0
for program in zonepull srvpoke; do
    if [ ! -x "$prefix/$sbindir/$program" ]; then
        echo "FAIL: $sbindir/$program is not installed" >&2
        failed=1
    fi
done
for page in zonepull.8 srvpoke.8; do
    if ! cmp -s "$source/docs/$page" "$prefix/$mandir/man8/$page"; then
        echo "FAIL: $mandir/man8/$page is missing or differs from docs/$page" >&2
        failed=1
    fi
done
exit $failed
