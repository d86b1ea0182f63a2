#!/usr/bin/env bash
# `cmake --install` into a fresh prefix puts both programs into the sbin
# directory, the manual pages, unchanged, into man8, and the operator's guide,
# the references of zonepull and srvpoke and the guide's examples into the
# documentation directory.
#   install_test.sh BUILD_DIR SOURCE_DIR SBINDIR MANDIR DOCDIR
set -u
[ $# -eq 5 ] || { echo "usage: install_test.sh BUILD_DIR SOURCE_DIR SBINDIR MANDIR DOCDIR" >&2; exit 2; }
build=$1 source=$2 sbindir=$3 mandir=$4 docdir=$5
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

if ! cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1; then
    cat "$prefix/install.log" >&2
    echo "FAIL: cmake --install failed" >&2
    exit 1
fi
failed=0
for program in zonepull srvpoke zonepulld; do
    if [ ! -x "$prefix/$sbindir/$program" ]; then
        echo "FAIL: $sbindir/$program is not installed" >&2
        failed=1
    fi
done
for page in zonepull.8 srvpoke.8 zonepulld.8; do
    if ! cmp -s "$source/docs/$page" "$prefix/$mandir/man8/$page"; then
        echo "FAIL: $mandir/man8/$page is missing or differs from docs/$page" >&2
        failed=1
    fi
done
for document in docs/operators.md docs/zonepull.md docs/srvpoke.md docs/examples/refresh-loop.sh examples/demo.example.zone; do
    case $document in
    docs/*.md) installed=$docdir/${document##*/} ;;
    *) installed=$docdir/examples/${document##*/} ;;
    esac
    if ! cmp -s "$source/$document" "$prefix/$installed"; then
        echo "FAIL: $installed is missing or differs from $document" >&2
        failed=1
    fi
done
exit $failed
