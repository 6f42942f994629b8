# Sourced by scripts: a private Wine session for running the Windows build.
#
# wine_session_start PREFIX_DIR: starts a private Xvfb display and a
# persistent wineserver for the prefix (booting the prefix once), and exports
# WINEPREFIX, DISPLAY, WINEDEBUG and WINEDLLOVERRIDES. wine_session_stop
# stops both by process id. Each later Wine process then starts in about 0.1 s.

WINE_XVFB_PID=""
WINE_SERVER_PID=""

wine_session_start() {
  local prefix=$1
  mkdir -p "$prefix"
  export WINEPREFIX=$(cd "$prefix" && pwd)
  export WINEDEBUG=-all
  # No Mono/Gecko installers, no desktop menu entries.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export WINEARCH=win64

  local display_file
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" \
    >/dev/null 2>&1 &
  WINE_XVFB_PID=$!
  local i
  for i in $(seq 1 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
  done
  if [ ! -s "$display_file" ]; then
    echo "wine: Xvfb did not report a display" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$display_file")"
  rm -f "$display_file"

  wineserver -f -p >/dev/null 2>&1 &
  WINE_SERVER_PID=$!
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: booting a new prefix in $WINEPREFIX"
  fi
  # Output through a file: Wine's services may hold an inherited pipe open.
  local log="$WINEPREFIX/../wineboot.log"
  wine wineboot -i >"$log" 2>&1 </dev/null || {
    echo "wine: wineboot failed:" >&2
    cat "$log" >&2
    return 1
  }
  # The user's desktop is a folder of the prefix, not Wine's link to the real
  # home folder: the installer and its tests put shortcuts there.
  local desktop
  for desktop in "$WINEPREFIX"/drive_c/users/*/Desktop; do
    if [ -L "$desktop" ]; then
      rm -f "$desktop" && mkdir -p "$desktop"
    fi
  done
  # Once per prefix: Wine's own fonts (this Wine does not look for them where
  # Debian puts them), and windows left unmanaged, since Xvfb runs no window
  # manager (a managed window waits for one at every hide).
  if [ ! -f "$WINEPREFIX/.kvln-setup-done" ]; then
    if [ -d /usr/share/wine/fonts ]; then
      cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
    fi
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >"$log" 2>&1 </dev/null
    touch "$WINEPREFIX/.kvln-setup-done"
  fi
}

wine_session_stop() {
  if [ -n "$WINE_SERVER_PID" ]; then
    # Ask the server to end its Wine processes, then end the server itself.
    timeout 20 wineserver -k >/dev/null 2>&1 || true
    kill "$WINE_SERVER_PID" 2>/dev/null || true
    wait "$WINE_SERVER_PID" 2>/dev/null || true
    WINE_SERVER_PID=""
  fi
  if [ -n "$WINE_XVFB_PID" ]; then
    kill "$WINE_XVFB_PID" 2>/dev/null || true
    wait "$WINE_XVFB_PID" 2>/dev/null || true
    WINE_XVFB_PID=""
  fi
}
