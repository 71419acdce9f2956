#!/usr/bin/env bash
# The application hosting a hub under Xvfb (run through tests/ui/xvfb-run), against the stand-in on loopback, with
# the Secret Service of a private D-Bus session:
#   hub_e2e.sh BREVANTIX STANDIN PROBE_QUERY ACCEPT_AGREEMENT HUB_DEMO_SEED HUB_NODE CLOSE_WINDOW
# The owner's data folder holds a seeded demo project. The real application signs in as the owner with real typing
# and clicks and hosts the project; a hub node member (its own home, data and runtime folders) joins it by its Hub
# code and lists its files; closing the window takes the project offline for the member. Each step is kept as a
# screenshot.
set -euo pipefail
if [ -z "${BREVANTIX_E2E_PRIVATE_BUS:-}" ]; then
  command -v dbus-run-session >/dev/null || { echo "FAILED: dbus-run-session is not installed" >&2; exit 1; }
  export BREVANTIX_E2E_PRIVATE_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
app="$1"
standin="$2"
probe_query="$3"
accept_agreement="$4"
seed="$5"
hub_node="$6"
close_window="$7"
source "$(dirname "$0")/e2e-common.sh"
command -v xdotool >/dev/null || { echo "FAILED: xdotool is not installed (scripts/setup installs it)" >&2; exit 1; }
printf 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
  { echo "FAILED: gnome-keyring-daemon did not start" >&2; exit 1; }

owner="owner@hub.test"
password="Sesame7Qxk"
member="member@hub.test"
e2e_start "$standin" --account "$owner:$password" --token "owner-token:1:$owner:1:Owner Studio" \
  --token "member-token:2:$member:2:Member Studio"
export BREVANTIX_UI_PROBE_SOCKET="$work/probe.sock"

box_of() {
  local element
  element="$(probe "$1")"
  grep -q "^found=1 visible=1 " <<<"$element" || fail "$1 is not shown: $element"
  echo "$(field x "$element") $(field y "$element") $(field width "$element") $(field height "$element")"
}
click_on() {
  local x y width height
  read -r x y width height <<<"$(box_of "$1")"
  eval "$(xdotool getwindowgeometry --shell "$window_id")"
  xdotool mousemove $((X + x + width / 2)) $((Y + y + height / 2)) click 1
}
type_into() {
  click_on "$1"
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 30 "$2"
}

# The member: a hub node of its own, speaking lines through a pair of FIFOs.
member_home="$work/member"
mkdir -p "$member_home/data" "$member_home/run"
chmod 700 "$member_home/run"
mkfifo "$work/member.in"
HOME="$member_home" XDG_DATA_HOME="$member_home/data" XDG_RUNTIME_DIR="$member_home/run" \
  "$hub_node" "$BREVANTIX_SIGNALING_URL" member-token <"$work/member.in" >"$work/member.out" 2>"$work/member.err" &
member_pid=$!
exec 7>"$work/member.in"
# Sends a command to the member and waits (at most 120 s) for its answer with the prefix; prints that line.
ask_member() {
  local from
  from=$(($(wc -l <"$work/member.out") + 1))
  echo "$1" >&7
  timeout 120 grep -m1 -E "^($2|failed )" <(tail -n "+$from" -F --pid=$$ "$work/member.out" 2>/dev/null) ||
    fail "the member did not answer '$1': $(cat "$work/member.out" "$work/member.err")"
}

# The owner's seeded project, in the data folder the application will open.
code="$("$seed" "$member" "$work/owner-files/Samples" "$work/owner-files/Incoming" | sed -n 's/^Demo project Hub code: //p')"
[ -n "$code" ] || fail "the demo project was not seeded"
"$accept_agreement" >"$work/accept.out" 2>&1 || { cat "$work/accept.out" >&2; fail "could not prepare the database"; }

e2e_launch "$app"
xdotool windowactivate --sync "$window_id" 2>/dev/null || xdotool windowfocus --sync "$window_id"
eventually shown lobbyPage || fail "the lobby is not shown"
screenshot 1-lobby

# Sign in as the owner with real typing; the application then hosts the project.
click_on accountButton
eventually shown signInForm || fail "the sign-in form is not shown"
type_into emailField "$owner"
type_into passwordField "$password"
xdotool key Return
eventually shown accountEmail || fail "the footer does not show the account"
footer_shows_owner() { [ "$(text_of accountEmail)" = "$owner" ]; }
eventually footer_shows_owner || fail "the footer shows: $(probe accountEmail)"
screenshot 2-signed-in
wait_for_log "[HubRuntime] This instance is now the Hub primary." || fail "the application did not become the Hub primary"

# The member joins by the code as a person types it and lists the project's files.
answer="$(ask_member "join  $code " "browsing|not browsing")"
[ "$answer" = "browsing" ] || fail "the member could not join: $answer"
answer="$(ask_member "list Samples" "listed ")"
[[ "$answer" == "listed 8 "* ]] || fail "the member listed: $answer"
screenshot 3-member-browsing

# Closing the window ends the application, which takes the project offline for the member.
"$close_window" "Brevantix" || fail "the window could not be asked to close"
timeout 60 tail --pid="$app_pid" -f /dev/null || fail "the application did not end after its window closed"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the application ended with $status"
# The open session lost its owner and keeps trying to reconnect; a member opening the hub now finds it offline.
answer="$(ask_member "await ReconnectDelay" "state ")"
[[ "$answer" == "state ReconnectDelay" || "$answer" == "state Reconnecting" ]] ||
  fail "the member's session did not lose the owner: $answer"
answer="$(ask_member "probe $code" "state ")"
[ "$answer" = "state Offline" ] || fail "the project is not offline for the member: $answer"
answer="$(ask_member "stop" "stopped")"
exec 7>&-
wait "$member_pid" || fail "the member node ended with $?"
# Neither side logged the code or a token.
plain="${code//-/}"
for file in "$log" "$work/member.out"; do
  ! grep -q -F -e "$code" -e "$plain" -e owner-token -e member-token "$file" ||
    fail "$file names the Hub code or a token"
done
echo "PASSED: the application hosted the project for the member and took it offline when it closed"
