#!/usr/bin/env bash
# The project editor's pointer gestures and drops under Xvfb (run through tests/ui/xvfb-run), in a real window over
# the real editor:
#   hub_editor_e2e.sh EDITOR_WINDOW PROBE_QUERY DRAG_SOURCE
# With real input (xdotool press, stepwise moves, release) and every wait on the UI probe: a click selects a row, a
# Ctrl-click adds one, a click on the selected row deselects; a folder dragged onto its own subfolder reads out the
# refusal and moves nothing; a folder dragged onto another is moved there, the target expanded and the moved row
# selected; two files and a folder dropped from a drag-source window onto a virtual folder are linked under it. Each
# step is kept as a screenshot.
set -euo pipefail
editor_window="$1"
probe_query="$2"
drag_source="$3"
command -v xdotool >/dev/null || { echo "FAILED: xdotool is not installed (scripts/setup installs it)" >&2; exit 1; }
work="$(mktemp -d /tmp/brevantix-hub-editor-XXXXXX)"
export BREVANTIX_UI_PROBE_SOCKET="$work/probe.sock"
shots="${BREVANTIX_SCREENSHOT_DIR:-$work}"
editor_pid=""
drag_pid=""
cleanup() {
  for pid in $drag_pid $editor_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  import -display "$DISPLAY" -window root "$shots/failed.png" || true
  echo "--- editor window output" >&2
  cat "$work/editor.out" >&2 || true
  exit 1
}
eventually() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
probe() { "$probe_query" "$BREVANTIX_UI_PROBE_SOCKET" "$1"; }
field() {
  local pattern=" $1=([^ ]*)"
  [[ " $2" =~ $pattern ]] && echo "${BASH_REMATCH[1]}"
  return 0
}
# Waits in the probe (at most SECONDS) until the element matches every condition.
await() { "$probe_query" "$BREVANTIX_UI_PROBE_SOCKET" --wait "$@" >/dev/null; }
expect() { await 10 "$@" || fail "$1 did not reach ${*:2}: $(probe "$1")"; }
screenshot() {
  await 5 mainWindow painted=1 || true
  import -display "$DISPLAY" -window "$window_id" "$shots/$1.png" || fail "the screen grab of $1 failed"
}
# The screen position of the middle of an element.
point_of() {
  local element
  element="$(probe "$1")"
  grep -q "^found=1 visible=1 " <<<"$element" || fail "$1 is not shown: $element"
  echo "$(($(field sx "$element") + $(field width "$element") / 2)) $(($(field sy "$element") + $(field height "$element") / 2))"
}
# Moves the held pointer from (X0, Y0) to (X1, Y1) in eight steps.
glide() {
  local step
  for step in 1 2 3 4 5 6 7 8; do
    xdotool mousemove --sync $(($1 + ($3 - $1) * step / 8)) $(($2 + ($4 - $2) * step / 8))
  done
}
# Keeps the held pointer on (X, Y), a pixel to and fro so that the drag messages go on, until the drop area has
# seen the drag and the readout says TEXT.
nudge=0
hover_until_readout() {
  nudge=$((1 - nudge))
  xdotool mousemove --sync $(($1 + nudge)) "$2"
  [ "$(field drag "$(probe TreeDropArea)")" = 1 ] || return 1
  "$probe_query" "$BREVANTIX_UI_PROBE_SOCKET" --get DropTargetText text | grep -qF -- "$3"
}
# Presses the left button on (X, Y) and moves 8 pixels down, past the 6 the tree needs to start its drag.
start_row_drag() {
  xdotool mousemove --sync "$1" "$2" mousedown 1
  glide "$1" "$2" "$1" $(($2 + 8))
}

"$editor_window" >"$work/editor.out" 2>&1 &
editor_pid=$!
eventually grep -q ready "$work/editor.out" || fail "the editor window did not open"
eventually test -S "$BREVANTIX_UI_PROBE_SOCKET" || fail "the UI probe did not start"
window_id="$(xdotool search --onlyvisible --name '^Brevantix hub editor$' | head -n 1)"
[ -n "$window_id" ] || fail "no window of the editor"
expect TreeRow:Inbox visible=1
expect FileTree 'tree~=Projects'

# A click selects Inbox; a Ctrl-click adds Archive; a click on Archive (on its path line, away from the first, so not
# a double click) deselects both.
read -r x y <<<"$(point_of TreeRow:Inbox/NameText)"
xdotool mousemove --sync "$x" "$y" click 1
expect TreeRow:Inbox/SelectionLayer visible=1
expect SelectedPath text=Inbox
screenshot editor-click
read -r x y <<<"$(point_of TreeRow:Archive/NameText)"
xdotool mousemove --sync "$x" "$y" keydown ctrl click 1 keyup ctrl
expect TreeRow:Archive/SelectionLayer visible=1
expect TreeRow:Inbox/SelectionLayer visible=1
screenshot editor-ctrl-click
xdotool mousemove --sync "$x" $((y + 14)) click 1
expect TreeRow:Archive/SelectionLayer visible=0
expect TreeRow:Inbox/SelectionLayer visible=0
expect SelectedPath 'text=(none)'
screenshot editor-click-deselect

# Projects opens with its expander; dragged onto its own subfolder Alpha (the row under it) it is refused.
read -r x y <<<"$(point_of TreeRow:Projects/Expander)"
xdotool mousemove --sync "$x" "$y" click 1
expect FileTree 'tree~=Projects/Alpha'
projects="$(probe TreeRow:Projects)"
read -r x y <<<"$(point_of TreeRow:Projects/NameText)"
alpha_y=$((y + $(field height "$projects")))
start_row_drag "$x" "$y"
glide "$x" $((y + 8)) "$x" "$alpha_y"
eventually hover_until_readout "$x" "$alpha_y" "Cannot move a folder into itself or its subfolders." ||
  fail "no refusal while over the subfolder: $(probe DropTargetText)"
screenshot editor-drag-onto-own-subfolder
xdotool mouseup 1
expect DropTargetReadout visible=0
expect FileTree 'tree!~=Alpha/Projects'
expect FileTree 'tree~=Projects/Alpha'

# Projects dragged onto Archive: moved there, Archive expanded, the moved row selected.
read -r x y <<<"$(point_of TreeRow:Projects/NameText)"
read -r tx ty <<<"$(point_of TreeRow:Archive/NameText)"
start_row_drag "$x" "$y"
glide "$x" $((y + 8)) "$tx" "$ty"
eventually hover_until_readout "$tx" "$ty" 'Drop to move into "Archive"' ||
  fail "no move readout over Archive: $(probe DropTargetText)"
screenshot editor-drag-over-folder
xdotool mouseup 1
expect FileTree 'tree~=Archive/Projects'
expect SelectedPath text=Archive/Projects
expect TreeRow:Archive/ExpanderChevron rotation=90
expect DropTargetReadout visible=0
screenshot editor-folder-moved

# Two files and a folder from the drag-source window onto Inbox: linked under it.
mkdir -p "$work/outbox/Photos"
echo "a picture" >"$work/outbox/Photos/beach.jpg"
echo "one" >"$work/outbox/one.txt"
echo "two" >"$work/outbox/two.txt"
"$drag_source" "$work/outbox/one.txt" "$work/outbox/two.txt" "$work/outbox/Photos" >"$work/drag.out" 2>&1 &
drag_pid=$!
eventually grep -q ready "$work/drag.out" || fail "the drag source did not open"
xdotool mousemove --sync 80 60 mousedown 1
source_drag_started() {
  nudge=$((1 - nudge))
  xdotool mousemove --sync $((90 + nudge * 4)) 70
  grep -q dragging "$work/drag.out"
}
eventually source_drag_started || fail "the drag did not start: $(cat "$work/drag.out")"
read -r tx ty <<<"$(point_of TreeRow:Inbox/NameText)"
glide 90 70 "$tx" "$ty"
eventually hover_until_readout "$tx" "$ty" 'Drop to add into "Inbox"' ||
  fail "no link readout over Inbox: $(probe DropTargetText)"
screenshot editor-files-over-folder
xdotool mouseup 1
eventually grep -q "dropped" "$work/drag.out" || fail "the drag did not end: $(cat "$work/drag.out")"
grep -q "dropped action=1" "$work/drag.out" || fail "the drop was refused: $(cat "$work/drag.out")"
wait "$drag_pid" || true
drag_pid=""
for path in Inbox/one.txt Inbox/two.txt Inbox/Photos; do
  expect FileTree "tree~=$path"
done
expect ValidationText text=
screenshot editor-files-linked
echo "passed"
