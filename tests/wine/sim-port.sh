# Sourced by the Wine test scripts: the simulated device on a pseudo-terminal, reached from the
# Wine prefix (WINEPREFIX, made ready first) as a COM port.
#   kivo_sim_port_start KIVO_SIM [OPTION...]  sets SIM_PORT (COMnn), SIM_PID and SIM_OUT
#   kivo_sim_port_stop                       stops the device and removes the port

# Free numbers are taken from this range; a link that exists belongs to another test. COM250 is
# never linked, so that a test can name a port that is not there.
kivo_sim_first_port=20
kivo_sim_last_port=199

kivo_sim_port_start() {
    local sim=$1
    shift
    SIM_OUT=$(mktemp)
    "$sim" "$@" >"$SIM_OUT" 2>&1 &
    SIM_PID=$!
    local pty="" i
    for i in $(seq 100); do
        pty=$(head -n 1 "$SIM_OUT")
        [ -n "$pty" ] && break
        kill -0 "$SIM_PID" 2>/dev/null || break
        sleep 0.05
    done
    case $pty in
    /dev/*) ;;
    *)
        echo "the simulated device did not start: $(cat "$SIM_OUT")" >&2
        return 1
        ;;
    esac
    # ln -s fails on a name that exists: the first free number is ours alone.
    for ((i = kivo_sim_first_port; i <= kivo_sim_last_port; i++)); do
        if ln -s "$pty" "$WINEPREFIX/dosdevices/com$i" 2>/dev/null; then
            SIM_PORT=COM$i
            return 0
        fi
    done
    echo "no free COM number in the prefix" >&2
    return 1
}

kivo_sim_port_stop() {
    [ -n "${SIM_PORT:-}" ] && rm -f "$WINEPREFIX/dosdevices/${SIM_PORT,,}"
    if [ -n "${SIM_PID:-}" ]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
    fi
    [ -n "${SIM_OUT:-}" ] && rm -f "$SIM_OUT"
    SIM_PORT="" SIM_PID="" SIM_OUT=""
}
