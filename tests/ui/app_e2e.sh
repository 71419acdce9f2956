#!/usr/bin/env bash
# The application end to end under Xvfb (run through tests/ui/xvfb-run), against the stand-in on loopback:
#   app_e2e.sh BREVANTIX STANDIN CLOSE_WINDOW ACCEPT_AGREEMENT [PROBE_QUERY]
# The agreement is accepted beforehand, so the first instance sits in the lobby, where it takes invitations.
# 1. The program starts and opens its window; a screenshot of the screen is kept.
# 2. A second launch with a join link hands it to the first instance and exits 0.
# 3. Closing the window (as a window manager asks it to) ends the application: there is no tray under plain Xvfb;
#    the window's geometry is in the stored settings.
set -euo pipefail
app="$1"
standin="$2"
close_window="$3"
accept_agreement="$4"
probe_query="${5:-}"
source "$(dirname "$0")/e2e-common.sh"
e2e_start "$standin"
[ -z "$probe_query" ] || export BREVANTIX_UI_PROBE_SOCKET="$work/probe.sock"

"$accept_agreement" >"$work/accept.out" 2>&1 || { cat "$work/accept.out" >&2; echo "FAILED: could not prepare the database" >&2; exit 1; }

"$app" >"$work/first.out" 2>&1 &
app_pid=$!
wait_for_log "[App] Main window opened." || fail "the main window did not open"
# The first instance answers a knock from its event loop: on a loaded machine drawing the first frames can take
# longer than a knock waits, so the second launch comes once the lobby is on screen.
if [ -n "$probe_query" ]; then
  eventually test -S "$BREVANTIX_UI_PROBE_SOCKET" || fail "the UI probe did not start"
  await 60 lobbyPage visible=1 painted=1 >/dev/null || fail "the lobby was not drawn"
fi

second_status=0
timeout 60 "$app" "brevantix://join/ABC123" >"$work/second.out" 2>&1 || second_status=$?
[ "$second_status" -eq 0 ] || fail "the second launch ended with $second_status"
grep -q -F "Handed off deep link to existing instance. Exiting silently." "$log" ||
  fail "the second launch did not hand the link over"
kill -0 "$app_pid" 2>/dev/null || fail "the first instance ended"
# By now the first instance has drawn its window and answered the pipe from its event loop.
import -display "$DISPLAY" -window root "$BREVANTIX_SCREENSHOT_DIR/main-window.png" || fail "the screen grab failed"

"$close_window" "Brevantix" || fail "the window could not be asked to close"
first_status=0
timeout 60 tail --pid="$app_pid" -f /dev/null || fail "the application did not end after its window closed"
wait "$app_pid" || first_status=$?
app_pid=""
[ "$first_status" -eq 0 ] || fail "the first instance ended with $first_status"
grep -q -F "[App] Application exiting (ExitCode: 0)" "$log" || fail "no exit line in the log"
db="$(find "$HOME" -name brevantix.db -print -quit)"
[ -n "$db" ] || fail "no application database"
sqlite3 "$db" "SELECT Value FROM KeyValueStore WHERE Key = 'AppConfig';" | grep -q '"WindowWidth":[0-9]' ||
  fail "the window geometry was not saved at quit"
echo "passed"
