#!/usr/bin/env bash
# The lobby under Xvfb (run through tests/ui/xvfb-run), against the stand-in on loopback:
#   lobby_e2e.sh BREVANTIX STANDIN PROBE_QUERY ACCEPT_AGREEMENT DRAG_SOURCE CLOSE_WINDOW
# With the agreement accepted the application opens in the lobby. A folder and a file are dragged from a small
# window of their own onto the send composer's drop zone with the real pointer (xdotool press, moves, release) and
# are staged; a real click on "Create code" opens a room (the connecting overlay, then the waiting page); closing
# the window ends the application, which has stored the window's geometry. Each step is kept as a screenshot.
set -euo pipefail
app="$1"
standin="$2"
probe_query="$3"
accept_agreement="$4"
drag_source="$5"
close_window="$6"
source "$(dirname "$0")/e2e-common.sh"
command -v xdotool >/dev/null || { echo "FAILED: xdotool is not installed (scripts/setup installs it)" >&2; exit 1; }
e2e_start "$standin"
export BREVANTIX_UI_PROBE_SOCKET="$work/probe.sock"
drag_pid=""
stop_drag_source() { [ -z "$drag_pid" ] || kill "$drag_pid" 2>/dev/null || true; }
trap 'stop_drag_source; e2e_cleanup' EXIT

"$accept_agreement" >"$work/accept.out" 2>&1 || { cat "$work/accept.out" >&2; echo "FAILED: could not prepare the database" >&2; exit 1; }
mkdir -p "$work/outbox/Holiday photos"
echo "first picture" >"$work/outbox/Holiday photos/beach.jpg"
echo "a note" >"$work/outbox/notes.txt"

e2e_launch "$app"
eventually shown lobbyPage || fail "the lobby is not shown"
eventually shown DropZoneLobby || fail "the drop zone is not shown"
[ "$(text_of Placeholder)" = "Drag & drop files or folders here" ] && shown Placeholder || fail "the composer is not empty"
! enabled CreateQuickTransferButton || fail "Create code is enabled with nothing staged"
screenshot lobby-empty

# The drag: press on the source window, move onto the drop zone, release there.
"$drag_source" "$work/outbox/Holiday photos" "$work/outbox/notes.txt" >"$work/drag.out" 2>&1 &
drag_pid=$!
eventually grep -q ready "$work/drag.out" || fail "the drag source did not open"
eventually e2e_window_of "$drag_pid" '^Brevantix drag source$' || fail "no window of the drag source"
read -r target_x target_y <<<"$(centre_of DropZoneLobby)"
xdotool mousemove --sync 80 60 mousedown 1
# Past the start distance the source starts its drag.
nudge=0
drag_started() {
  nudge=$((1 - nudge))
  xdotool mousemove --sync $((90 + nudge * 4)) 70
  grep -q dragging "$work/drag.out"
}
eventually drag_started || fail "the drag did not start: $(cat "$work/drag.out")"
# The pointer moves over in steps; it stays on the drop zone, moving a pixel at a time so the drag messages go on,
# until the drop area has seen the drag.
for step in 1 2 3 4 5 6 7 8; do
  xdotool mousemove --sync $((90 + (target_x - 90) * step / 8)) $((70 + (target_y - 70) * step / 8))
done
drag_over_zone() {
  nudge=$((1 - nudge))
  xdotool mousemove --sync $((target_x + nudge)) "$target_y"
  [ "$(field drag "$(probe lobbyDropArea)")" = 1 ]
}
eventually drag_over_zone || fail "the drop zone did not see the drag: $(probe lobbyDropArea)"
xdotool mouseup 1
eventually grep -q "dropped" "$work/drag.out" || fail "the drag did not end: $(cat "$work/drag.out")"
grep -q "dropped action=1" "$work/drag.out" || fail "the drop was refused: $(cat "$work/drag.out")"
drag_pid=""
# The chips, the first of them the folder (drop order); the screenshot shows both.
staged() { shown ChipPath && ! shown Placeholder; }
eventually staged || fail "the drop staged nothing: $(probe ChipPath)"
[ "$(text_of ChipPath)" = "$work/outbox/Holiday photos" ] || fail "the first chip is not the folder: $(probe ChipPath)"
eventually enabled CreateQuickTransferButton || fail "Create code did not become enabled"
enabled clearStagedButton || fail "Clear is not enabled with items staged"
screenshot lobby-staged

# Create code: the overlay over the upper area, then the waiting page.
read -r create_x create_y <<<"$(centre_of CreateQuickTransferButton)"
xdotool mousemove --sync "$create_x" "$create_y" click 1
overlay_seen=0
waiting_or_overlay() {
  if shown connectingOverlay; then
    [ "$overlay_seen" = 1 ] || screenshot lobby-connecting
    overlay_seen=1
  fi
  shown waitingPage
}
eventually waiting_or_overlay || fail "the waiting page did not show"
screenshot waiting
[ -n "$(text_of roomCode)" ] || fail "the waiting page shows no code"

# Closing the window ends the application and stores the window's geometry.
eval "$(xdotool getwindowgeometry --shell "$window_id")"
"$close_window" "Brevantix" || fail "the window could not be asked to close"
timeout 60 tail --pid="$app_pid" -f /dev/null || fail "the application did not end after its window closed"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the application ended with $status"
db="$(find "$HOME" -name brevantix.db -print -quit)"
[ -n "$db" ] || fail "no application database"
config="$(sqlite3 "$db" "SELECT Value FROM KeyValueStore WHERE Key = 'AppConfig';")"
grep -q "\"WindowWidth\":$WIDTH[,}]" <<<"$config" || fail "stored width is not $WIDTH: $config"
grep -q "\"WindowHeight\":$HEIGHT[,}]" <<<"$config" || fail "stored height is not $HEIGHT: $config"
echo "passed (overlay seen: $overlay_seen)"
