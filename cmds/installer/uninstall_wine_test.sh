#!/usr/bin/env bash
# The entry among installed programs under Wine, and the removal as the
# system's Apps page starts it: UninstallString with Yes pressed in the real
# box, and QuietUninstallString with no window at all. Afterwards the
# machine is as it was before the install, but for the log and the user's
# data in the profile. Runs under cmake/with-test-server inside the Wine
# session that scripts/test starts.
#
# Usage: uninstall_wine_test.sh INSTALLER.exe UI_PROBE.exe
set -u
installer=$1
probe=$2
title="KVAD AI Browser Installer"
base="http://$KVLN_TEST_HTTP"
work=$(mktemp -d "${TMPDIR:-/tmp}/kvln-uninstall-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
entry='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KVAD AI Browser'
host_key='HKCU\Software\Google\Chrome\NativeMessagingHosts\com.kvad.aibrowser.extension'
run_once='HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce'

. "$(dirname "$0")/wine_test_helpers.sh"

# `reg query` of the key $1 with its values, as it prints them; "missing"
# when there is no such key.
reg_query() {
  if wine reg query "$1" >"$work/reg.out" 2>&1; then
    tr -d '\r' <"$work/reg.out"
  else
    echo "$1: missing"
  fi
}

# The value $2 of the key $1, as text.
reg_value() {
  reg_query "$1" | awk -v name="$2" '
    { line = $0; sub(/^ +/, "", line) }
    index(line, name "    ") == 1 {
      line = substr(line, length(name) + 5); sub(/^[A-Z_]+    /, "", line); print line
    }'
}

wine cmd /c echo %LOCALAPPDATA% >"$work/local.out" 2>/dev/null
local_data="$(winepath_of -u "$(tr -d '\r\n' <"$work/local.out")")"
wine cmd /c echo %APPDATA% >"$work/appdata.out" 2>/dev/null
profile="$(winepath_of -u "$(tr -d '\r\n' <"$work/appdata.out")")/kvln-ai-browser"
wine cmd /c echo %USERPROFILE% >"$work/home.out" 2>/dev/null
home="$(winepath_of -u "$(tr -d '\r\n' <"$work/home.out")")"

# What an install may change, but the log, the lock and the user's data
# planted in the profile: the product folders, the shortcuts, the keys.
machine_state() {
  (cd "$local_data" && find kvln-ai-browser Programs -print 2>/dev/null |
    grep -v -e '^kvln-ai-browser/installer\.log' -e '^kvln-ai-browser/installer\.lock$' | sort)
  (cd "$profile" && find . -print 2>/dev/null | sort)
  find "$home" -name 'KVAD AI Browser.lnk' 2>/dev/null
  reg_query "$host_key"
  reg_query "$entry"
}

# Does what the next logon does: runs the RunOnce value of the removal as
# its command line stands (from a batch file, which takes it verbatim), then
# deletes it.
next_logon() {
  local command
  command=$(reg_value "$run_once" "KVAD AI Browser removal")
  [ -n "$command" ] || return 0
  printf '@%s\r\n' "$command" >"$work/logon.bat"
  wine cmd /c "$(winepath_of -w "$work/logon.bat")" >/dev/null 2>&1
  wine reg delete "$run_once" /v "KVAD AI Browser removal" /f >/dev/null 2>&1
}

python3 - "$KVLN_TEST_FILES/package.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("kvln-ai-browser.exe", b"MZ browser\n")
    z.writestr("extensions/kovaline-autologin/manifest.json", "{}")
    z.writestr("extensions/com.kvad.aibrowser.extension.json",
               '{"name":"com.kvad.aibrowser.extension","path":"","type":"stdio"}')
    z.writestr("locales/en.pak", "x" * 50000)
PY

# Starts the program $1 with the rest as its arguments in the background, as
# the shell starts a command line (no standard handles); sets $pid.
start_detached() {
  wine "$probe" detached "$@" >"$work/detached.out" 2>&1 </dev/null &
  pid=$!
}

# Installs silently into a fresh folder; sets $target and $wtarget.
install() {
  target="$work/target-$RANDOM"
  wtarget=$(winepath_of -w "$target")
  wine "$installer" -silent -url "$base/files/package.zip" \
    -exturl "$base/update-manifest?codebase=/extension.crx" -target "$wtarget" \
    >/dev/null 2>"$work/install.err" </dev/null ||
    fail "install: $(cat "$work/install.err")"
}

# The program of a command line of the entry, and the rest of it.
program_of() { sed -n 's/^"\([^"]*\)".*$/\1/p' <<<"$1"; }
arguments_of() { sed -n 's/^"[^"]*" *//p' <<<"$1"; }

# Whatever an earlier test left installed goes first.
wine "$installer" -uninstall -silent >/dev/null 2>&1 </dev/null
next_logon
rmdir "$local_data/kvln-ai-browser/installer" 2>/dev/null
mkdir -p "$profile/Default" && echo "the user's history" >"$profile/Default/History"
before=$(machine_state)

echo "--- the entry as reg query prints it"
install
reg_query "$entry" | tee "$work/entry.txt"
kept="$(tr -d '\r\n' <"$work/local.out")\\kvln-ai-browser\\installer\\kvln-ai-browser-installer.exe"
for want in "DisplayName    REG_SZ    KVAD AI Browser" "Publisher    REG_SZ    KVAD" \
  "InstallLocation    REG_SZ    $wtarget" "DisplayIcon    REG_SZ    $wtarget\\kvln-ai-browser.exe" \
  "UninstallString    REG_SZ    \"$kept\" -uninstall" \
  "QuietUninstallString    REG_SZ    \"$kept\" -uninstall -silent" \
  "NoModify    REG_DWORD    0x1" "NoRepair    REG_DWORD    0x1"; do
  grep -qxF "    $want" "$work/entry.txt" || fail "entry: no \"$want\""
done
grep -qE '^    DisplayVersion    REG_SZ    [0-9.]+$' "$work/entry.txt" || fail "entry: DisplayVersion"
grep -qE '^    EstimatedSize    REG_DWORD    0x[0-9a-f]+$' "$work/entry.txt" || fail "entry: size"
grep -qE '^    InstallDate    REG_SZ    [0-9]{8}$' "$work/entry.txt" || fail "entry: InstallDate"

echo "--- UninstallString, Yes pressed in the box"
uninstall=$(reg_value "$entry" UninstallString)
# shellcheck disable=SC2046  # the arguments are words of their own
start_detached "$(program_of "$uninstall")" $(arguments_of "$uninstall")
probe -kind message wait "$title" 60 >/dev/null || fail "no question"
box=$(probe -kind message read "$title")
grep -qx "text: Remove KVAD AI Browser and its extensions? Your browsing data is kept." <<<"$box" ||
  fail "question: $box"
grep -qx "buttons: Yes, No" <<<"$box" || fail "question's buttons: $box"
probe -kind message press "$title" Yes >/dev/null || fail "could not press Yes"
probe -kind message wait "$title" 60 >/dev/null || fail "no final box"
box=$(probe -kind message read "$title")
grep -qx "text: KVAD AI Browser was removed." <<<"$box" || fail "final box: $box"
probe -kind message press "$title" OK >/dev/null || fail "could not press OK"
wait_installer 30
[ "$status" -eq 0 ] || fail "UninstallString: exit status $status: $(cat "$work/detached.out")"
[ ! -e "$target" ] || fail "the install folder is left: $(ls -R "$target")"
# The running copy goes at the next logon.
reg_value "$run_once" "KVAD AI Browser removal" | grep -q '^cmd.exe /d /c del /f /q "' ||
  fail "no RunOnce value: $(reg_query "$run_once")"
next_logon
[ "$(machine_state)" = "$before" ] ||
  fail "after UninstallString: $(diff <(echo "$before") <(machine_state))"
[ "$(cat "$profile/Default/History")" = "the user's history" ] || fail "the user's data is gone"

echo "--- QuietUninstallString: no window at all"
install
quiet=$(reg_value "$entry" QuietUninstallString)
rm -f "$work/stop"
wine "$probe" none "$title" "$(winepath_of -w "$work/stop")" >"$work/none.out" 2>&1 &
watcher=$!
for i in $(seq 1 200); do
  grep -q watching "$work/none.out" 2>/dev/null && break
  sleep 0.1
done
# shellcheck disable=SC2046
start_detached "$(program_of "$quiet")" $(arguments_of "$quiet")
wait_installer 60
touch "$work/stop"
wait "$watcher" || fail "QuietUninstallString showed a window: $(cat "$work/none.out")"
[ "$status" -eq 0 ] || fail "QuietUninstallString: exit status $status: $(cat "$work/detached.out")"
next_logon
[ "$(machine_state)" = "$before" ] ||
  fail "after QuietUninstallString: $(diff <(echo "$before") <(machine_state))"

echo "--- nothing installed: said so, status 1"
wine "$installer" -uninstall -silent >/dev/null 2>"$work/none.err" </dev/null
status=$?
[ "$status" -eq 1 ] || fail "nothing installed: exit status $status"
grep -qx "KVAD AI Browser is not installed" <(tr -d '\r' <"$work/none.err") ||
  fail "nothing installed: stderr: $(cat "$work/none.err")"

if [ "$failures" -eq 0 ]; then
  echo "all uninstall checks passed"
  exit 0
fi
echo "$failures uninstall checks failed"
exit 1
