# Runs one check the way zonepull@.service runs its ExecStart
# (zonepulld --once ZONE); sourced.
#
# run_unit_command CONF ZONEPULLD STATE_DIR puts the conf file CONF, as
# ZONE.conf (ZONE read from it), into a conf directory of its own, then runs
# ZONEPULLD --once ZONE on it in / with only the unit's PATH, no standard
# input, as the user and groups in the array run_as (a setpriv command
# line; empty: the caller's), and returns its status.

run_unit_command() {
    local conf=$1 zonepulld=$2 state_dir=$3 zone conf_dir
    zone=$(sed -n 's/^ZONE=//p' "$conf" | head -n 1)
    conf_dir=$(dirname "$conf")/conf.d
    rm -rf "$conf_dir"
    mkdir -p "$conf_dir"
    cp "$conf" "$conf_dir/${zone:-unnamed}.conf"
    chmod -R go+rX "$conf_dir"
    (cd / && "${run_as[@]}" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        timeout 60 "$zonepulld" --once "${zone:-unnamed}" --conf-dir "$conf_dir" \
        --state-dir "$state_dir") </dev/null
}
