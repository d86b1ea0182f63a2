#!/usr/bin/env bash
# The consumers' side of a catalog's members for the loopback test and the
# benchmark: zonepulld's MEMBER_ADD_COMMAND, MEMBER_REMOVE_COMMAND and
# MEMBER_RELOAD_COMMAND, each feeding an NSD and a Knot consumer (either
# left out when its variable is empty), as docs/operators.md shows.
#   catalog_member.sh add ZONE FILE | remove ZONE | reload ZONE
# NSD_CONTROL: "nsd-control -c CONF"; its pattern "zonepulld" names the file.
# KNOT_CONTROL: "knotc -s SOCKET", of a Knot started on a conf database.
# MEMBER_LOCK: a file locked for each command: Knot takes one conf
# transaction at a time, and zonepulld runs several commands at once.
set -eu
verb=$1 zone=$2 file=${3:-}
if [ -n "${MEMBER_LOCK:-}" ]; then
    exec 9>>"$MEMBER_LOCK"
    flock 9
fi
case "$verb" in
add)
    [ -z "${NSD_CONTROL:-}" ] || $NSD_CONTROL addzone "$zone" zonepulld >/dev/null
    if [ -n "${KNOT_CONTROL:-}" ]; then
        $KNOT_CONTROL conf-begin >/dev/null
        $KNOT_CONTROL conf-set "zone[$zone]" >/dev/null &&
            $KNOT_CONTROL conf-set "zone[$zone].file" "$file" >/dev/null &&
            $KNOT_CONTROL conf-commit >/dev/null || { $KNOT_CONTROL conf-abort >/dev/null; exit 1; }
    fi
    ;;
remove)
    [ -z "${NSD_CONTROL:-}" ] || $NSD_CONTROL delzone "$zone" >/dev/null
    if [ -n "${KNOT_CONTROL:-}" ]; then
        $KNOT_CONTROL conf-begin >/dev/null
        $KNOT_CONTROL conf-unset "zone[$zone]" >/dev/null && $KNOT_CONTROL conf-commit >/dev/null ||
            { $KNOT_CONTROL conf-abort >/dev/null; exit 1; }
    fi
    ;;
reload)
    [ -z "${NSD_CONTROL:-}" ] || $NSD_CONTROL reload "$zone" >/dev/null
    [ -z "${KNOT_CONTROL:-}" ] || $KNOT_CONTROL zone-reload "$zone" >/dev/null
    ;;
*)
    echo "usage: catalog_member.sh add ZONE FILE | remove ZONE | reload ZONE" >&2
    exit 2
    ;;
esac
