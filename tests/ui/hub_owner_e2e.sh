#!/usr/bin/env bash
# The hub page, owner side, under Xvfb (run through tests/ui/xvfb-run), against the stand-in on loopback, with the
# Secret Service of a private D-Bus session:
#   hub_owner_e2e.sh BREVANTIX STANDIN PROBE_QUERY ACCEPT_AGREEMENT
# The real application signs in as the owner with real typing and clicks, switches to the Hub mode, creates a project
# from the first-run screen, reads a tooltip, switches sharing off and on, works through its tabs, adds a member with
# Enter, copies the invite code (the X clipboard then holds exactly the code shown, its toast lies over a page that
# does not move), narrows the window until the sidebar folds away, deletes the project
# from its card after confirming and hides the sidebar with its button. Each step is kept as a screenshot; no log
# holds the project's server code or its invite code.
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
source "$(dirname "$0")/e2e-common.sh"
command -v xdotool >/dev/null || { echo "FAILED: xdotool is not installed (scripts/setup installs it)" >&2; exit 1; }
command -v xclip >/dev/null || { echo "FAILED: xclip is not installed (scripts/setup installs it)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "FAILED: sqlite3 is not installed" >&2; exit 1; }
printf 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
  { echo "FAILED: gnome-keyring-daemon did not start" >&2; exit 1; }

owner="owner@hub.test"
password="Sesame7Qxk"
e2e_start "$standin" --account "$owner:$password" --token "owner-token:1:$owner:1:Owner Studio"
export BREVANTIX_UI_PROBE_SOCKET="$work/probe.sock"
current="hub owner"

type_into() {
  click "$1"
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 30 "$2"
}
shot() {
  painted
  screenshot "$1"
}
# The colour of the pixel at (X, Y) of the window in screenshot NAME, as RRGGBB: pixel_of NAME X Y.
pixel_of() { convert "$BREVANTIX_SCREENSHOT_DIR/$1.png" -format "%[hex:p{$2,$3}]" info: | cut -c1-6; }
# The pixel of the "Sharing" switch's track left of its knob, in screenshot NAME.
track_of() {
  local toggle
  toggle="$(probe ProjectSharingToggle)"
  pixel_of "$1" $(($(field x "$toggle") + 8)) $(($(field y "$toggle") + $(field height "$toggle") / 2))
}

"$accept_agreement" >"$work/accept.out" 2>&1 || { cat "$work/accept.out" >&2; fail "could not prepare the database"; }
e2e_launch "$app"
xdotool windowactivate --sync "$window_id" 2>/dev/null || xdotool windowfocus --sync "$window_id"
await 60 lobbyPage visible=1 >/dev/null || fail "the lobby is not shown"

# Sign in as the owner with real typing.
click accountButton
await 30 signInForm visible=1 >/dev/null || fail "the sign-in form is not shown"
type_into emailField "$owner"
type_into passwordField "$password"
xdotool key Return
footer_shows_owner() { [ "$(text_of accountEmail)" = "$owner" ]; }
eventually footer_shows_owner || fail "the footer shows: $(probe accountEmail)"
wait_for_log "[HubRuntime] This instance is now the Hub primary." || fail "the application did not become the Hub primary"
shot 1-signed-in

# The Hub mode: the first-run screen, nothing else in the main panel.
click hubTransfersSegment
await 30 HubSetupView visible=1 >/dev/null || fail "the first-run screen is not shown"
shown SelectedProjectPage && fail "a project page shows beside the first-run screen"
shot 2-first-run

# A name and Enter: the project opens on its Files tab.
type_into SetupProjectNameInput "Atlas"
xdotool key Return
await 60 SelectedProjectPage visible=1 >/dev/null || fail "the new project is not shown"
await 10 FilesTabPage visible=1 >/dev/null || fail "the new project does not open on its Files tab"
title_is_atlas() { [ "$(text_of ProjectTitle)" = "Atlas" ]; }
eventually title_is_atlas || fail "the project page shows: $(probe ProjectTitle)"
shot 3-project-files

# A tooltip on the hub page: the pointer rests on the card's copy button and the tip reads, light on the raised
# surface.
read -r x y <<<"$(centre_of CopyProjectCodeButton)"
xdotool mousemove "$x" "$y"
await 10 +toolTipText visible=1 >/dev/null || fail "no tooltip over the card's copy button"
tip_reads() { [ "$(text_of +toolTipText)" = "Copy invite code" ]; }
eventually tip_reads || fail "the tooltip reads: $(probe +toolTipText)"
shot 3-tooltip
tip="$(probe +toolTipText)"
tip_back="$(pixel_of 3-tooltip $(($(field x "$tip") - 4)) $(($(field y "$tip") + $(field height "$tip") / 2)))"
[ "$tip_back" = "27272D" ] || fail "the tooltip's background is #$tip_back, not the raised surface"
xdotool mousemove 5 5
tip_gone() { ! shown +toolTipText; }
eventually tip_gone || fail "the tooltip stays after the pointer left"

# The "Sharing" switch: on, its track is the accent colour; switched off, the page offers "Start sharing", which
# turns it on again.
await 10 ProjectSharingToggle visible=1 >/dev/null || fail "the Sharing switch is not shown"
shot 3-sharing-on
[ "$(track_of 3-sharing-on)" = "3B82F6" ] || fail "the switch that is on shows #$(track_of 3-sharing-on)"
click ProjectSharingToggle
await 30 StartSharingButton visible=1 >/dev/null || fail "switched off, the page does not offer Start sharing"
xdotool mousemove 5 5
shot 3-sharing-off
click StartSharingButton
await 30 ProjectSharingToggle visible=1 >/dev/null || fail "Start sharing did not bring the switch back"
xdotool mousemove 5 5
shot 3-sharing-on-again
[ "$(track_of 3-sharing-on-again)" = "3B82F6" ] || fail "the switch back on shows #$(track_of 3-sharing-on-again)"
dismiss_toasts

# Every tab by click.
step=4
for tab in MembersTab PendingTab SettingsTab ActivityTab ConnectionsTab FilesTab; do
  click "$tab"
  await 10 "${tab}Page" visible=1 >/dev/null || fail "the page of $tab is not shown"
  shot "$step-${tab%Tab}"
  step=$((step + 1))
done

# A member added with Enter.
click MembersTab
await 10 MembersTabPage visible=1 >/dev/null || fail "the Members tab is not shown"
type_into MemberEmailBox "dana@example.com"
xdotool key Return
one_member() { [ "$(text_of MembersCountText)" = "1 member" ]; }
eventually one_member || fail "the members count reads: $(probe MembersCountText)"
shot "$step-member-added"
step=$((step + 1))

# "Copy invite code": the X clipboard holds exactly the code shown.
await 30 InviteCodeText visible=1 >/dev/null || fail "the invite code is not shown"
shown_code="$(text_of InviteCodeText)"
[ -n "$shown_code" ] || fail "the invite code is empty"
dismiss_toasts
page_before="$(probe SelectedProjectPage)"
click CopyInviteCodeButton
clipboard_holds_code() { [ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" = "$shown_code" ]; }
eventually clipboard_holds_code || fail "the clipboard holds '$(timeout 5 xclip -o -selection clipboard 2>/dev/null)'"
# Its toast lies over the page, bottom right, and the page under it keeps its place and size.
await 30 toastHost visible=1 >/dev/null || fail "copying shows no toast"
page_during="$(probe SelectedProjectPage)"
[ "$(field x "$page_during") $(field width "$page_during")" = "$(field x "$page_before") $(field width "$page_before")" ] ||
  fail "the page moved under the toast: $page_before / $page_during"
shot "$step-invite-copied"
toast="$(probe toastHost)"
[ "$(field x "$toast")" -ge "$(field x "$page_during")" ] &&
  [ "$(field x "$toast")" -lt $(($(field x "$page_during") + $(field width "$page_during"))) ] ||
  fail "the toast does not lie over the page: $toast / $page_during"
step=$((step + 1))

# Narrowed, the sidebar folds away; wide again, it comes back. (The toasts go first, so the page shows alone.)
dismiss_toasts
await 30 ProjectsSidebar visible=1 >/dev/null || fail "the sidebar is not shown in a wide window"
xdotool windowsize --sync "$window_id" 960 832
await 30 ProjectsSidebar visible=0 >/dev/null || fail "the sidebar did not fold away in a narrow window"
shot "$step-narrow"
step=$((step + 1))
xdotool windowsize --sync "$window_id" 1330 832
dismiss_toasts
await 30 ProjectsSidebar visible=1 >/dev/null || fail "the sidebar did not come back in a wide window"

# The project deleted from its card after confirming: the first-run screen again.
server_code="$(sqlite3 "$(find "$HOME" -name 'brevantix.db' | head -n 1)" "SELECT ServerCode FROM HubProjects;")"
[ -n "$server_code" ] || fail "the project has no server code in the database"
click DeleteProjectButton
await 30 messageBoxButton_Yes visible=1 >/dev/null || fail "the delete is not confirmed first"
await 5 messageBox painted=1 >/dev/null || true
import -display "$DISPLAY" -window root "$BREVANTIX_SCREENSHOT_DIR/$step-delete-confirm.png" || fail "the screen grab failed"
step=$((step + 1))
click messageBoxButton_Yes
dismiss_toasts
await 60 HubSetupView visible=1 >/dev/null || { screenshot failed-delete; fail "the first-run screen did not come back after the delete"; }
shot "$step-deleted"
step=$((step + 1))

# The hide button folds the sidebar away.
await 30 ProjectsSidebar visible=1 >/dev/null || fail "the sidebar is not shown before its hide button"
click CloseProjectsSidebarButton
await 30 ProjectsSidebar visible=0 >/dev/null || fail "the hide button did not fold the sidebar away"
shot "$step-sidebar-hidden"

# Neither the server code nor the invite code reached a log.
plain="${shown_code//-/}"
for file in "$log" "$work/first.out"; do
  ! grep -q -i -F -e "$server_code" -e "$shown_code" -e "$plain" "$file" || fail "$file names a project code"
done
echo "PASSED: the owner created, worked through, shared and deleted a hub project"
