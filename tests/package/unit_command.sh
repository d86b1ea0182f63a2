# Runs a command the way zonepull@.service runs its ExecStart; sourced.
#
# environment_from FILE reads an environment file as systemd's
# EnvironmentFile= does for the forms the tests use (comments, blank lines,
# NAME=value, NAME="value", NAME='value'; nothing in a value is expanded)
# into the array unit_environment. run_unit_command FILE COMMAND... then
# runs COMMAND in / with only that environment and the unit's PATH, no
# standard input, as the user and groups in the array run_as (a setpriv
# command line; empty: the caller's), and returns its status.

environment_from() {
    local line name value
    unit_environment=()
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in '' | '#'* | ';'*) continue ;; esac
        name=${line%%=*} value=${line#*=}
        case $value in
        \"*\" | \'*\') value=${value:1:${#value}-2} ;;
        esac
        unit_environment+=("$name=$value")
    done <"$1"
}

run_unit_command() {
    local file=$1
    shift
    environment_from "$file"
    (cd / && "${run_as[@]}" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        "${unit_environment[@]}" timeout 60 "$@") </dev/null
}
