#!/usr/bin/env bash
# Two instances of the application, A and B, in real windows side by side on one Xvfb display (run through
# tests/ui/xvfb-run with a 2720x900 screen) complete a Quick Transfer through the stand-in on loopback, driven only by
# real X input (xdotool clicks, keys and a drag), with the UI probe waiting on every state:
#   capstone_e2e.sh BREVANTIX STANDIN PROBE_QUERY DRAG_SOURCE CLOSE_WINDOW
# 1. both accept the agreement; A signs in as the demo account and sets an upload limit of 20 MB/s;
# 2. B switches auto-accept on and creates an invite; "Copy Code" puts the code on the clipboard; B holds the wake lock;
# 3. A stages the fixture by a drop and joins with the code: both show the room, the route and the identities;
# 4. A sends, pauses once B is past 10 %, resumes; 5. B's completion card, "Open Received Item" and a byte-identical
# tree; 6. both leave, list each other in recent connections and end with status 0 when their windows close;
# 7. with the stand-in's unreachable-candidates fault, A sends a file from the lobby, B joins and accepts in the offer
# dialog, the route is the relay; 8. every screenshot is there, and no log holds the password, token or reconnect code.
set -euo pipefail
app="$1"
standin="$2"
probe_query="$3"
drag_source="$4"
close_window="$5"
source "$(dirname "$0")/e2e-common.sh"
command -v xdotool >/dev/null || { echo "FAILED: xdotool is not installed (scripts/setup installs it)" >&2; exit 1; }
command -v xclip >/dev/null || { echo "FAILED: xclip is not installed (scripts/setup installs it)" >&2; exit 1; }
started=$SECONDS

# The demo account (A) and a second account in another workspace (B), with their signaling identities, new for every
# run. "Create Invite" opens a room only for an account with a workspace, so B signs in for the first run and signs
# out before the second, where A sees it as an anonymous peer.
secret() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
demo_email="demo@capstone.test"
demo_password="pw-$(secret)"
demo_token="tok-$(secret)"
b_email="receiver@elsewhere.test"
b_password="pw-$(secret)"
b_token="tok-$(secret)"
e2e_start "$standin" --account "$demo_email:$demo_password" --token "$demo_token:41:$demo_email:7:Capstone Works" \
  --account "$b_email:$b_password" --token "$b_token:42:$b_email:8:Elsewhere Ltd"
control_base="${BREVANTIX_UPDATE_FEED_URL%/updates/}"
drag_pid=""
trap '[ -z "$drag_pid" ] || kill "$drag_pid" 2>/dev/null || true; e2e_cleanup' EXIT

step() { echo "== $* ($((SECONDS - started)) s)"; }

# Waits for WHO's waiting card and sets `code` to the room code it shows.
read_room_code() {
  local answer
  await 60 waitingPage visible=1 >/dev/null || fail "$1's waiting card did not show"
  answer="$(await 30 roomCode visible=1 'text!=')" || fail "$1's waiting card shows no code"
  code="$(sed -n 's/^.* text=//p' <<<"$answer")"
  [ -n "$code" ] || fail "$1's waiting card shows no code"
}

# Screenshots of both windows, named STEP-A.png and STEP-B.png; all are checked at the end.
shots=()
snap() {
  local name keep="$current"
  for name in A B; do
    [ -n "${e2e_windows[$name]:-}" ] || continue
    use "$name"
    painted
    screenshot "$1-$name"
    shots+=("$1-$name")
  done
  use "$keep"
}

# Types into the element: a click on it first gives it the keyboard (the pointer stays over it); what it held is
# selected first, so the text replaces it.
type_into() {
  click "$1"
  xdotool key ctrl+a
  xdotool type --delay 15 -- "$2"
}

# Drags PATHS from the drag-source window onto the drop area NAME of the current window with the real pointer.
drop_onto() {
  local target="$1" area="$2"
  shift 2
  "$drag_source" "$@" >"$work/drag.out" 2>&1 &
  drag_pid=$!
  wait_for_line "$work/drag.out" ready || fail "the drag source did not open"
  eventually e2e_window_of "$drag_pid" '^Brevantix drag source$' || fail "no window of the drag source"
  local element x y i nudge=0
  element="$(await 30 "$target" visible=1)" || fail "$target is not shown: $element"
  x=$(($(field sx "$element") + $(field width "$element") / 2))
  y=$(($(field sy "$element") + $(field height "$element") / 2))
  xdotool mousemove --sync 80 60 mousedown 1
  # Past the start distance the source starts its drag; a busy source may take a while, and moves made before it
  # has would be lost to the drag.
  drag_started() {
    nudge=$((1 - nudge))
    xdotool mousemove --sync $((90 + nudge * 4)) 70
    grep -q dragging "$work/drag.out"
  }
  eventually drag_started || fail "the drag did not start: $(cat "$work/drag.out")"
  # The drag moves over in steps, then a pixel at a time on the target so that the drag messages go on, until the
  # drop area tells that the drag has reached it.
  for i in 1 2 3 4 5 6 7 8; do
    xdotool mousemove --sync $((90 + (x - 90) * i / 8)) $((70 + (y - 70) * i / 8))
  done
  drag_over_area() {
    nudge=$((1 - nudge))
    xdotool mousemove --sync $((x + 4 + nudge)) $((y + 4))
    await 1 "$area" containsDrag=1 >/dev/null
  }
  eventually drag_over_area || fail "the drag did not reach $area: $(probe "$area")"
  xdotool mouseup 1
  wait_for_line "$work/drag.out" dropped || fail "the drag did not end: $(cat "$work/drag.out")"
  grep -q "dropped action=1" "$work/drag.out" || fail "the drop was refused: $(cat "$work/drag.out")"
  wait "$drag_pid" || true
  drag_pid=""
}

# Signs the instance in through the account page; the window returns to the lobby, whose footer names the account.
sign_in() {
  use "$1"
  click accountButton
  await 30 accountPage visible=1 >/dev/null || fail "$1's account page did not open"
  type_into emailField "$2"
  type_into passwordField "$3"
  xdotool key Return
  await 60 lobbyPage visible=1 >/dev/null || fail "$1 did not sign in: $(probe loginError)"
  await 30 accountEmail visible=1 "text=$2" >/dev/null || fail "the lobby does not name $1's account: $(probe accountEmail)"
}

# Starts both instances (again) and places their windows side by side.
launch_both() {
  e2e_launch_instance A "$app"
  e2e_launch_instance B "$app"
  e2e_window A
  e2e_window B
  xdotool windowmove --sync "${e2e_windows[A]}" 0 0
  xdotool windowmove --sync "${e2e_windows[B]}" 1360 0
  local answer
  use A
  answer="$(await 30 mainWindow sx=0 sy=0)" || fail "A's window did not move: $answer"
  use B
  answer="$(await 30 mainWindow sx=1360 sy=0)" || fail "B's window did not move: $answer"
}

# Closes the instance's window as a window manager does; the process must end with status 0 within 60 s.
close_and_wait() {
  use "$1"
  "$close_window" --id "$window_id" || fail "$1's window could not be asked to close"
  timeout 60 tail --pid="${e2e_pids[$1]}" -f /dev/null || fail "$1 did not end after its window closed"
  local status=0
  wait "${e2e_pids[$1]}" || status=$?
  unset "e2e_pids[$1]" "e2e_windows[$1]"
  [ "$status" -eq 0 ] || fail "$1 ended with $status"
  tail -c "+${e2e_log_starts[$1]}" "$log" | grep -q -F "[App] Application exiting (ExitCode: 0)" ||
    fail "no exit line in $1's log"
}

# SHA-256 of every file under a folder, by relative path.
tree_sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

# ---- The fixture: a folder with a nested empty folder and 50 small files, a 200 MiB file, a non-ASCII name.
fixture="$work/fixture"
mkdir -p "$fixture/Capstone folder/nested/still empty"
for i in $(seq -w 1 50); do
  printf 'small file %s\n%s\n' "$i" "$(secret)" >"$fixture/Capstone folder/small-$i.txt"
done
head -c 200M /dev/urandom >"$fixture/large.bin"
unicode_name="Grüße – ファイル №1.txt"
printf 'non-ASCII name\n' >"$fixture/$unicode_name"

e2e_instance A
e2e_instance B

# ---- 1. Both start and accept the agreement; A signs in and sets its upload limit.
step "1. start, agreement, sign-in, upload limit"
launch_both
for name in A B; do
  use "$name"
  await 60 eulaPage visible=1 >/dev/null || fail "$name shows no agreement"
done
snap 01-agreement
for name in A B; do
  use "$name"
  click acceptEulaButton
  await 30 lobbyPage visible=1 >/dev/null || fail "$name did not reach the lobby"
done
snap 01-lobby
sign_in A "$demo_email" "$demo_password"
snap 01-signed-in
sign_in B "$b_email" "$b_password"
use A
click settingsButton
await 30 settingsPage visible=1 >/dev/null || fail "A's settings page did not open"
click uploadLimitCheckBox
await 30 uploadLimitCheckBox checked=1 >/dev/null || fail "the upload limit did not switch on"
type_into uploadLimitField 20
answer="$(await 30 uploadLimitUnit currentText=MB/s)" || fail "the upload limit's unit is not MB/s: $answer"
await 30 uploadLimitField text=20 >/dev/null || fail "the upload limit field does not read 20: $(probe uploadLimitField)"
snap 01-settings
click saveSettingsButton
await 30 lobbyPage visible=1 >/dev/null || fail "A did not return to the lobby after saving"

# ---- 2. B: auto-accept, an invite, "Copy Code", the wake lock.
step "2. auto-accept, invite, copy code"
use B
click waitingAutoAcceptSwitch
await 30 waitingAutoAcceptSwitch checked=1 >/dev/null || fail "auto-accept did not switch on"
click createInviteButton
read_room_code B
snap 02-waiting
click CopyCodeButton
await 30 toastHost 'tree~=Invite code copied to clipboard.' >/dev/null || fail "no toast after Copy Code: $(probe toastHost)"
clipboard="$(timeout 30 xclip -o -selection clipboard)" || fail "the clipboard could not be read"
[ "$clipboard" = "$code" ] || fail "the clipboard holds '$clipboard', not the code '$code'"
snap 02-copied
wait_for_line "$work/B/desktop-calls.log" "systemd-inhibit --what=idle" || fail "B holds no wake lock"

# ---- 3. A stages the fixture by a drop and joins with the code.
step "3. drop, join, room"
use A
drop_onto DropZoneLobby lobbyDropArea "$fixture/Capstone folder" "$fixture/large.bin" "$fixture/$unicode_name"
await 30 CreateQuickTransferButton visible=1 enabled=1 >/dev/null || fail "the drop staged nothing"
snap 03-staged
type_into roomCodeBox "$code"
xdotool key Return
for name in A B; do
  use "$name"
  await 60 roomPage visible=1 >/dev/null || fail "$name is not in the room"
done
# Each side names the other, in another workspace, over a direct connection; A's upload limit shows as a badge.
for name in A B; do
  use "$name"
  other_email="$b_email"
  [ "$name" = A ] || other_email="$demo_email"
  answer="$(await 30 roomPage/peerEmail "text=$other_email")" || fail "$name does not name its peer: $answer"
  answer="$(await 30 ExternalBadge visible=1)" || fail "$name shows no External badge: $answer"
  ! shown UnknownBadge && ! shown InternalBadge || fail "$name shows Unknown or Internal beside External"
  answer="$(await 30 ConnectionDetailsButton visible=1 'text=Direct connection')" || fail "$name's route: $answer"
done
use A
answer="$(await 30 SpeedLimitedBadge visible=1)" || fail "A shows no Speed Limited badge: $answer"
snap 03-room

# ---- 4. and 5. Send, pause, resume, completion.
step "4. send, pause, resume"
use A
click SendButton
use B
answer="$(await 120 TransferProgressBar visible=1 'value>=10')" || fail "B's progress did not pass 10 %: $answer"
await 30 SpeedLabel visible=1 >/dev/null && await 30 EtaLabel visible=1 >/dev/null ||
  fail "B shows no speed or time left while receiving: $(probe SpeedLabel EtaLabel)"
use A
click PauseButton
# Both show the pause; only the side that paused may resume; B's speed and time-left rows are gone.
for name in A B; do
  use "$name"
  answer="$(await 30 ResumeButton visible=1)" || fail "$name shows no pause: $answer"
  ! shown PauseButton || fail "$name still offers Pause"
done
use A
await 30 ResumeButton enabled=1 >/dev/null || fail "A cannot resume its own pause"
use B
await 30 ResumeButton enabled=0 >/dev/null || fail "B may resume A's pause"
await 30 SpeedLabel visible=0 >/dev/null && await 30 EtaLabel visible=0 >/dev/null ||
  fail "B still shows speed or time left while paused: $(probe SpeedLabel EtaLabel)"
snap 04-paused
use A
click ResumeButton

step "5. completion and the received tree"
use B
answer="$(await 150 CompletionCard visible=1)" || fail "B shows no completion card: $answer; $(probe TransferStatusMessage)"
snap 05-complete
click OpenReceivedItemButton
wait_for_line "$work/B/desktop-calls.log" "xdg-open " || fail "Open Received Item opened nothing"
opened="$(sed -n 's/^xdg-open //p' "$work/B/desktop-calls.log" | tail -n 1)"
[ -d "$opened" ] || fail "Open Received Item handed over '$opened', not a folder"
# Byte-identical: every file's SHA-256 under its relative path, the empty folder, no partial folder left over.
received="$work/B/home/Desktop"
[ "$(cd "$received" && tree_sums "Capstone folder"; sha256sum large.bin "$unicode_name")" = \
  "$(cd "$fixture" && tree_sums "Capstone folder"; sha256sum large.bin "$unicode_name")" ] ||
  fail "the received files differ from the sent ones"
[ -d "$received/Capstone folder/nested/still empty" ] &&
  [ -z "$(ls -A "$received/Capstone folder/nested/still empty")" ] || fail "the empty folder did not arrive empty"
[ -z "$(find "$work/B/home" -name '.bx_part_*' -print -quit)" ] || fail "a .bx_part_ folder was left behind"
use A
await 30 NoPendingSendsText visible=1 >/dev/null || fail "A's pending-to-send list is not empty: $(probe PendingSendList)"

# ---- 6. Both leave, list each other, close.
step "6. leave, recent connections, close"
# A leaves; B, whose peer has left, returns to its lobby as well.
use A
click LeaveTransferButton
for name in A B; do
  use "$name"
  await 30 lobbyPage visible=1 >/dev/null || fail "$name did not return to the lobby"
done
use A
await 30 recentList 'count>=1' 'tree~=Initiated just now' >/dev/null || fail "A lists no recent connection: $(probe recentList)"
use B
await 30 recentList 'count>=1' 'tree~=Initiated just now' "tree~=$demo_email" >/dev/null ||
  fail "B does not list A in recent connections: $(probe recentList)"
snap 06-recent
# B signs out (for the anonymous side of the second run) and is back in the lobby, whose footer reads "Account".
use B
click accountButton
click logoutButton
await 30 accountWord visible=1 >/dev/null || fail "B did not sign out: $(probe accountEmail)"
close_and_wait A
close_and_wait B

# ---- 7. Roles turned, through the relay.
step "7. relay run"
curl -fsS -X POST --data '{"UnreachableAnswers": 2, "UnreachableOffers": 2}' "$control_base/control/faults" >/dev/null ||
  fail "the stand-in took no faults"
head -c 10M /dev/urandom >"$work/relay.bin"
launch_both
use A
await 60 lobbyPage visible=1 >/dev/null || fail "A did not open in the lobby"
drop_onto DropZoneLobby lobbyDropArea "$work/relay.bin"
click CreateQuickTransferButton
read_room_code A
snap 07-waiting
use B
await 60 lobbyPage visible=1 >/dev/null || fail "B did not open in the lobby"
type_into roomCodeBox "$code"
xdotool key Return
await 90 fileOfferDialog visible=1 >/dev/null || fail "B shows no offer dialog"
await 30 roomPage/peerEmail "text=$demo_email" >/dev/null || fail "B does not show A's identity: $(probe peerEmail)"
snap 07-offer
use A
await 30 roomPage/peerEmail text=Anonymous >/dev/null || fail "A does not show B as Anonymous: $(probe peerEmail)"
use B
answer="$(await 60 acceptOffer visible=1 enabled=1)" ||
  fail "the offer cannot be accepted: $answer; $(probe offerError offerWarning)"
click acceptOffer
await 30 fileOfferDialog 'visible!=1' >/dev/null || fail "the offer dialog stayed open"
for name in A B; do
  use "$name"
  answer="$(await 60 ConnectionDetailsButton visible=1 'text=Relay active')" || fail "$name's route: $answer"
done
use A
await 30 UnknownBadge visible=1 >/dev/null || fail "A shows no Unknown badge for the anonymous B"
use B
answer="$(await 120 CompletionCard visible=1)" || fail "B shows no completion card: $answer"
received="$work/B/home/Desktop/relay.bin"
[ -f "$received" ] || fail "the relay file is not on B's desktop"
cmp -s "$received" "$work/relay.bin" || fail "the relay file arrived changed"
snap 07-done
close_and_wait A
close_and_wait B

# ---- 8. The screenshots, and no secret in either log.
step "8. screenshots and logs"
for shot in "${shots[@]}"; do check_screenshot "$shot"; done
for name in A B; do
  file="$work/$name/home/Brevantix/logs/app.log"
  for leak in "$demo_password" "$b_password" "$demo_token" "$b_token"; do
    ! grep -q -F -- "$leak" "$file" || fail "$name's log holds a password or a signaling token"
  done
  db="$(find "$work/$name/home" -name brevantix.db -print -quit)"
  [ -n "$db" ] || fail "$name has no database"
  # Each side keeps the other as a recent connection, so each database holds at least one code.
  codes="$(sqlite3 "$db" "SELECT ReconnectCode FROM ReconnectHistory;")" || fail "$name's recent connections are unreadable"
  [ -n "$codes" ] || fail "$name keeps no reconnect code"
  while read -r reconnect_code; do
    [ -z "$reconnect_code" ] || ! grep -q -F -- "$reconnect_code" "$work"/[AB]/home/Brevantix/logs/app.log ||
      fail "a log holds a full reconnect code"
  done <<<"$codes"
done

echo "passed in $((SECONDS - started)) s"
