#!/usr/bin/env bash
# The layering check passes on the tree, and fails on copies of it where a
# lower folder includes a higher one, a sibling includes a sibling, a program
# includes another's folder, a folder above platform includes a system
# service's header, or a header is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
check="$here/include_layers.py"

python3 "$check" "$top"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expect_refused() {  # label, file, include line, text the report must hold[, header to copy, its copy]
    rm -rf "$work/tree"
    mkdir -p "$work/tree"
    cp -r "$top/platform" "$top/dns" "$top/zonepull" "$top/zonepulld" "$top/srvpoke" "$work/tree/"
    if [ $# -gt 4 ]; then
        mkdir -p "$(dirname "$work/tree/$6")"
        cp "$work/tree/$5" "$work/tree/$6"
    fi
    printf '%s\n' "$3" >>"$work/tree/$2"
    if out=$(python3 "$check" "$work/tree"); then
        echo "FAIL $1: accepted"; exit 1
    fi
    grep -qF "$4" <<<"$out" || { echo "FAIL $1: report lacks '$4': $out"; exit 1; }
    echo "ok $1"
}
expect_refused "wire includes xfr" dns/wire/cursor.hpp '#include "xfr/transfer.hpp"' \
    'is in zonepull/xfr, which is not below dns/wire'
expect_refused "tsig includes zonepull's run" dns/tsig/codec.cpp '#include "run/settings.hpp"' \
    'is in zonepull/run, which is not below dns/tsig'
expect_refused "zonefile includes its sibling dump" zonepull/zonefile/zone_writer.cpp \
    '#include "dump/message_dump.hpp"' 'is in zonepull/dump, which is not below zonepull/zonefile'
expect_refused "platform includes the program" platform/os.hpp '#include "zonepull/entry.hpp"' \
    'which is not below platform'
expect_refused "a relative path upwards" zonepull/text/type_class_text.cpp '#include "../xfr/transfer.hpp"' \
    'is in zonepull/xfr'
expect_refused "a header not in the tree" zonepull/run/settings.cpp '#include "nowhere.hpp"' \
    'is not in the tree'
expect_refused "zonepull includes zonepulld's control client" zonepull/entry.cpp \
    '#include "../zonepulld/control/control_client.hpp"' 'belongs to zonepulld, not to zonepull'
expect_refused "zonepulld includes zonepull's run state" zonepulld/children.cpp '#include "run/run_state.hpp"' \
    'belongs to zonepull, not to zonepulld'
expect_refused "the control client calls the sockets itself" zonepulld/control/control_client.cpp \
    '#include <sys/socket.h>' '<sys/socket.h> is a system service'
expect_refused "a name two roots hold" zonepulld/children.cpp '#include "wire/dns.hpp"' \
    'is both dns/wire/dns.hpp and zonepull/wire/dns.hpp' dns/wire/dns.hpp zonepull/wire/dns.hpp
