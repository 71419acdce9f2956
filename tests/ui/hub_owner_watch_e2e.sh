#!/usr/bin/env bash
# A hub owner shaping a project and watching a member's transfers, with two instances of the application in real
# windows side by side on one Xvfb display (run through tests/ui/xvfb-run with a 2720x900 screen), against the
# stand-in on loopback, driven only by real X input (xdotool clicks, keys and drags) with the UI probe waiting on
# every state:
#   hub_owner_watch_e2e.sh BREVANTIX STANDIN PROBE_QUERY DRAG_SOURCE
# 1. the owner O signs in and creates a project, the member M signs in, O adds M's e-mail;
# 2. O drops "Renders" and "Internal" from the drag source onto the empty tree (mid-drag: the readout);
# 3. O makes the virtual folder "Client review" from the root strip's menu and drags "Renders" into it; the folder
#    dragged onto its own subfolder is refused;
# 4. O allows uploads into "Renders", hides "Internal" from M with a fine-grained rule, previews the tree as M and
#    saves;
# 5. M joins with the copied invite code and sees "Client review/Renders" but not "Internal"; O lists M's connection;
# 6. M downloads "Renders"; O pauses and resumes it from the transfer banner; M's copy is byte-identical;
# 7. O's activity feed shows the completion, its details beside the feed and, in a narrower window, in its place;
# 8. M downloads a folder of 15,000 small files while O's editor lists them all; O's window answers every click on
#    its tabs during the download within 200 ms; M's copy is identical;
# 9. M is killed mid-upload; O lists the unfinished upload, removes it, and no partial folder is left;
# 10. every screenshot is there, and no log holds a password, a token or the project's server code.
set -euo pipefail
app="$1"
standin="$2"
probe_query="$3"
drag_source="$4"
source "$(dirname "$0")/e2e-common.sh"
source "$(dirname "$0")/hub-e2e-common.sh"
for tool in xdotool xclip sqlite3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done
started=$SECONDS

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
# Drags PATHS from the drag-source window onto the middle of the element TARGET of the current window with the real
# pointer, keeps it there until the command READY (given the pointer's position) holds, takes the screenshot NAME
# (unless "-") and drops.
drop_from_source() {
  local target="$1" ready="$2" name="$3" element x y
  shift 3
  "$drag_source" "$@" >"$work/drag.out" 2>&1 &
  drag_pid=$!
  wait_for_line "$work/drag.out" ready || fail "the drag source did not open"
  eventually e2e_window_of "$drag_pid" '^Brevantix drag source$' || fail "no window of the drag source"
  element="$(await 30 "$target" visible=1)" || fail "$current: $target is not shown: $element"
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
  eventually "$ready" "$x" "$y" || fail "$current: the drag over $target was not taken up"
  [ "$name" = - ] || snap_one "$name"
  xdotool mouseup 1
  wait_for_line "$work/drag.out" dropped || fail "the drag did not end: $(cat "$work/drag.out")"
  grep -q "dropped action=1" "$work/drag.out" || fail "the drop was refused: $(cat "$work/drag.out")"
  wait "$drag_pid" || true
  drag_pid=""
}
over_tree_root() { hover_until_readout "$1" "$2" "Drop to add at the project root"; }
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
  printf 'render %s\n%s\n' "$i" "$(hub_secret)" >"$fixture/Renders/frame-$i.txt"
done
head -c 300M /dev/urandom >"$fixture/Renders/master.bin"
unicode_name="Übersicht – 最終版 №2.txt"
printf 'non-ASCII name\n' >"$fixture/Renders/$unicode_name"
printf 'internal notes %s\n' "$(hub_secret)" >"$fixture/Internal/notes.txt"

# ---- 1. The owner signs in and creates the project.
step "1. sign-in, project"
hub_launch O "$app"
hub_launch M "$app"
hub_accept_agreement O
hub_accept_agreement M
hub_sign_in O "$hub_owner_email" "$hub_owner_password"
hub_sign_in M "$hub_member_email" "$hub_member_password"
hub_mode M
hub_mode O
hub_create_project O Atlas
hub_add_member O "$hub_member_email"
click FilesTab
expect FilesTabPage visible=1
expect EmptyState visible=1
hub_snap 01-project

# ---- 2. "Renders" and "Internal" dropped onto the empty tree: both linked at the root.
step "2. drop onto the empty tree"
drop_from_source EmptyState over_tree_root 02-drag-readout "$fixture/Renders" "$fixture/Internal"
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
expect "TreeRow:Client review\/Renders/SelectionLayer" visible=1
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
expect "TreeRow:Client review\/Renders/UploadIcon" visible=1
hub_snap 04-uploads
if ! shown PermissionsPanel; then
  click PermissionsTab
  expect PermissionsPanel visible=1
fi
click FineGrainedSegment
expect FineGrainedSegmentActive visible=1
# Fine-grained denies what no rule allows: everyone may download "Renders" (still selected from its menu).
# The card may stand half below the panel's scrolled area, which clips it.
scroll_into_view "permissionRuleCard:Download/PermissionCheckBox" PermissionsScroll
click "permissionRuleCard:Download/PermissionCheckBox"
expect "permissionRuleCard:Download/PermissionCheckBox" checked=1
pick "permissionRuleCard:Download/AudienceCombo" "AudienceChoice:Everyone"
expect "permissionRuleCard:Download/AudienceCombo" "displayText=Everyone"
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
click ExitPreviewButton
expect PreviewBanner visible=0
expect TreeRow:Internal visible=1
expect UnsavedDot visible=1
click SaveButton
expect UnsavedDot visible=0
hub_snap 04-saved

# ---- 5. The invite code from the empty Connections tab; M pastes it and joins.
step "5. invite code, join"
use O
click ConnectionsTab
expect ConnectionsTabPage visible=1
expect ConnectionsTabPage/ConnectionsEmptyState visible=1
answer="$(await 30 InviteCodeText visible=1 'text!=')" || fail "O shows no invite code: $answer"
invite_code="$(sed -n 's/^.* text=//p' <<<"$answer")"
click ConnectionsTabPage/CopyInviteButton
clipboard_holds_code() { [ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" = "$invite_code" ]; }
eventually clipboard_holds_code || fail "the clipboard does not hold the invite code"
hub_snap 05-code-copied
use M
click JoinHubCodeInput
xdotool key --clearmodifiers ctrl+a ctrl+v
await 10 JoinHubCodeInput "text~=${invite_code:0:4}" >/dev/null || fail "the paste left: $(probe JoinHubCodeInput)"
click JoinHubButton
await 60 JoinedHubPage visible=1 >/dev/null || fail "M shows no joined hub page"
wait_for_log "[HubVisitor] Browsing joined Hub" || fail "M does not browse"
await 60 "RemoteRow:Client review" visible=1 >/dev/null || fail "M does not list the virtual folder: $(probe RemoteFileTree)"
click "RemoteRow:Client review/Expander"
await 30 'RemoteRow:Client review\/Renders' visible=1 >/dev/null || fail "M lists no Renders: $(probe RemoteFileTree)"
expect RemoteFileTree 'tree!~=Internal'
use O
await 60 ConnectionsTabPage/ConnectionClient "text~=$hub_member_email" >/dev/null ||
  fail "O's Connections tab does not list M: $(probe ConnectionsList)"
hub_snap 05-joined

# ---- 6. M downloads "Renders"; O pauses and resumes it from the banner; a byte-identical copy.
step "6. download, pause, resume"
use O
click FilesTab
expect FilesTabPage visible=1
use M
click 'RemoteRow:Client review\/Renders/NameText'
expect 'RemoteRow:Client review\/Renders/SelectionLayer' visible=1
downloads="$(value_of DownloadFolderComboBox currentText)"
[ -d "$downloads" ] || fail "M's download folder '$downloads' is not there"
click DownloadSelectionButton
# 300 MiB go over loopback in a few seconds. So that the owner's pause lands before the end, M is held (SIGSTOP)
# once bytes flow: the owner's sending then waits on M's receive window. M goes on once O has paused.
use O
await 60 ServerActiveTransferPanel/LiveTransferIndicator visible=1 >/dev/null ||
  fail "O's banner shows no live transfer: $(probe ServerActiveTransferPanel/ServerTransferBanner)"
expect ServerActiveTransferPanel/ServerTransferTitle "text=1 ongoing transfer"
click ServerActiveTransferPanel/ServerTransferBannerToggle
await 60 ServerActiveTransferPanel/ServerTransferList/TransferProgressText visible=1 'text!=0.0%' 'text!=' >/dev/null ||
  fail "O's transfer card shows no progress: $(probe ServerActiveTransferPanel/ServerTransferList)"
kill -STOP "${e2e_pids[M]}"
expect ServerActiveTransferPanel/ServerTransferList/PrimaryTransferAction visible=1 text=Pause
click ServerActiveTransferPanel/ServerTransferList/PrimaryTransferAction
expect ServerActiveTransferPanel/ServerTransferList/PrimaryTransferAction visible=1 text=Resume
kill -CONT "${e2e_pids[M]}"
use M
await 30 ActiveTransferStrip 'tree~=Paused by project owner' >/dev/null ||
  fail "M does not show the owner's pause: $(probe ActiveTransferStateText)"
use O
hub_snap 06-paused
click ServerActiveTransferPanel/ServerTransferList/PrimaryTransferAction
use M
await 240 CompletedTransferBadge visible=1 >/dev/null || fail "M's download did not complete: $(probe ActiveTransferStateText)"
hub_snap 06-completed
tree_sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }
[ "$(tree_sums "$downloads/Client review/Renders")" = "$(tree_sums "$fixture/Renders")" ] || fail "M's copy of Renders differs from the original"

# ---- 7. The completion in O's activity feed; its details beside the feed, then in its place in a narrower window.
step "7. activity feed"
use O
click ActivityTab
expect ActivityTabPage visible=1
await 60 ActivityTabPage/+eventDetailsButton visible=1 "text=Transfer details" >/dev/null ||
  fail "O's feed shows no completion: $(probe ActivityTabPage/ActivityScroll)"
await 10 ActivityTabPage 'width>=940' >/dev/null || fail "O's feed is narrower than 940 px: $(probe ActivityTabPage)"
hub_snap 07-feed
click ActivityTabPage/+eventDetailsButton
expect ActivityTabPage/ActivityDetailsHost visible=1
expect ActivityTabPage/ActivityFeedHost visible=1
expect ActivityTabPage/ActivityDetailsHost 'tree~=Transfer summary'
hub_snap 07-details-beside
xdotool key Escape
expect ActivityTabPage/ActivityDetailsHost visible=0
expect ActivityTabPage/ActivityFeedHost visible=1
xdotool windowsize --sync "$window_id" 1200 832
await 30 ActivityTabPage 'width<=939' >/dev/null || fail "O's feed did not narrow: $(probe ActivityTabPage)"
click ActivityTabPage/+eventDetailsButton
expect ActivityTabPage/ActivityDetailsHost visible=1
expect ActivityTabPage/ActivityFeedHost visible=0
snap_one 07-details-narrow
shot_sizes[07-details-narrow-O]="1200 x 832"
click ActivityTabPage/CloseActivityDetailsButton
expect ActivityTabPage/ActivityDetailsHost visible=0
expect ActivityTabPage/ActivityFeedHost visible=1
xdotool windowsize --sync "$window_id" 1330 832
await 30 ActivityTabPage 'width>=940' >/dev/null || fail "O's feed did not widen: $(probe ActivityTabPage)"

# ---- 8. M downloads a folder of 15,000 small files while O's editor lists all of them; clicks on O's tabs during
# the download are answered within 200 ms.
step "8. clicks during a 15,000-file download"
bulk="$fixture/Renders/Bulk"
mkdir "$bulk"
# 15,000 files of 16 bytes each, bulk-00000 to bulk-14999, cut from one stream in one go.
head -c $((15000 * 16)) /dev/urandom | split -b 16 -a 5 -d - "$bulk/bulk-"
# Expands the editor's row unless it is expanded.
expand() {
  [ "$(value_of "$1/ExpanderChevron" rotation)" = 90 ] || click "$1/Expander"
  expect "$1/ExpanderChevron" rotation=90
}
# Moves the pointer onto the tab, clicks it and prints the milliseconds until the project's tabs show INDEX (read by
# the probe on the frame that shows it): tab_switch_ms TAB INDEX.
tab_switch_ms() {
  local x y clicked answer
  read -r x y <<<"$(point_of "$1")"
  xdotool mousemove --sync "$x" "$y"
  clicked=$(date +%s%N)
  xdotool click 1
  answer="$(await 5 ProjectTabs "currentIndex=$2")" || fail "$current: the tabs did not switch to $1: $answer"
  echo $((($(date +%s%N) - clicked) / 1000000))
}
use O
click FilesTab
expect FilesTabPage visible=1
expand "TreeRow:Client review"
expand 'TreeRow:Client review\/Renders'
await 60 'TreeRow:Client review\/Renders\/Bulk' visible=1 >/dev/null || fail "O's editor lists no Bulk: $(probe FileTree)"
expand 'TreeRow:Client review\/Renders\/Bulk'
await 120 'TreeRow:Client review\/Renders\/Bulk\/bulk-00000' visible=1 >/dev/null ||
  fail "O's editor does not list Bulk's files: $(probe FileTree)"
idle="$(tab_switch_ms ActivityTab 4)"
echo "O's tabs switch $idle ms after a click with no download"
tab_switch_ms FilesTab 0 >/dev/null
use M
click 'RemoteRow:Client review\/Renders/Expander'
await 60 'RemoteRow:Client review\/Renders\/Bulk' visible=1 >/dev/null || fail "M lists no Bulk: $(probe RemoteFileTree)"
click 'RemoteRow:Client review\/Renders\/Bulk/NameText'
expect 'RemoteRow:Client review\/Renders\/Bulk/SelectionLayer' visible=1
files_before=$(find "$downloads" -type f | wc -l)
click DownloadSelectionButton
# The strip turns from the finished download of Renders to this one.
await 60 CompletedTransferBadge 'visible!=1' >/dev/null || fail "M's strip does not show Bulk's download: $(probe ActiveTransferStrip)"
use O
await 120 ServerActiveTransferPanel/LiveTransferIndicator visible=1 >/dev/null ||
  fail "O's banner shows no live transfer: $(probe ServerActiveTransferPanel/ServerTransferBanner)"
# Files land on M's disk: the download is under way.
files_landing() { [ "$(find "$downloads" -type f | wc -l)" -ge $((files_before + 200)) ]; }
eventually files_landing || fail "no files of Bulk reach M's disk"
# A click on the Files tab, already shown, brings O's window back from M's; it is not timed. Then the Activity and
# the Files tab are clicked in turn while the download runs: a click counts when fewer than all of Bulk's files are
# on M's disk just before it.
tab_switch_ms FilesTab 0 >/dev/null
slowest=0
answers=()
tab=ActivityTab
for turn in $(seq 1 40); do
  landed=$(find "$downloads" -type f -path '*/Bulk/*' | wc -l)
  [ "$landed" -lt 15000 ] || break
  index=4
  [ "$tab" = ActivityTab ] || index=0
  answered="$(tab_switch_ms "$tab" "$index")"
  answers+=("$tab $answered ms (clicked with $landed files on M's disk)")
  [ "$answered" -le "$slowest" ] || slowest="$answered"
  [ "$tab" = ActivityTab ] && tab=FilesTab || tab=ActivityTab
done
[ "${#answers[@]}" -gt 1 ] || fail "the download ended before O's tabs were clicked twice: ${answers[*]}"
printf "O's tabs during the download: %s\n" "${answers[@]}"
hub_snap 08-clicks-during-download
[ "$slowest" -le 200 ] || fail "O answered a click on a tab after $slowest ms during the download"
use M
await 240 CompletedTransferBadge visible=1 >/dev/null || fail "M's download of Bulk did not complete: $(probe ActiveTransferStateText)"
hub_snap 08-bulk-completed
# Beside the earlier copy of "Client review", under a name of its own.
copy="$(find "$downloads" -mindepth 3 -maxdepth 3 -type d -path '*/Renders/Bulk')"
[ "$(wc -l <<<"$copy")" = 1 ] && [ -n "$copy" ] || fail "M holds not one copy of Bulk: $copy"
diff -r "$bulk" "$copy" >/dev/null || fail "M's copy of Bulk at $copy differs from the original"

# ---- 9. M uploads into "Renders" and is killed mid-file; O removes the unfinished upload.
step "9. unfinished upload"
head -c 200M /dev/urandom >"$work/M/home/large-upload.bin"
use O
click FilesTab
expect FilesTabPage visible=1
use M
# Renders is still selected from the download (a click on it would deselect it).
shown 'RemoteRow:Client review\/Renders/SelectionLayer' || click 'RemoteRow:Client review\/Renders/NameText'
expect 'RemoteRow:Client review\/Renders/SelectionLayer' visible=1
click UploadButton
expect UploadWizardPanel visible=1
# The file through "Browse Files": the file picker opens at home; the file marked by a click, then Open.
click BrowseUploadFilesButton
expect pathPickerWindow visible=1
shown pathPickerEntry_large-upload.bin || click pathPickerHome
click pathPickerEntry_large-upload.bin
expect pathPickerChoice "text=1 file marked"
click pathPickerAccept
expect pathPickerWindow 'visible!=1'
await 30 UploadWizardPicker 'tree~=large-upload.bin' >/dev/null || fail "M staged no file: $(probe UploadWizardPicker)"
hub_snap 08-staged
# 200 MiB go over loopback in a couple of seconds: M is stopped (SIGSTOP) as soon as O's disk holds the first bytes
# of the file in its staging folder, so that it is killed mid-file.
upload_landing() {
  local part
  part="$(find "$fixture/Renders" -path '*/.bx_part_*' -type f -size +0 -print -quit 2>/dev/null)"
  [ -n "$part" ] && echo "$part"
}
click SubmitUploadButton
deadline=$((SECONDS + 240))
until part="$(upload_landing)"; do
  [ "$SECONDS" -lt "$deadline" ] ||
    fail "O's disk holds no part of M's upload: $(find "$fixture/Renders" -maxdepth 2 -name '.bx_part_*')"
  sleep 0.005
done
kill -STOP "${e2e_pids[M]}"
landed=$(stat -c %s "$part")
echo "M stopped with $landed bytes of the upload on O's disk"
[ "$landed" -lt $((200 * 1024 * 1024)) ] || fail "the upload had already landed whole when M was stopped"
use O
await 30 ServerActiveTransferPanel/ServerTransferTitle "text=1 ongoing transfer" >/dev/null ||
  fail "O's banner shows no upload: $(probe ServerActiveTransferPanel/ServerTransferBanner)"
snap_one 08-uploading
kill -KILL "${e2e_pids[M]}"
wait "${e2e_pids[M]}" 2>/dev/null || true
unset "e2e_pids[M]" "e2e_windows[M]"
stopped_at=$SECONDS
# Killed, M closes nothing: O sees the end once the connection has been idle for its timeout (a minute).
await 90 ConnectionsTab 'tree~=(0)' >/dev/null || fail "O did not see M's connection end: $(probe ConnectionsTab)"
echo "O saw M's connection end after $((SECONDS - stopped_at)) s"
click PendingTab
expect PendingTabPage visible=1
await 30 PendingTabPage/PendingHeader 'tree~=Unfinished uploads' >/dev/null ||
  fail "O's pending tab reads: $(probe PendingTabPage/PendingHeader)"
await 30 PendingTabPage/pendingUpload visible=1 >/dev/null || fail "O lists no unfinished upload: $(probe PendingTabPage)"
await 30 PendingTabPage/+RemovePendingButton visible=1 enabled=1 >/dev/null ||
  fail "the unfinished upload cannot be removed"
hub_snap 08-unfinished
click PendingTabPage/+RemovePendingButton
await 30 messageBoxButton_Yes visible=1 >/dev/null || fail "the removal is not confirmed first"
click messageBoxButton_Yes
await 60 PendingTabPage/PendingEmptyState visible=1 >/dev/null ||
  fail "the unfinished upload is still listed: $(probe PendingTabPage)"
hub_snap 08-removed
[ -z "$(find "$work/O/home" "$fixture" -name '.bx_part_*' -print -quit)" ] || fail "a .bx_part_ folder was left behind"

step "10. screenshots and logs"
for shot in "${hub_shots[@]}"; do check_shot "$shot"; done
server_code="$(sqlite3 "$(find "$work/O/home" -name brevantix.db -print -quit)" "SELECT ServerCode FROM HubProjects;")"
[ -n "$server_code" ] || fail "the project has no server code"
for name in O M; do
  for file in "$work/$name/home/Brevantix/logs/app.log" "$work/$name/out.log"; do
    for leak in "$hub_owner_password" "$hub_member_password" "$hub_owner_token" "$hub_member_token" "$server_code"; do
      ! grep -q -F -- "$leak" "$file" || fail "$file holds a password, a token or the server code"
    done
  done
done
echo "passed in $((SECONDS - started)) s"
