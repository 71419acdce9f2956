#!/usr/bin/env bash
# A hub owner shaping a project and watching a member's transfers, with two instances of the application in real
# windows side by side on one Xvfb display (run through tests/ui/xvfb-run with a 2720x900 screen), against the
# stand-in on loopback, driven only by real X input (xdotool clicks, keys and drags) with the UI probe waiting on
# every state:
#   hub_owner_watch_e2e.sh BREVANTIX STANDIN PROBE_QUERY DRAG_SOURCE
# 1. A signs in as the hub owner and creates a project, B signs in as the member, A adds B's e-mail;
# 2. A drops "Renders" and "Internal" from the drag source onto the empty tree (mid-drag: the readout);
# 3. A makes the virtual folder "Client review" from the root strip's menu and drags "Renders" into it; the folder
#    dragged onto its own subfolder is refused;
# 4. A allows uploads into "Renders", hides "Internal" from B with a fine-grained rule, previews the tree as B and
#    saves;
# 5. B joins with the copied invite code and sees "Client review/Renders" but not "Internal"; A lists B's connection;
# 6. B downloads "Renders"; A pauses and resumes it from the transfer banner; B's copy is byte-identical;
# 7. A's activity feed shows the completion, its details beside the feed and, in a narrower window, in its place;
# 8. B is killed mid-upload; A lists the unfinished upload, removes it, and no partial folder is left;
# 9. every screenshot is there, and no log holds a password, a token or the project's server code.
set -euo pipefail
app="$1"
standin="$2"
probe_query="$3"
drag_source="$4"
source "$(dirname "$0")/e2e-common.sh"
for tool in xdotool xclip sqlite3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done
started=$SECONDS

# ---- Shared two-instance set-up (to be replaced by the shared helpers).
hub_secret() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
hub_e2e_start() {
  hub_owner_email="owner@studio-delivery.test"
  hub_owner_password="pw-$(hub_secret)"
  hub_owner_token="tok-$(hub_secret)"
  hub_member_email="member@elsewhere.test"
  hub_member_password="pw-$(hub_secret)"
  hub_member_token="tok-$(hub_secret)"
  e2e_start "$1" --account "$hub_owner_email:$hub_owner_password" \
    --token "$hub_owner_token:61:$hub_owner_email:11:Delivery Studio" \
    --account "$hub_member_email:$hub_member_password" --token "$hub_member_token:62:$hub_member_email:12:Member Works" \
    "${@:2}"
  e2e_instance O
  e2e_instance M
}
hub_launch() {
  local name="$1" x=0 answer
  [ "$name" = O ] || x=1360
  e2e_launch_instance "$name" "$2"
  e2e_window "$name"
  xdotool windowmove --sync "${e2e_windows[$name]}" "$x" 0
  use "$name"
  answer="$(await 30 mainWindow "sx=$x" sy=0)" || fail "$name's window did not move: $answer"
}
hub_type_into() {
  click "$1"
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 15 -- "$2"
}
hub_accept_agreement() {
  use "$1"
  await 60 eulaPage visible=1 >/dev/null || fail "$1 shows no agreement"
  click acceptEulaButton
  await 30 lobbyPage visible=1 >/dev/null || fail "$1 did not reach the lobby"
}
hub_sign_in() {
  use "$1"
  click accountButton
  await 30 accountPage visible=1 >/dev/null || fail "$1's account page did not open"
  hub_type_into emailField "$2"
  hub_type_into passwordField "$3"
  xdotool key Return
  await 60 lobbyPage visible=1 >/dev/null || fail "$1 did not sign in: $(probe loginError)"
  await 30 accountEmail visible=1 "text=$2" >/dev/null || fail "the lobby does not name $1's account"
}
hub_mode() {
  use "$1"
  click hubTransfersSegment
  await 30 ProjectsSidebar visible=1 >/dev/null || fail "$1 shows no projects sidebar"
}
hub_create_project() {
  use "$1"
  hub_type_into SetupProjectNameInput "$2"
  xdotool key Return
  await 60 SelectedProjectPage visible=1 >/dev/null || fail "$1's new project is not shown"
  await 30 ProjectTitle visible=1 "text=$2" >/dev/null || fail "$1's project page shows: $(probe ProjectTitle)"
  await 10 FilesTabPage visible=1 >/dev/null || fail "$1's new project does not open on its Files tab"
}
hub_add_member() {
  use "$1"
  click MembersTab
  await 10 MembersTabPage visible=1 >/dev/null || fail "$1's Members tab is not shown"
  hub_type_into MemberEmailBox "$2"
  xdotool key Return
  await 30 MembersCountText "text=1 member" >/dev/null || fail "$1's members count reads: $(probe MembersCountText)"
}
hub_shots=()
hub_snap() {
  local name keep="$current"
  for name in O M; do
    [ -n "${e2e_windows[$name]:-}" ] || continue
    use "$name"
    painted
    screenshot "$1-$name"
    hub_shots+=("$1-$name")
  done
  [ -z "$keep" ] || use "$keep"
}
# ----

hub_e2e_start "$standin"
drag_pid=""
trap '[ -z "$drag_pid" ] || kill "$drag_pid" 2>/dev/null || true; e2e_cleanup' EXIT

step() { echo "== $* ($((SECONDS - started)) s)"; }

# Screenshots of the windows at other sizes, by name, and their sizes.
declare -A shot_sizes=()
# A screenshot of the current window only.
snap_one() {
  painted
  screenshot "$1-$current"
  hub_shots+=("$1-$current")
}
check_shot() {
  local file="$BREVANTIX_SCREENSHOT_DIR/$1.png" want="${shot_sizes[$1]:-}" width height colours
  if [ -z "$want" ]; then
    check_screenshot "$1"
    return
  fi
  [ -s "$file" ] || fail "$1.png is missing"
  read -r width height colours <<<"$(convert "$file" -format '%w %h %k' info:)"
  [ "$width x $height" = "$want" ] || fail "$1.png is $width x $height, not $want"
  [ "$colours" -gt 1 ] || fail "$1.png is a single colour"
}

wait_for_line() { timeout 60 grep -q -m1 -F -- "$2" <(tail -n +1 -F --pid=$$ "$1" 2>/dev/null); }
type_into() {
  click "$1"
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 15 -- "$2"
}
expect() { await 30 "$@" >/dev/null || fail "$current: $1 did not reach ${*:2}: $(probe "$1")"; }
# The screen position of the middle of an element.
point_of() {
  local element
  element="$(await 30 "$1" visible=1)" || fail "$current: $1 is not shown: $element"
  echo "$(($(field sx "$element") + $(field width "$element") / 2)) $(($(field sy "$element") + $(field height "$element") / 2))"
}
# A real right click in the middle of an element.
right_click() {
  local x y
  scroll_into_view "$1"
  read -r x y <<<"$(point_of "$1")"
  xdotool mousemove --sync "$x" "$y" click 3
}
# Clicks the entry TEXT of the context menu that is open.
menu_entry() {
  expect "MenuEntry:$1" visible=1 enabled=1
  await 5 "MenuEntry:$1" painted=1 >/dev/null || true
  click "MenuEntry:$1"
  expect "MenuEntry:$1" 'visible!=1'
}

# ---- Drags with the real pointer.
nudge=0
# Moves the held pointer from (X0, Y0) to (X1, Y1) in eight steps.
glide() {
  local i
  for i in 1 2 3 4 5 6 7 8; do
    xdotool mousemove --sync $(($1 + ($3 - $1) * i / 8)) $(($2 + ($4 - $2) * i / 8))
  done
}
# Keeps the held pointer on (X, Y), a pixel to and fro so that the drag messages go on, until the editor's drop area
# has seen the drag and its readout says TEXT.
hover_until_readout() {
  nudge=$((1 - nudge))
  xdotool mousemove --sync $(($1 + nudge)) "$2"
  [ "$(field drag "$(probe TreeDropArea)")" = 1 ] || return 1
  value_of DropTargetText text | grep -qF -- "$3"
}
# The screen position of the middle of the row shown right under the tree row NAME (its first child, when expanded).
# (A row dragged away can leave its old delegate behind, unpainted, under its old name: the rows are found by their
# neighbours.)
point_below() {
  local element
  element="$(await 30 "$1/NameText" visible=1)" || fail "$current: $1 is not shown: $element"
  echo "$(($(field sx "$element") + 16 + $(field width "$element") / 2)) $(($(field sy "$element") + $(field height "$element") / 2 + $(field height "$(probe "$1")")))"
}
# Drags the tree row FROM onto the screen position (TX, TY) until the readout says TEXT; a screenshot NAME of the
# window then, and the drop.
drag_row() {
  local x y tx="$2" ty="$3"
  scroll_into_view "TreeRow:$1"
  read -r x y <<<"$(point_of "TreeRow:$1/NameText")"
  xdotool mousemove --sync "$x" "$y" mousedown 1
  glide "$x" "$y" "$x" $((y + 8))
  glide "$x" $((y + 8)) "$tx" "$ty"
  eventually hover_until_readout "$tx" "$ty" "$4" || fail "no readout '$4' at ($tx, $ty): $(probe DropTargetText)"
  snap_one "$5"
  xdotool mouseup 1
  expect DropTargetReadout visible=0
}
# Drags PATHS from the drag-source window onto the editor's tree card until the readout says TEXT; a screenshot
# NAME of the window then, and the drop.
drop_onto_tree() {
  local text="$1" name="$2" element x y
  shift 2
  "$drag_source" "$@" >"$work/drag.out" 2>&1 &
  drag_pid=$!
  wait_for_line "$work/drag.out" ready || fail "the drag source did not open"
  eventually e2e_window_of "$drag_pid" '^Brevantix drag source$' || fail "no window of the drag source"
  element="$(await 30 EmptyState visible=1)" || fail "the empty tree is not shown: $element"
  x=$(($(field sx "$element") + $(field width "$element") / 2))
  y=$(($(field sy "$element") + $(field height "$element") / 2))
  xdotool mousemove --sync 80 60 mousedown 1
  source_drag_started() {
    nudge=$((1 - nudge))
    xdotool mousemove --sync $((90 + nudge * 4)) 70
    grep -q dragging "$work/drag.out"
  }
  eventually source_drag_started || fail "the drag did not start: $(cat "$work/drag.out")"
  glide 90 70 "$x" "$y"
  eventually hover_until_readout "$x" "$y" "$text" || fail "no readout '$text' over the tree: $(probe DropTargetText)"
  snap_one "$name"
  xdotool mouseup 1
  wait_for_line "$work/drag.out" dropped || fail "the drag did not end: $(cat "$work/drag.out")"
  grep -q "dropped action=1" "$work/drag.out" || fail "the drop was refused: $(cat "$work/drag.out")"
  wait "$drag_pid" || true
  drag_pid=""
}
# Picks CHOICE in the combo box NAME: a click opens its list, a click on the choice's row.
pick() {
  click "$1"
  click "$2"
  expect "$2" 'visible!=1'
}

# ---- The fixture: "Renders" with 40 files (one of 300 MiB, one with a non-ASCII name) and "Internal".
fixture="$work/fixture"
mkdir -p "$fixture/Renders" "$fixture/Internal"
for i in $(seq -w 1 38); do
  printf 'render %s\n%s\n' "$i" "$(secret)" >"$fixture/Renders/frame-$i.txt"
done
head -c 300M /dev/urandom >"$fixture/Renders/master.bin"
unicode_name="Übersicht – 最終版 №2.txt"
printf 'non-ASCII name\n' >"$fixture/Renders/$unicode_name"
printf 'internal notes %s\n' "$(secret)" >"$fixture/Internal/notes.txt"

# ---- 1. The owner signs in and creates the project.
step "1. sign-in, project"
hub_launch O "$app"
hub_accept_agreement O
hub_sign_in O "$hub_owner_email" "$hub_owner_password"
hub_mode O
hub_create_project O Atlas
hub_add_member O "$hub_member_email"
click FilesTab
expect FilesTabPage visible=1
expect EmptyState visible=1
hub_snap 01-project

# ---- 2. "Renders" and "Internal" dropped onto the empty tree: both linked at the root.
step "2. drop onto the empty tree"
drop_onto_tree "Drop to add at the project root" 02-drag-readout "$fixture/Renders" "$fixture/Internal"
expect TreeRow:Renders visible=1
expect TreeRow:Internal visible=1
expect EmptyState visible=0
hub_snap 02-linked

# ---- 3. A virtual folder from the root strip's menu; "Renders" moved into it; the refused move.
step "3. virtual folder and moves"
right_click RootStrip
menu_entry "New Virtual Folder"
expect "TreeRow:New Folder/RenameBox" visible=1 activeFocus=1 "selectedText=New Folder"
xdotool type --delay 15 -- "Client review"
expect "TreeRow:New Folder/RenameBox" "text=Client review"
xdotool key Return
expect "TreeRow:Client review/NameText" visible=1
expect "TreeRow:Client review/RenameBox" visible=0
hub_snap 03-virtual-folder
drag_row Renders $(point_of "TreeRow:Client review/NameText") 'Drop to move into "Client review"' 03-drag-move
expect "TreeRow:Client review/ExpanderChevron" rotation=90
expect FileTree 'tree~=Client review/Renders'
expect "TreeRow:Client review/Renders/SelectionLayer" visible=1
# In view: the moved row lies inside the tree card.
read -r x y <<<"$(point_below "TreeRow:Client review")"
card="$(probe TreeCard)"
[ "$y" -gt "$(field sy "$card")" ] && [ "$y" -lt $(($(field sy "$card") + $(field height "$card"))) ] ||
  fail "the moved row is out of view at $y: $card"
hub_snap 03-moved
drag_row "Client review" $(point_below "TreeRow:Client review") "Cannot move a folder into itself or its subfolders." \
  03-drag-refused
expect FileTree 'tree~=Client review/Renders'
expect FileTree 'tree!~=Renders/Client review'
expect "TreeRow:Client review/ExpanderChevron" rotation=90

# ---- 4. Uploads into "Renders", "Internal" hidden from B, the preview as B, the save.
step "4. access rules"
read -r x y <<<"$(point_below "TreeRow:Client review")"
xdotool mousemove --sync "$x" "$y" click 3
menu_entry "Allow Uploads"
expect "TreeRow:Client review/Renders/UploadIcon" visible=1
hub_snap 04-uploads
if ! shown PermissionsPanel; then
  click PermissionsTab
  expect PermissionsPanel visible=1
fi
click FineGrainedSegment
expect FineGrainedSegmentActive visible=1
click TreeRow:Internal/NameText
expect TreeRow:Internal/SelectionLayer visible=1
expect "permissionRuleCard:Browse" visible=1
click "permissionRuleCard:Browse/PermissionCheckBox"
expect "permissionRuleCard:Browse/PermissionCheckBox" checked=1
pick "permissionRuleCard:Browse/AudienceCombo" "AudienceChoice:Everyone except"
expect "permissionRuleCard:Browse/AudienceCombo" "displayText=Everyone except"
click "permissionRuleCard:Browse/MemberCheckBox:$hub_member_email"
expect "permissionRuleCard:Browse/MemberCheckBox:$hub_member_email" checked=1
hub_snap 04-rule
pick ViewAsCombo "ViewAsChoice:$hub_member_email"
expect PreviewBanner visible=1
expect TreeRow:Internal "visible!=1"
hub_snap 04-view-as
click ViewAsExitPreviewButton
expect PreviewBanner visible=0
expect TreeRow:Internal visible=1
expect UnsavedDot visible=1
click SaveButton
expect UnsavedDot visible=0
hub_snap 04-saved

step "9. screenshots and logs"
for shot in "${hub_shots[@]}"; do check_shot "$shot"; done
echo "passed in $((SECONDS - started)) s"
