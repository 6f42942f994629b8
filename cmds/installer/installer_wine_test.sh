#!/usr/bin/env bash
# End-to-end runs of the Windows installer under Wine, driven as a user would
# drive it: the boxes and dialogs are read and pressed through ui_probe.exe.
# Runs under cmake/with-test-server (KVLN_TEST_HTTP, KVLN_TEST_FILES) inside
# the Wine session that scripts/test starts.
#
# Usage: installer_wine_test.sh INSTALLER.exe UI_PROBE.exe LNK_PROBE.exe
set -u
installer=$1
probe=$2
lnk_probe=$3
title="KVAD AI Browser Installer"
base="http://$KVLN_TEST_HTTP"
work=$(mktemp -d "${TMPDIR:-/tmp}/kvln-installer-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

. "$(dirname "$0")/wine_test_helpers.sh"

# The extension update manifest: the test server's own, whose codebase leads
# back to its small extension archive (never the default download host).
exturl="$base/update-manifest?codebase=/extension.crx"

# Starts the installer in the background with the given options and a fresh
# target folder holding a previous installation; sets $pid, $target and
# $wtarget (the Windows path the installer was given, which the checks
# compare against).
start_installer() {
  target="$work/target-$RANDOM"
  mkdir -p "$target" && echo previous >"$target/previous.txt" &&
    echo previous >"$target/kvln-ai-browser.exe" && mkdir -p "$target/extensions" &&
    echo "{}" >"$target/extensions/com.kvad.aibrowser.extension.json"
  wtarget=$(winepath_of -w "$target")
  wine "$installer" -exturl "$exturl" "$@" -target "$wtarget" \
    >"$work/installer.out" 2>"$work/installer.err" </dev/null &
  pid=$!
}

# Waits up to $2 seconds for the progress dialog to show the text $1; sets
# $progress to what was read last.
dialog_shows() {
  local i
  for i in $(seq 1 $(($2 * 10))); do
    progress=$(probe -kind progress read "$title" 2>/dev/null)
    grep -qx "text: $1" <<<"$progress" && return 0
    sleep 0.1
  done
  return 1
}

# After Cancel was pressed in the progress dialog once changes were made:
# the installer must undo them and end within 20 s with status 0 and nothing
# on standard error, the previous installation back in place. $1 says when.
cancel_restores() {
  wait_installer 20
  [ "$status" -eq 0 ] || fail "exit status $status after Cancel $1"
  [ ! -s "$work/installer.err" ] || fail "stderr after Cancel $1: $(cat "$work/installer.err")"
  [ "$(cat "$target/kvln-ai-browser.exe")" = previous ] && [ -f "$target/previous.txt" ] ||
    fail "the previous installation was touched (Cancel $1)"
}

# Presses Cancel in the progress dialog: the installer must end within 3 s
# with status 0, nothing on standard error and the previous installation
# in place. $1 says what was cancelled.
cancel_ends_quietly() {
  probe -kind progress press "$title" Cancel >/dev/null || fail "could not press Cancel"
  wait_installer 3
  [ "$status" -eq 0 ] || fail "exit status $status after Cancel of $1 (124: still running)"
  [ ! -s "$work/installer.err" ] || fail "stderr after Cancel of $1: $(cat "$work/installer.err")"
  [ -f "$target/previous.txt" ] || fail "the previous installation was touched by $1"
}

python3 - "$KVLN_TEST_FILES/package.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("kvln-ai-browser.exe", b"MZ browser\n")
    z.writestr("extensions/kovaline-autologin/manifest.json", "{}")
    z.writestr("extensions/com.kvad.aibrowser.extension.json",
               '{"name":"com.kvad.aibrowser.extension","description":"host","path":"",'
               '"type":"stdio","allowed_origins":["chrome-extension://e2e/"]}')
    for i in range(30):
        z.writestr("locales/l%02d.pak" % i, "x" * 50000)
PY

# The Wine user's desktop, without a shortcut left by an earlier run.
wine "$lnk_probe" desktop >"$work/desktop.out" 2>&1 || fail "no desktop: $(cat "$work/desktop.out")"
desktop=$(tr -d '\r\n' <"$work/desktop.out")
rm -f "$(winepath_of -u "$desktop")/KVAD AI Browser.lnk"

echo "--- a successful install: the information box is read and dismissed"
start_installer -url "$base/files/package.zip"
probe -kind message wait "$title" 60 >/dev/null || fail "no information box"
box=$(probe -kind message read "$title")
grep -qx "text: KVAD AI Browser is installed" <<<"$box" || fail "information box: $box"
probe -kind message press "$title" OK >/dev/null || fail "could not press OK"
wait_installer 20
[ "$status" -eq 0 ] || fail "exit status $status after success"
[ -f "$target/kvln-ai-browser.exe" ] || fail "the package was not unpacked"
[ ! -e "$target/previous.txt" ] || fail "the previous installation is still there"
wine cmd /c echo %APPDATA% >"$work/appdata.out" 2>/dev/null
profile="$(winepath_of -u "$(tr -d '\r\n' <"$work/appdata.out")")/kvln-ai-browser"
[ -f "$profile/Extensions/kovaline-autologin/manifest.json" ] ||
  fail "the autologin extension is not in $profile/Extensions"
compgen -G "$profile/Extensions/*.app.ai/js/main.js" >/dev/null ||
  fail "the AI extension is not in $profile/Extensions"
# The host manifest points at the host program; the registry at the manifest.
manifest_path="$wtarget\\extensions\\com.kvad.aibrowser.extension.json"
python3 - "$target/extensions/com.kvad.aibrowser.extension.json" "$wtarget" <<'PY' ||
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
want = {"name": "com.kvad.aibrowser.extension", "description": "host",
        "path": sys.argv[2] + "\\kvln-ai-browser-extension.exe", "type": "stdio",
        "allowed_origins": ["chrome-extension://e2e/"]}
sys.exit(0 if text.endswith("}\n") and text.count("\n") == 1 and json.loads(text) == want else 1)
PY
  fail "host manifest (target $wtarget): $(cat "$target/extensions/com.kvad.aibrowser.extension.json")"
wine reg query 'HKCU\Software\Google\Chrome\NativeMessagingHosts\com.kvad.aibrowser.extension' \
  /ve >"$work/reg.out" 2>&1
tr -d '\r' <"$work/reg.out" | grep -qxF "    (Default)    REG_SZ    $manifest_path" ||
  fail "registry value (want $manifest_path): $(cat "$work/reg.out")"
# The shortcut on the desktop leads to the installed browser program.
wine "$lnk_probe" resolve "$desktop\\KVAD AI Browser.lnk" >"$work/lnk.out" 2>&1 ||
  fail "no shortcut: $(cat "$work/lnk.out")"
[ "$(tr -d '\r' <"$work/lnk.out")" = "$wtarget\\kvln-ai-browser.exe" ] ||
  fail "shortcut (want $wtarget\\kvln-ai-browser.exe): $(cat "$work/lnk.out")"

echo "--- a failing install: the error box is read and dismissed"
start_installer -url "$base/status/404"
probe -kind message wait "$title" 60 >/dev/null || fail "no error box"
box=$(probe -kind message read "$title")
grep -q "^text: Failed to install KVAD AI Browser: HTTP status code: 404: " <<<"$box" ||
  fail "error box: $box"
probe -kind message press "$title" OK >/dev/null || fail "could not press OK"
wait_installer 20
[ "$status" -eq 1 ] || fail "exit status $status after a failure"
grep -q "^HTTP status code: 404: " "$work/installer.err" || fail "stderr: $(cat "$work/installer.err")"
[ -f "$target/previous.txt" ] || fail "the previous installation was touched"
# The box names the run's log on a line of its own; the log ends with the outcome.
grep -q '\\n\\nLog: .*\\kvln-ai-browser\\installer.log$' <<<"$box" || fail "no log in the box: $box"
wine cmd /c echo %LOCALAPPDATA% >"$work/local.out" 2>/dev/null
log="$(winepath_of -u "$(tr -d '\r\n' <"$work/local.out")")/kvln-ai-browser/installer.log"
grep -q " outcome failed: HTTP status code: 404: " "$log" || fail "log: $(cat "$log")"

# Waits for the box titled $title, checks its text against the pattern $1,
# presses OK and waits for the installer to end; $2 names the case.
answer_box() {
  probe -kind message wait "$title" 60 >/dev/null || fail "$2: no box"
  box=$(probe -kind message read "$title")
  grep -q "$1" <<<"$box" || fail "$2: box: $box"
  probe -kind message press "$title" OK >/dev/null || fail "$2: could not press OK"
  wait_installer 20
}

echo "--- a second run while the first works: a box says so, it changes nothing; the first completes"
journal="$(winepath_of -u "$(tr -d '\r\n' <"$work/local.out")")/kvln-ai-browser/installer.journal"
# The first run is held in its extension phase for a while.
start_installer -url "$base/files/package.zip" \
  -exturl "$base/update-manifest?delay=8&codebase=/extension.crx"
first_pid=$pid first_target=$target
for i in $(seq 1 300); do
  grep -q "kovaline-autologin" "$journal" 2>/dev/null && break
  sleep 0.1
done
grep -q "kovaline-autologin" "$journal" 2>/dev/null || fail "the first run never reached its extensions"
start_installer -url "$base/files/package.zip"
second_target=$target
answer_box "^text: Another KVAD AI Browser installation is running; wait for it to finish$" \
  "second run"
[ "$status" -eq 1 ] || fail "second run: exit status $status"
[ -f "$second_target/previous.txt" ] || fail "the second run touched its target"
pid=$first_pid target=$first_target
answer_box "^text: KVAD AI Browser is installed$" "first run"
[ "$status" -eq 0 ] || fail "first run: exit status $status"
[ -f "$target/kvln-ai-browser.exe" ] && [ ! -e "$target/previous.txt" ] ||
  fail "first run: the new installation is not whole"
[ ! -e "$journal" ] || fail "the journal is left: $(cat "$journal")"

echo "--- The extension phase shows its dialog while the manifest is held; Cancel undoes the run"
lnk="$(winepath_of -u "$desktop")/KVAD AI Browser.lnk"
state_of_user() {
  (cd "$profile/Extensions" && find . -type f | sort | xargs cksum) 2>&1
  cksum <"$lnk" 2>&1
}
user_before=$(state_of_user)
start_installer -url "$base/files/package.zip" \
  -exturl "$base/update-manifest?delay=30&codebase=/extension.crx"
dialog_shows "Installing the KVAD AI extension..." 30 || fail "no dialog in the extension phase"
probe -kind progress press "$title" Cancel >/dev/null ||
  fail "could not press Cancel in the extension phase"
cancel_restores "in the extension phase"
[ "$(state_of_user)" = "$user_before" ] || fail "the extensions or the shortcut changed: $(state_of_user)"

echo "--- the desktop shortcut held open by another program: a box asks to close it"
# Starts a program that holds the shortcut open, sharing reading only, until
# $work/release exists.
hold_shortcut() {
  rm -f "$work/release" "$work/hold.out"
  wine "$probe" hold "$desktop\\KVAD AI Browser.lnk" "$(winepath_of -w "$work/release")" \
    >"$work/hold.out" 2>&1 &
  holder=$!
  for i in $(seq 1 100); do
    grep -q holding "$work/hold.out" 2>/dev/null && return
    sleep 0.1
  done
  fail "the shortcut's holder did not start: $(cat "$work/hold.out")"
}
release_shortcut() {
  touch "$work/release"
  wait "$holder"
}
in_use="^text: KVAD AI Browser cannot replace files in use by: .*Close them, then press Retry\.$"
for answer in Retry Cancel; do
  hold_shortcut
  start_installer -url "$base/files/package.zip"
  # The box comes after the retries of a file held for a moment (10 s).
  probe -kind message wait "$title" 90 >/dev/null || fail "held shortcut: no box"
  box=$(probe -kind message read "$title")
  grep -q "$in_use" <<<"$box" || fail "held shortcut: box: $box"
  grep -qx "buttons: Retry, Cancel" <<<"$box" || fail "held shortcut: buttons: $box"
  release_shortcut
  probe -kind message press "$title" "$answer" >/dev/null || fail "could not press $answer"
  if [ "$answer" = Retry ]; then
    answer_box "^text: KVAD AI Browser is installed$" "held shortcut, then Retry"
    [ "$status" -eq 0 ] || fail "held shortcut, Retry: exit status $status"
    [ -f "$target/kvln-ai-browser.exe" ] && [ ! -e "$target/previous.txt" ] ||
      fail "held shortcut, Retry: not installed"
  else
    wait_installer 60
    [ "$status" -eq 0 ] || fail "held shortcut, Cancel: exit status $status"
    [ -f "$target/previous.txt" ] || fail "held shortcut, Cancel: the previous installation is gone"
  fi
done
hold_shortcut
start_installer -silent -url "$base/files/package.zip"
wait_installer 90
release_shortcut
[ "$status" -eq 1 ] || fail "held shortcut, -silent: exit status $status"
grep -q "^Failed to create lnk file: .*KVAD AI Browser.lnk" "$work/installer.err" ||
  fail "held shortcut, -silent: stderr: $(cat "$work/installer.err")"
[ -f "$target/previous.txt" ] || fail "held shortcut, -silent: the previous installation is gone"

echo "--- A server that pauses: the bar and the figures show what came"
start_installer -url "$base/mismatch?declared=1000000&sent=307200&then=hold"
probe -kind progress wait "$title" 60 >/dev/null || fail "no download dialog"
# At least 256 KiB of the 300 KiB that came, on the real control, and in
# the figures (in kB: 262.1 of 307.2).
came_enough() {
  progress=$(probe -kind progress read "$title")
  local position maximum kilobytes
  position=$(sed -n 's/^position: //p' <<<"$progress")
  maximum=$(sed -n 's/^maximum: //p' <<<"$progress")
  kilobytes=$(sed -n 's/^detail: \([0-9.]*\) kB of 1\.0 MB.*/\1/p' <<<"$progress")
  [ -n "$position" ] && [ "${maximum:-0}" -gt 0 ] && [ -n "$kilobytes" ] &&
    [ $((position * 1000000)) -ge $((262144 * maximum)) ] &&
    awk -v k="$kilobytes" 'BEGIN { exit !(k >= 262.1 && k <= 307.2) }'
}
for i in $(seq 1 30); do
  came_enough && break
  sleep 0.1
done
came_enough || fail "paused download's bar or figures: $progress"
cancel_ends_quietly "a paused download"

echo "--- Cancel during a stalled download ends the installer quietly"
start_installer -url "$base/stall"
probe -kind progress wait "$title" 60 >/dev/null || fail "no download dialog"
# The line under the text gives the figures: the five bytes of a declared
# million that came before the server fell silent.
for i in $(seq 1 50); do
  progress=$(probe -kind progress read "$title")
  grep -qx "detail: 5 bytes of 1.0 MB" <<<"$progress" && break
  sleep 0.1
done
grep -qx "text: Downloading KVAD AI Browser..." <<<"$progress" || fail "download dialog: $progress"
grep -qx "detail: 5 bytes of 1.0 MB" <<<"$progress" || fail "download figures: $progress"
cancel_ends_quietly "a stalled download"

echo "--- The download dialog shows while the server keeps its answer; Cancel ends the run"
start_installer -url "http://$KVLN_TEST_TLS_STALL/package.zip"
probe -kind progress wait "$title" 60 >/dev/null || fail "no dialog while waiting for the answer"
progress=$(probe -kind progress read "$title")
grep -qx "text: Downloading KVAD AI Browser..." <<<"$progress" || fail "waiting dialog: $progress"
grep -qx "marquee: yes" <<<"$progress" || fail "waiting dialog's bar: $progress"
grep -qx "detail: Connecting..." <<<"$progress" || fail "waiting dialog's second line: $progress"
cancel_ends_quietly "the wait for an answer"

echo "--- Cancel while unpacking: the previous installation stays, nothing is left beside it"
python3 - "$work/many.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("kvln-ai-browser.exe", b"MZ browser\n")
    for i in range(20000):
        z.writestr("locales/l%05d.pak" % i, "x")
PY
start_installer -path "$(winepath_of -w "$work/many.zip")"
dialog_shows "Unpacking KVAD AI Browser..." 10 || fail "no unpacking dialog"
# Its second line: the files and bytes done of the whole archive.
figures="detail: [0-9]+ of 20001 files, [0-9.]+ (bytes|kB) of 20.0 kB"
for i in $(seq 1 50); do
  grep -Eqx "$figures" <<<"$progress" && break
  sleep 0.1
  progress=$(probe -kind progress read "$title")
done
grep -Eqx "$figures" <<<"$progress" || fail "unpacking figures: $progress"
probe -kind progress press "$title" Cancel >/dev/null || fail "could not press Cancel while unpacking"
# The undo of the unpacked entries shows, and cannot be cancelled.
if dialog_shows "Undoing the changes..." 5; then
  grep -qx "cancel: disabled" <<<"$progress" || fail "the undo dialog's Cancel: $progress"
fi
cancel_restores "while unpacking"
[ "$(ls -d "$target"* | wc -l)" -eq 1 ] || fail "left beside the target: $(ls -d "$target"*)"

echo "--- -h and a bad option with no standard handles at all: the usage in a box"
# Starts the installer as a double-click or a shortcut does, with no standard
# input, output or error (ui_probe's "detached", which ends with the
# installer's exit status); sets $pid.
start_detached() {
  wine "$probe" detached "$(winepath_of -w "$installer")" "$@" >"$work/detached.out" 2>&1 </dev/null &
  pid=$!
}
start_detached -h
probe -kind message wait "$title" 60 >/dev/null || fail "-h: no information box"
box=$(probe -kind message read "$title")
grep -q '^text: Usage of kvln-ai-browser-installer:\\n  -url string\\n' <<<"$box" ||
  fail "-h: box: $box"
grep -q '\\n  -silent\\n' <<<"$box" || fail "-h: no -silent in the box: $box"
probe -kind message press "$title" OK >/dev/null || fail "-h: could not press OK"
wait_installer 20
[ "$status" -eq 0 ] || fail "-h: exit status $status: $(cat "$work/detached.out")"
start_detached -nope
probe -kind message wait "$title" 60 >/dev/null || fail "bad option: no error box"
box=$(probe -kind message read "$title")
grep -q '^text: option provided but not defined: -nope\\nUsage of kvln-ai-browser-installer:\\n' \
  <<<"$box" || fail "bad option: box: $box"
probe -kind message press "$title" OK >/dev/null || fail "bad option: could not press OK"
wait_installer 20
[ "$status" -eq 2 ] || fail "bad option: exit status $status: $(cat "$work/detached.out")"
# An argument left over (an administrator's habit) is refused, not ignored;
# the box's usage has no tabs.
start_detached /S -url "$base/files/package.zip"
probe -kind message wait "$title" 60 >/dev/null || fail "/S: no error box"
box=$(probe -kind message read "$title")
grep -q '^text: unexpected argument: /S; options start with -, for example -silent\\nUsage of ' \
  <<<"$box" || fail "/S: box: $box"
grep -q $'\t' <<<"$box" && fail "/S: a tab in the box: $box"
probe -kind message press "$title" OK >/dev/null || fail "/S: could not press OK"
wait_installer 20
[ "$status" -eq 2 ] || fail "/S: exit status $status: $(cat "$work/detached.out")"

echo "--- -silent: no window at any point of a full install, a failed one and a bad option"
# Sets $status; fails the check when a window titled $title showed.
silent_run() {
  rm -f "$work/stop" "$work/none.out"
  wine "$probe" none "$title" "$(winepath_of -w "$work/stop")" >"$work/none.out" 2>&1 &
  local watcher=$! i
  for i in $(seq 1 200); do
    grep -q watching "$work/none.out" 2>/dev/null && break
    sleep 0.1
  done
  start_installer -silent "$@"
  wait_installer 60
  touch "$work/stop"
  wait "$watcher" || fail "-silent $*: $(cat "$work/none.out")"
  [ ! -s "$work/installer.out" ] || fail "-silent $*: stdout: $(cat "$work/installer.out")"
}
silent_run -url "$base/files/package.zip"
[ "$status" -eq 0 ] || fail "-silent install: exit status $status: $(cat "$work/installer.err")"
[ -f "$target/kvln-ai-browser.exe" ] || fail "-silent install: the package was not unpacked"
silent_run -url "$base/status/404"
[ "$status" -eq 1 ] || fail "-silent failure: exit status $status"
grep -q "^HTTP status code: 404: " "$work/installer.err" || fail "-silent failure: stderr: $(cat "$work/installer.err")"
silent_run -nope
[ "$status" -eq 2 ] || fail "-silent bad option: exit status $status"
grep -q "^option provided but not defined: -nope" "$work/installer.err" ||
  fail "-silent bad option: stderr: $(cat "$work/installer.err")"

if [ "$failures" -eq 0 ]; then
  echo "all end-to-end checks passed"
  exit 0
fi
echo "$failures end-to-end checks failed"
exit 1
