#!/usr/bin/env bash
# A hub between two instances of the application, the owner O and the member M, in real windows side by side on one
# Xvfb display (run through tests/ui/xvfb-run with a 2720x900 screen), through the stand-in on loopback, driven only by
# real X input (xdotool clicks, keys and drags) with every wait on the UI probe; it drives the member's side, the owner
# sets up what the member needs:
#   hub_capstone_e2e.sh BREVANTIX STANDIN PROBE_QUERY DRAG_SOURCE CLOSE_WINDOW
# 1. both accept the agreement, sign in as the demo owner and the demo member, switch to the Hub mode;
# 2. O creates "Studio Delivery", links the fixture folder by a drop, allows uploads into its `incoming` and copies
#    the invite code; 3. M joins with it before being a member: the joining phases, then access denied with Retry,
#    one window flash; 4. O adds M, M retries and browses the project, O's Connections tab lists M; 5. M pages
#    through the 600-file folder, downloads three files with a pause and a resume, byte-identical; 6. a whole-project
#    download whose storage goes away is saved for later, M quits and restarts while O is held, and the download
#    resumes intact once the storage is back; 7. M uploads two files and a folder by a
#    drop onto `incoming`, byte-identical in O's folder; O's Activity tab lists the downloads and the upload;
#    8. O removes M: access denied again;
#    9. screenshots of both windows at every step; no log holds a password, a token, a server code or a full lease.
set -euo pipefail
# Step 6 mounts and unmounts M's download folder. Without the right to mount, the run goes on as root of a user and
# mount namespace of its own (the display and the loopback network stay shared).
if [ -z "${BREVANTIX_E2E_OWN_MOUNTS:-}" ]; then
  mount_probe="$(mktemp -d /tmp/brevantix-mount-probe-XXXXXX)"
  if ! mount --bind "$mount_probe" "$mount_probe" 2>/dev/null || ! umount "$mount_probe"; then
    rmdir "$mount_probe"
    export BREVANTIX_E2E_OWN_MOUNTS=1
    exec unshare --user --map-root-user --mount -- "$0" "$@"
  fi
  rmdir "$mount_probe"
fi
app="$1"
standin="$2"
probe_query="$3"
drag_source="$4"
close_window="$5"
source "$(dirname "$0")/e2e-common.sh"
source "$(dirname "$0")/hub-e2e-common.sh"
command -v sqlite3 >/dev/null || { echo "FAILED: sqlite3 is not installed" >&2; exit 1; }
started=$SECONDS
project="Studio Delivery"

hub_e2e_start "$standin"
drag_pid=""
store_mounted=0
owner_held=0
# A held owner goes on and M's download folder is unmounted before the instances end and their folders go.
trap '[ "$owner_held" = 0 ] || kill -CONT "${e2e_pids[O]}" 2>/dev/null || true
[ "$store_mounted" = 0 ] || umount -l "$downloads" 2>/dev/null || true
[ -z "$drag_pid" ] || kill "$drag_pid" 2>/dev/null || true; e2e_cleanup' EXIT

step() { echo "== $* ($((SECONDS - started)) s)"; }

# SHA-256 of every file under a folder, by relative path.
tree_sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

# Drags PATHS from the drag-source window onto the element TARGET of the current window with the real pointer and
# drops once the drop area AREA has seen the drag there (once the element $drop_frame shows, where it is set: a drop
# area that keeps the whole drag has seen it before it reaches the target).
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
  drag_started() {
    nudge=$((1 - nudge))
    xdotool mousemove --sync $((90 + nudge * 4)) 70
    grep -q dragging "$work/drag.out"
  }
  eventually drag_started || fail "the drag did not start: $(cat "$work/drag.out")"
  for i in 1 2 3 4 5 6 7 8; do
    xdotool mousemove --sync $((90 + (x - 90) * i / 8)) $((70 + (y - 70) * i / 8))
  done
  drag_over_area() {
    nudge=$((1 - nudge))
    xdotool mousemove --sync $((x + nudge)) "$y"
    if [ -n "${drop_frame:-}" ]; then shown "$drop_frame"; else [ "$(field drag "$(probe "$area")")" = 1 ]; fi
  }
  eventually drag_over_area || fail "the drag did not reach $area: $(probe "$area")"
  xdotool mouseup 1
  wait_for_line "$work/drag.out" dropped || fail "the drag did not end: $(cat "$work/drag.out")"
  grep -q "dropped action=1" "$work/drag.out" || fail "the drop was refused: $(cat "$work/drag.out")"
  wait "$drag_pid" || true
  drag_pid=""
}

# Turns the mouse wheel over the list LIST until the element NAME lies wholly inside it and stays put there; a row
# not made yet is looked for further down, then, once the end is reached, further up.
scroll_list_to() {
  local list="$1" name="$2" box top bottom element y direction=5 wheel notches position turn
  for turn in $(seq 1 400); do
    box="$(await 30 "$list" visible=1)" || fail "$current: $list is not shown: $box"
    top="$(field sy "$box")"
    bottom=$((top + $(field height "$box")))
    element="$(probe "$name")"
    wheel="$direction" notches=40
    if grep -q "^found=1 visible=1 " <<<"$element"; then
      y="$(field sy "$element")"
      if [ "$y" -ge "$top" ] && [ $((y + $(field height "$element"))) -le "$bottom" ]; then
        await 2 "$name" "sy=$y" painted=1 >/dev/null && return 0
        continue
      fi
      # A notch turns the list by the wheel step: three rows of 34 pixels.
      if [ "$y" -ge "$top" ]; then
        wheel=5 notches=$(((y + $(field height "$element") - bottom + 101) / 102))
      else
        wheel=4 notches=$(((top - y + 101) / 102))
      fi
      [ "$notches" -le 40 ] || notches=40
    fi
    position="$(value_of "$list" contentY)"
    xdotool mousemove $(($(field sx "$box") + $(field width "$box") / 2)) $(((top + bottom) / 2)) click --repeat "$notches" --delay 5 "$wheel"
    if ! await 5 "$list" "contentY!=$position" >/dev/null; then
      [ "$wheel" != "$direction" ] || direction=$((9 - direction))
    fi
  done
  fail "$current: $name could not be scrolled into $list"
}

# ---- The fixture, the folder O links: 600 small files in a folder, a 100 MiB file, a nested empty folder, a
# non-ASCII name and the upload folder `incoming`.
fixture="$work/Delivery"
mkdir -p "$fixture/Frames" "$fixture/Archive/empty inside" "$fixture/incoming"
for i in $(seq -w 1 600); do printf 'frame %s\n' "$i" >"$fixture/Frames/frame-$i.txt"; done
head -c 100M /dev/urandom >"$fixture/master.bin"
unicode_name="Übersicht – ファイル №1.txt"
printf 'non-ASCII name\n' >"$fixture/$unicode_name"

# ---- 1. Start, agreement, sign-in, Hub mode.
step "1. start, agreement, sign-in, Hub mode"
hub_launch O "$app"
hub_launch M "$app"
hub_accept_agreement O
hub_accept_agreement M
hub_snap 01-lobby
hub_sign_in O "$hub_owner_email" "$hub_owner_password"
hub_sign_in M "$hub_member_email" "$hub_member_password"
use O
wait_for_log "[HubRuntime] This instance is now the Hub primary." || fail "O did not become the Hub primary"
hub_mode O
hub_mode M
hub_snap 01-hub-mode

# ---- 2. O: the project, the linked fixture, uploads into `incoming`, the invite code.
step "2. project, linked folder, upload folder, invite code"
hub_create_project O "$project"
use O
drop_onto TreeDropArea TreeDropArea "$fixture"
await 60 FileTree 'tree~=Delivery' >/dev/null || fail "the fixture was not linked: $(probe FileTree)"
# The drop leaves what it linked selected; a click on a selected row clears the selection, a second one (on the path
# line, away from the first: not a double click) selects only that row.
incoming_row='TreeRow:Delivery\/incoming'
click TreeRow:Delivery/Expander
await 30 "$incoming_row" visible=1 >/dev/null || fail "the linked folder does not open: $(probe FileTree)"
click "$incoming_row/NameText"
await 10 'TreeRow:Delivery\/master.bin/SelectionLayer' visible=0 >/dev/null || fail "the click kept the other rows selected"
shown "$incoming_row/SelectionLayer" || click "$incoming_row/VirtualPathText"
await 10 "$incoming_row/SelectionLayer" visible=1 >/dev/null || fail "incoming is not selected"
shown PermissionsPanel || click PermissionsTab
await 10 SimpleUploadButton visible=1 enabled=1 >/dev/null || fail "uploads cannot be allowed: $(probe SimpleUploadButton)"
click SimpleUploadButton
await 10 SimpleUploadText "text=Disable Uploads" >/dev/null || fail "uploads were not allowed: $(probe SimpleUploadText)"
click SaveButton
await 60 UnsavedDot visible=0 >/dev/null || fail "the project was not saved: $(probe UnsavedDot)"
hub_snap 02-project
hub_copy_invite_code O
hub_snap 02-invite-copied

# ---- 3. M joins before it is a member: the joining phases, then access denied with Retry and one window flash.
step "3. join before being a member"
# The joining panel shows while the owner answers, on loopback often for less than a frame: the wait on it starts
# before the press, and the refusal is what must come.
use M
hub_type_into JoinHubCodeInput "$hub_invite_code"
await 60 JoiningPanel visible=1 >"$work/joining.out" &
joining_wait=$!
click JoinHubButton
await 30 JoinedHubPage visible=1 >/dev/null || fail "M shows no joined hub page"
answer="$(await 60 AccessDeniedPanel visible=1)" || fail "M is not refused: $answer; $(probe JoinedStatusText)"
if grep -q '^ok ' "$work/joining.out"; then
  echo "M showed the joining panel"
else
  kill "$joining_wait" 2>/dev/null || true
  echo "M's joining panel lasted less than a frame"
fi
wait "$joining_wait" 2>/dev/null || true
await 10 JoinedRetryButton visible=1 enabled=1 >/dev/null || fail "M's refusal offers no Retry: $(probe JoinedRetryButton)"
shown JoiningPanel && fail "M shows the joining panel beside the refusal"
hub_snap 03-access-denied
flashes="$(grep -c -F 'wmctrl -r :ACTIVE: -b add,demands_attention' "$work/M/desktop-calls.log" || true)"
[ "$flashes" = 1 ] || fail "M's window flashed $flashes times, not once"

# ---- 4. O adds M; M retries and browses; O's Connections tab lists M with its route.
step "4. membership, retry, browsing"
hub_add_member O "$hub_member_email"
hub_snap 04-member-added
use M
click JoinedRetryButton
wait_for_log "[HubVisitor] Browsing joined Hub" || fail "M does not browse"
await 60 JoinedConnectionDetailsButton visible=1 'tree~=Direct connection' >/dev/null ||
  fail "M's route reads: $(probe JoinedConnectionDetailsButton)"
await 30 RootTitleText "text=$project" >/dev/null || fail "M's root strip shows: $(probe RootTitleText)"
await 30 RemoteRow:Delivery visible=1 >/dev/null || fail "M does not list the linked folder: $(probe RemoteFileTree)"
shown AccessDeniedPanel && fail "M still shows the refusal"
use O
click ConnectionsTab
await 30 ConnectionsTabPage visible=1 >/dev/null || fail "O's Connections tab is not shown"
await 60 ConnectionsTabPage/ConnectionClient "text~=$hub_member_email" >/dev/null || fail "O's Connections tab does not list M: $(probe ConnectionsList)"
await 30 ConnectionsTabPage/ConnectionCard 'tree~=Direct connection' >/dev/null || fail "O's connection card shows no route: $(probe ConnectionCard)"
hub_snap 04-browsing

# ---- 5. M pages through the 600-file folder, sorts, picks three files and a folder through the dialog, downloads
# with a pause and a resume.
step "5. listing, selection, download"
use M
click 'RemoteRow:Delivery/Expander'
await 30 'RemoteRow:Delivery\/Frames' visible=1 >/dev/null || fail "M's linked folder does not open: $(probe RemoteFileTree)"
click 'RemoteRow:Delivery\/Frames/Expander'
await 60 'RemoteRow:Delivery\/Frames\/frame-001.txt' visible=1 >/dev/null || fail "the 600-file folder does not open"
# The linked folder, its five entries, the first 250 files and the load-more row (named by its empty path).
rows_are() { [ "$(value_of RemoteFileTree count)" = "$1" ]; }
eventually rows_are 257 || fail "M lists $(value_of RemoteFileTree count) rows, not the first page of 250 and Load more"
# The load-more row is the one row whose button shows; it shows nothing else.
scroll_list_to RemoteFileTree +RowLoadMoreButton
hub_snap 05-first-page
click +RowLoadMoreButton
eventually rows_are 507 || fail "Load more left $(value_of RemoteFileTree count) rows, not 507"
scroll_list_to RemoteFileTree 'RemoteRow:Delivery\/Frames\/frame-500.txt'
scroll_list_to RemoteFileTree +RowLoadMoreButton
click +RowLoadMoreButton
eventually rows_are 606 || fail "Load more left $(value_of RemoteFileTree count) rows, not all 600 files"
scroll_list_to RemoteFileTree 'RemoteRow:Delivery\/Frames\/frame-600.txt'
hub_snap 05-all-600
# The Size caption, where the listing offers sorting: its indicator shows.
if enabled RemoteTreeHeader/SizeColumnHeader; then
  click RemoteTreeHeader/SizeColumnHeader
  await 10 RemoteTreeHeader/SizeSortIndicator visible=1 >/dev/null ||
    fail "sorting by size shows no indicator: $(probe RemoteTreeHeader/SizeColumnHeader)"
fi
hub_snap 05-sorted

# Three files by Ctrl-click: the 100 MiB file and two of the frames.
ctrl_click() {
  local element
  scroll_list_to RemoteFileTree "$1"
  element="$(await 10 "$1/NameText" visible=1)" || fail "$1 shows no name: $element"
  xdotool mousemove --sync $(($(field sx "$element") + $(field width "$element") / 2)) \
    $(($(field sy "$element") + $(field height "$element") / 2)) keydown ctrl click 1 keyup ctrl
  await 10 "$1/SelectionLayer" visible=1 >/dev/null || fail "the Ctrl-click did not select $1"
}
picked=(Delivery/master.bin Delivery/Frames/frame-007.txt Delivery/Frames/frame-599.txt)
for path in "${picked[@]}"; do ctrl_click "RemoteRow:${path//\//\\/}"; done
# The first two stay selected beside the last (the rows out of view are not made: the download shows all three).
await 10 "RemoteRow:Delivery\/master.bin/SelectionLayer" visible=1 >/dev/null || fail "master.bin is no longer selected"
hub_snap 05-three-selected

# The download folder through Browse…: the folder picker, Home, the folder, Select Folder.
downloads="$work/M/home/Hub downloads"
mkdir -p "$downloads"
click BrowseDownloadFolderButton
await 30 pathPickerWindow visible=1 >/dev/null || fail "Browse… opened no folder picker"
click pathPickerHome
await 30 pathPickerPath "text=$work/M/home" >/dev/null || fail "Home did not open the home folder: $(probe pathPickerPath)"
click "pathPickerEntry_Hub downloads"
await 30 pathPickerPath "text=$downloads" >/dev/null || fail "the picker did not open the folder: $(probe pathPickerPath)"
e2e_window_of "${e2e_pids[M]}" '^Select download folder$' &&
  import -display "$DISPLAY" -window "$e2e_found_window" "$BREVANTIX_SCREENSHOT_DIR/05-folder-picker.png" ||
  fail "no grab of the folder picker"
click pathPickerAccept
await 30 pathPickerWindow 'visible!=1' >/dev/null || fail "the folder picker stayed open"
await 30 DownloadFolderComboBox "tree~=$downloads" >/dev/null || fail "the download folder reads: $(probe DownloadFolderComboBox)"
hub_snap 05-download-folder

# Download: the strip's progress, the live row on O's Files tab, a pause and a resume, then Completed. On loopback
# the 100 MiB can arrive within a second: the waits on the live row and on the progress start before the press,
# and the pause is pressed while the download still runs.
use O
click FilesTab
await 10 FilesTabPage visible=1 >/dev/null || fail "O's Files tab is not shown"
await 120 +LiveTransferIndicator visible=1 >"$work/live.out" &
live_wait=$!
use M
await 120 +ActiveTransferProgress 'value>=0.1' >"$work/progress.out" &
progress_wait=$!
click DownloadSelectionButton
# The 100 MiB can arrive within a second: O is held (SIGSTOP) once the first bytes lie in M's staging folder, so the
# pause is pressed while the download runs. O goes on once M has asked for the pause.
download_landing() { [ -n "$(find "$downloads" -path '*/.bx_part_*' -type f -size +0 -print -quit 2>/dev/null)" ]; }
# Polls (two minutes at most) until the download has landed; fails with $1 and the folder's listing.
await_download_landing() {
  local deadline=$((SECONDS + 120))
  until download_landing; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$1: $(find "$downloads")"
    sleep 0.005
  done
}
await_download_landing "M's download folder holds no part of the download"
kill -STOP "${e2e_pids[O]}"
answer="$(await 60 +ActiveTransferStrip visible=1)" || fail "M shows no transfer strip: $answer"
await 1 +CompletedTransferBadge visible=1 >/dev/null && fail "M's download completed while O was held"
click +PauseTransferButton
kill -CONT "${e2e_pids[O]}"
await 60 +ResumeTransferButton visible=1 enabled=1 >/dev/null ||
  fail "M's download did not pause: $(probe +ActiveTransferStateText)"
hub_snap 05-paused
click +ResumeTransferButton
echo "M paused and resumed its download"
await 240 +CompletedTransferBadge visible=1 >/dev/null || fail "M's download did not complete: $(probe +ActiveTransferStateText)"
wait "$progress_wait" || fail "M's strip showed no progress: $(cat "$work/progress.out")"
use O
wait "$live_wait" && echo "O showed the live transfer" || echo "O's live row lasted less than a frame"
hub_snap 05-completed
echo "downloaded: $(cd "$downloads" && find . | head -20)"
for path in "${picked[@]}"; do
  got="$(find "$downloads" -name "$(basename "$path")" -print -quit)"
  [ -n "$got" ] || fail "$(basename "$path") did not arrive: $(find "$downloads")"
  [ "$(sha256sum <"$got")" = "$(sha256sum <"$fixture/${path#Delivery/}")" ] || fail "$path arrived changed"
done
[ -z "$(find "$work/M/home" -name '.bx_part_*' -print -quit)" ] || fail "a .bx_part_ folder was left behind"

remote_incoming='RemoteRow:Delivery\/incoming'

# ---- 6. A whole-project download whose storage goes away is saved for later; M quits and starts again while O is
# held, and once the storage is back the download resumes intact. M's download folder is a bind mount of a folder
# of its own: unmounting it while the download runs takes the storage away as unplugging a drive does (the path then
# lies on another file system, and every write through it fails), mounting it again brings the same storage back.
step "6. storage gone, save for later, restart, resume"
store="$work/M/download-store"
mkdir -p "$store"
mount --bind "$store" "$downloads" || fail "M's download folder could not be made a mount of its own"
store_mounted=1
use M
click +DismissCompletedTransferButton
await 30 +CompletedTransferBadge 'visible!=1' >/dev/null || fail "the completed download stays on M's strip"
click RemoteRootStrip
await 10 RootSelectionLayer visible=1 >/dev/null || fail "the root strip is not selected: $(probe RootSelectionLayer)"
click DownloadSelectionButton
await_download_landing "M's project download wrote nothing"
# O is held while the storage goes, so the download is still running when it does.
kill -STOP "${e2e_pids[O]}"
umount -l "$downloads"
store_mounted=0
kill -CONT "${e2e_pids[O]}"
answer="$(await 120 +SaveForLaterButton visible=1 enabled=1)" ||
  fail "M offers no Save for later once its storage went away: $answer $(probe +ActiveTransferStateText)"
await 10 +ActiveTransferStateText 'text~=Waiting for storage' >/dev/null ||
  fail "M's strip does not tell that the storage went away: $(probe +ActiveTransferStateText)"
await 1 +CompletedTransferBadge visible=1 >/dev/null && fail "M's project download completed without its storage"
hub_snap 06-storage-gone
# O stops answering: saving for later and quitting must not wait for it.
kill -STOP "${e2e_pids[O]}"
owner_held=1
click +SaveForLaterButton
await 60 PendingTransfersHeaderText 'text~=(1)' >/dev/null || fail "M's saved download is not pending: $(probe PendingTransfersHeaderText)"
click PendingTransfersTabHeader
await 30 PendingTransfersList visible=1 count=1 >/dev/null || fail "M's pending transfers: $(probe JoinedTransfersTab)"
hub_snap 06-saved-for-later
# M quits with its window: no prompt holds it, and it ends promptly although O does not answer.
use M
quit_started=$SECONDS
"$close_window" --id "$window_id" || fail "M's window could not be asked to close"
timeout 30 tail --pid="${e2e_pids[M]}" -f /dev/null || fail "M did not end within 30 s after its window closed"
status=0
wait "${e2e_pids[M]}" || status=$?
unset "e2e_pids[M]" "e2e_windows[M]"
[ "$status" -eq 0 ] || fail "M ended with $status"
echo "M ended $((SECONDS - quit_started)) s after its window was closed, O held"
grep -q -F 'Leave active transfer?' "$log" && fail "M asked whether to leave an active transfer"
saved_state="$(sqlite3 "$(find "$work/M/home" -name brevantix.db -print -quit)" "SELECT State FROM HubTransferSessions;")"
[ "$saved_state" = ReadyToResume ] || fail "M stored its saved download as '$saved_state'"
kill -CONT "${e2e_pids[O]}"
owner_held=0
mount --bind "$store" "$downloads" || fail "M's download folder could not be mounted again"
store_mounted=1
hub_launch M "$app"
first_page_shown() { shown hubView || shown lobbyPage; }
eventually first_page_shown || fail "M shows neither the lobby nor the hub page after its restart"
shown hubView || hub_mode M
click JoinedProjectCard:0/projectCard
await 60 JoinedHubPage visible=1 >/dev/null || fail "M does not show the hub again"
await 60 +RemoteRow:Delivery visible=1 >/dev/null || fail "M does not browse the hub again: $(probe JoinedStatusText)"
# Ready to resume: the saved download is listed with its Resume button (the state itself is not written out).
click PendingTransfersTabHeader
await 60 PendingTransfersList visible=1 count=1 >/dev/null || fail "M lists no saved download: $(probe PendingTransfersList)"
await 30 +PrimaryTransferAction visible=1 enabled=1 text=Resume >/dev/null ||
  fail "M's saved download offers no Resume: $(probe +PrimaryTransferAction)"
hub_snap 06-ready-to-resume
click '+PrimaryTransferAction'
await 300 +CompletedTransferBadge visible=1 >/dev/null || fail "the resumed download did not complete: $(probe +ActiveTransferStateText)"
echo "M's resumed download: $(text_of +ActiveTransferFinalStats)"
hub_snap 06-resumed
[ -d "$downloads/Delivery" ] || fail "the whole project did not arrive: $(ls "$downloads")"
[ "$(tree_sums "$downloads/Delivery")" = "$(tree_sums "$fixture")" ] || fail "the whole project arrived changed"
[ -d "$downloads/Delivery/Archive/empty inside" ] || fail "the nested empty folder did not arrive"
[ -z "$(find "$work/M" -name '.bx_part_*' -print -quit)" ] || fail "a .bx_part_ folder was left behind"
umount "$downloads"
store_mounted=0

# ---- 7. M drops two files and a folder onto `incoming`: the wizard lists them, Upload; they arrive byte-identical in
# O's linked folder; O's Activity tab lists the downloads and the upload.
step "7. upload by drag and drop, activity"
upload="$work/M/home/To send"
mkdir -p "$upload/Folder A/inner"
printf 'first\n' >"$upload/one.txt"
head -c 300K /dev/urandom >"$upload/two.bin"
printf 'inner\n' >"$upload/Folder A/inner/three.txt"
use M
shown "$remote_incoming" || click 'RemoteRow:Delivery/Expander'
await 30 "$remote_incoming" visible=1 >/dev/null || fail "M does not list incoming: $(probe RemoteFileTree)"
scroll_list_to RemoteFileTree "$remote_incoming"
drop_frame="$remote_incoming/DropTargetFrame" drop_onto "$remote_incoming" RemoteTreeDropArea \
  "$upload/one.txt" "$upload/two.bin" "$upload/Folder A"
await 30 UploadWizardPanel visible=1 >/dev/null || fail "the drop opened no upload wizard: $(probe UploadWizardPanel)"
await 10 UploadWizardPicker/ItemList count=3 >/dev/null || fail "the wizard lists: $(probe UploadWizardPicker)"
hub_snap 07-upload-wizard
click SubmitUploadButton
if await 5 messageBoxButton_Yes visible=1 >/dev/null; then click messageBoxButton_Yes; fi
uploaded() { [ "$(tree_sums "$fixture/incoming")" = "$(tree_sums "$upload")" ]; }
eventually uploaded || fail "the upload did not arrive intact: $(cd "$fixture/incoming" && find .)"
await 60 +CompletedTransferBadge visible=1 >/dev/null || fail "M's upload did not complete: $(probe +ActiveTransferStateText)"
hub_snap 07-uploaded
use O
click ActivityTab
await 30 ActivityTabPage visible=1 >/dev/null || fail "O's Activity tab is not shown"
await 60 ActivityTabPage 'tree~=Download' >/dev/null || fail "O's Activity tab does not list the download: $(probe ActivityTabPage)"
await 60 ActivityTabPage 'tree~=Upload' >/dev/null || fail "O's Activity tab does not list the upload: $(probe ActivityTabPage)"
hub_snap 07-activity

# ---- 8. O removes M: M's page shows access denied.
step "8. removal"
use O
click MembersTab
await 10 MembersTabPage visible=1 >/dev/null || fail "O's Members tab is not shown"
click "MemberRow:$hub_member_email/RemoveMemberButton"
if await 5 messageBoxButton_Yes visible=1 >/dev/null; then click messageBoxButton_Yes; fi
await 30 MembersCountText "text~=0 members" >/dev/null || await 30 MembersEmptyState visible=1 >/dev/null ||
  fail "M is still a member: $(probe MembersCountText)"
shown MembersSaveButton && enabled MembersSaveButton && click MembersSaveButton
use M
await 120 AccessDeniedPanel visible=1 >/dev/null || fail "M is not refused after its removal: $(probe JoinedStatusText)"
hub_snap 08-removed

# ---- 9. The screenshots, and no secret in any log.
step "9. screenshots and logs"
for shot in "${hub_shots[@]}"; do check_screenshot "$shot"; done
server_code="$(sqlite3 "$(find "$work/O/home" -name brevantix.db -print -quit)" "SELECT ServerCode FROM HubProjects;")"
[ -n "$server_code" ] || fail "O's project has no server code"
plain_code="${hub_invite_code//-/}"
# The authorization leases the transfers were given, where a database still keeps one.
leases="$(find "$work/O/home" "$work/M/home" -name brevantix.db | while read -r db; do
  sqlite3 "$db" "SELECT Payload FROM PendingTransfers;" 2>/dev/null
done | grep -o '"AuthorizationLease": *"[^"]*"' | sed 's/.*"\([^"]*\)"$/\1/' | sort -u)" || true
for name in O M; do
  for file in "$work/$name/home/Brevantix/logs/app.log" "$work/$name/out.log"; do
    for secret in "$hub_owner_password" "$hub_member_password" "$hub_owner_token" "$hub_member_token" "$server_code" \
      "$hub_invite_code" "$plain_code"; do
      ! grep -q -i -F -- "$secret" "$file" || fail "$file holds a password, a token or a project code"
    done
    while read -r lease; do
      [ -z "$lease" ] || ! grep -q -F -- "$lease" "$file" || fail "$file holds a full authorization lease"
    done <<<"$leases"
  done
done
echo "passed in $((SECONDS - started)) s"
