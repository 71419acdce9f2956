#!/usr/bin/env bash
# A newcomer's first run, under Xvfb (through tests/ui/xvfb-run, 2720x900 screen), with nothing prepared by the test:
# no session bus, no keyring, a fresh home. scripts/run starts the first instance with its own stand-in (on programs
# already built: BREVANTIX_RUN_BUILD) and prints the demo accounts once the window is up; the test signs in with the
# printed account, which only works when scripts/run gave the application a keyring. scripts/run --second starts the
# second instance against that stand-in, with its own home, as the README says; it signs in with the second account.
# Then a wrong room code is read on screen. Screenshots of every step are kept and checked.
#   newcomer_e2e.sh BREVANTIX PROBE_QUERY CLOSE_WINDOW
set -euo pipefail
app="$1"
probe_query="$2"
close_window="$3"
build="$(cd "$(dirname "$app")/.." && pwd)"
run="$(cd "$(dirname "$0")/../.." && pwd)/scripts/run"
source "$(dirname "$0")/e2e-common.sh"
command -v xdotool >/dev/null || { echo "FAILED: xdotool is not installed (scripts/setup installs it)" >&2; exit 1; }
started=$SECONDS
work="$(mktemp -d /tmp/brevantix-newcomer-XXXXXX)"
runs=()
finish() {
  local pid
  for pid in "${runs[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${runs[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
step() { echo "== $* ($((SECONDS - started)) s)"; }
wait_for_line() { timeout "${3:-60}" grep -q -m1 -F -- "$2" <(tail -n +1 -F --pid=$$ "$1" 2>/dev/null); }
type_into() {
  click "$1"
  xdotool key ctrl+a
  xdotool type --delay 15 -- "$2"
}
shots=()
shot() {
  painted
  screenshot "$1"
  shots+=("$1")
}

# Starts scripts/run (with ARGS) as NAME in a session of its own, as a newcomer's shell would: no bus address, the
# test's fakes of the desktop helpers off the path, its home below $work (the second instance makes its own).
start_run() {
  local name="$1"
  shift
  mkdir -p "$work/$name" "$work/N1/runtime" "$work/N1/home"
  chmod 700 "$work/N1/runtime"
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/N1/home" XDG_RUNTIME_DIR="$work/N1/runtime" \
    BREVANTIX_RUN_BUILD="$build" BREVANTIX_UI_PROBE_SOCKET="$work/$name/probe.sock" \
    setsid "$run" "$@" >"$work/$name/run.out" 2>&1 </dev/null &
  runs+=($!)
  e2e_pids[$name]=$!
}

# The window of NAME: the one named Brevantix that no earlier instance owns.
find_window() {
  local name="$1" candidate known
  for candidate in $(xdotool search --onlyvisible --name '^Brevantix$' 2>/dev/null); do
    for known in "${e2e_windows[@]}"; do [ "$known" != "$candidate" ] || continue 2; done
    e2e_windows[$name]="$candidate"
    return 0
  done
  return 1
}

sign_in() {
  use "$1"
  click accountButton
  await 30 accountPage visible=1 >/dev/null || fail "$1's account page did not open"
  type_into emailField "$2"
  type_into passwordField "$3"
  xdotool key Return
  await 60 lobbyPage visible=1 >/dev/null || fail "$1 did not sign in: $(probe loginError) $(probe toastHost/toastMessage)"
  await 30 accountEmail visible=1 "text=$2" >/dev/null || fail "the lobby does not name $1's account: $(probe accountEmail)"
}

# ---- 1. scripts/run: the first instance, with a keyring of its own, and the accounts printed last.
step "1. scripts/run"
start_run N1
wait_for_line "$work/N1/run.out" "Demo accounts:" 180 || fail "scripts/run printed no accounts: $(cat "$work/N1/run.out")"
grep -q "^No Secret Service answers on the session bus" "$work/N1/run.out" ||
  fail "scripts/run did not say it gives the application a keyring: $(cat "$work/N1/run.out")"
[ "$(tail -n 1 "$work/N1/run.out")" = "A second instance: scripts/run --second (sign in there with the second account)" ] ||
  fail "the accounts are not the last lines: $(cat "$work/N1/run.out")"
! grep -q "Database schema" "$work/N1/run.out" || fail "the schema lines reached the terminal"
accounts="$(grep '^Demo accounts:' "$work/N1/run.out")"
email="$(sed -n 's/^Demo accounts: e-mail \([^,]*\), password \([^ ]*\) .*/\1/p' <<<"$accounts")"
password="$(sed -n 's/^Demo accounts: e-mail \([^,]*\), password \([^ ]*\) .*/\2/p' <<<"$accounts")"
[ -n "$email" ] && [ -n "$password" ] || fail "no account in: $accounts"
eventually find_window N1 || fail "no window of the first instance"
use N1
log="$work/N1/home/Brevantix/logs/app.log"
eventually test -S "$work/N1/probe.sock" || fail "the UI probe of the first instance did not start"
xdotool windowmove --sync "${e2e_windows[N1]}" 0 0
await 60 eulaPage visible=1 >/dev/null || fail "the first instance shows no agreement"
click acceptEulaButton
await 30 lobbyPage visible=1 >/dev/null || fail "the first instance did not reach the lobby"
shot newcomer-01-lobby
sign_in N1 "$email" "$password"
shot newcomer-02-signed-in

# ---- 2. scripts/run --second: the second instance against the same stand-in, its own home, the second account.
step "2. scripts/run --second"
start_run N2 --second
wait_for_line "$work/N2/run.out" "Second instance: home " 180 ||
  fail "scripts/run --second printed nothing: $(cat "$work/N2/run.out")"
line="$(grep '^Second instance: home ' "$work/N2/run.out")"
second_home="$(sed -n 's/^Second instance: home \([^ ]*\) .*/\1/p' <<<"$line")"
second_email="$(sed -n 's/.*sign in with e-mail \([^,]*\), password .*/\1/p' <<<"$line")"
second_password="$(sed -n 's/.*, password \(.*\)$/\1/p' <<<"$line")"
[ -d "$second_home" ] && [ "$second_home" != "$work/N1/home" ] || fail "the second instance has no home of its own: $line"
ln -s "$second_home" "$work/N2/home"
eventually find_window N2 || fail "no window of the second instance"
use N2
eventually test -S "$work/N2/probe.sock" || fail "the UI probe of the second instance did not start"
xdotool windowmove --sync "${e2e_windows[N2]}" 1360 0
await 60 eulaPage visible=1 >/dev/null || fail "the second instance shows no agreement (its data folder is not its own)"
click acceptEulaButton
await 30 lobbyPage visible=1 >/dev/null || fail "the second instance did not reach the lobby"
sign_in N2 "$second_email" "$second_password"
shot newcomer-03-second-signed-in

# ---- 3. A wrong room code is told on screen.
step "3. wrong room code"
use N2
dismiss_toasts
type_into roomCodeBox "ZZZZ-9999"
xdotool key Return
answer="$(await 90 toastHost/toastTitle visible=1 'text!=')" || fail "a wrong room code shows nothing: $answer"
title="$(sed -n 's/^.* text=//p' <<<"$answer")"
message="$(text_of toastHost/toastMessage)"
echo "wrong room code: $title / $message"
[ -n "$message" ] || fail "the wrong room code's toast says nothing"
# The toast leaves the footer's buttons free.
toast="$(probe toastHost)"
settings="$(probe settingsButton)"
[ $(($(field sy "$toast") + $(field height "$toast"))) -le "$(field sy "$settings")" ] ||
  fail "the toast covers the settings button: $toast / $settings"
shot newcomer-04-wrong-code

# ---- 4. Both windows close; each scripts/run ends and the first takes its stand-in along.
step "4. close"
for name in N2 N1; do
  use "$name"
  "$close_window" --id "$window_id" || fail "$name's window could not be asked to close"
  timeout 60 tail --pid="${e2e_pids[$name]}" -f /dev/null || fail "scripts/run of $name did not end after its window closed"
  status=0
  wait "${e2e_pids[$name]}" || status=$?
  [ "$status" -eq 0 ] || fail "scripts/run of $name ended with $status: $(cat "$work/$name/run.out")"
done
[ ! -e "$second_home" ] || fail "the second instance's home was left behind"
[ ! -e "$work/N1/runtime/brevantix-run-$(id -u).env" ] || fail "scripts/run left its stand-in record"

for shot_name in "${shots[@]}"; do check_screenshot "$shot_name"; done
echo "passed in $((SECONDS - started)) s"
