# Sourced by the Wine test scripts: where Wine is; kivo_wine_ready PREFIX, which makes the
# prefix on first use and starts its server; and kivo_wine_run PROGRAM [ARG...], which runs a
# Windows program whose error output must reach a test runner. No display is needed: windows go
# to Wine's display driver without a screen ("null"), which draws nothing but keeps their places,
# sizes, focus and keyboard as a screen's driver does.

kivo_wine=${KIVO_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
kivo_wineserver=${KIVO_WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver)}

kivo_wine_ready() {
    export WINEPREFIX=$1
    export WINEDEBUG=-all
    # Mono and Gecko are not needed; without this Wine offers to install them. No menu entries
    # of the Linux desktop for the shortcuts an installer makes (winemenubuilder).
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    unset DISPLAY WAYLAND_DISPLAY
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        local log=$WINEPREFIX.log
        if [ ! -f "$WINEPREFIX/.kivo-ready" ]; then
            rm -rf "$WINEPREFIX"
            "$kivo_wine" wineboot --init </dev/null >>"$log" 2>&1 9>&-
            "$kivo_wineserver" --wait </dev/null >>"$log" 2>&1 9>&-
            touch "$WINEPREFIX/.kivo-ready"
        fi
        if [ ! -f "$WINEPREFIX/.kivo-null-display" ]; then
            "$kivo_wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
                </dev/null >>"$log" 2>&1 9>&-
            "$kivo_wineserver" --wait </dev/null >>"$log" 2>&1 9>&-
            touch "$WINEPREFIX/.kivo-null-display"
        fi
        # Wine's own fonts (fonts-wine: MS Sans Serif, Tahoma), which Debian's Wine finds only in
        # the prefix's font folder. Copied on every start, so that an installation after the
        # prefix was made counts too.
        if [ -d /usr/share/wine/fonts ]; then
            cp -n /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
        fi
        # The server and Wine's own services outlive the program that starts them and keep its
        # output open, so that a test runner would wait for them: they are started here, with
        # their output going to the log. The server stays five minutes after its last program,
        # so that it does not end just as the next program of a suite starts, which would then
        # start a server of its own that holds the program's output until the test's time runs
        # out. (It exits at once when a server already runs.) Neither may inherit the lock.
        if "$kivo_wineserver" -p300 </dev/null >>"$log" 2>&1 9>&-; then
            "$kivo_wine" cmd /c exit </dev/null >>"$log" 2>&1 9>&-
        fi
    ) 9>"$WINEPREFIX.lock"
}

# Runs "$kivo_wine" PROGRAM [ARG...] with the caller's input and output, its error output going
# through a file that is shown as it grows. Wine starts its desktop and its services on demand,
# from whichever program needs them first, and they keep that program's error output open for
# as long as the prefix is in use: given a test runner's pipe, they would make the runner wait
# for them. The file is theirs to keep instead.
kivo_wine_run() {
    local err status=0 program follower
    err=$(mktemp)
    "$kivo_wine" "$@" 0<&0 2>"$err" &
    program=$!
    tail -n +1 -s 0.1 -f --pid="$program" "$err" >&2 &
    follower=$!
    wait "$program" || status=$?
    wait "$follower" || true
    rm -f "$err"
    return $status
}
