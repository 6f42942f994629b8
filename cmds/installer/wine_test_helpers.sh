# Helpers of the end-to-end scripts under Wine, sourced by them. They use
# the script's $work (its scratch folder), $probe (ui_probe.exe) and
# $failures (the count of failed checks); wait_installer, $pid (the
# program started in the background).

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Output of Windows programs goes through files, never pipes.
probe() {
  wine "$probe" "$@" >"$work/probe.out" 2>&1
  local status=$?
  cat "$work/probe.out"
  return $status
}

# Path conversions also go through a file: $1 is -w or -u.
winepath_of() {
  winepath "$1" "$2" >"$work/winepath.out" 2>/dev/null
  tr -d '\r\n' <"$work/winepath.out"
}

# Waits up to $1 seconds for the program $pid to end; sets $status (124 when it
# did not end).
wait_installer() {
  local i
  for i in $(seq 1 $(($1 * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      return
    fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  status=124
}
