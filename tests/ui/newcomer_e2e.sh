#!/usr/bin/env bash
# A newcomer's first run, under Xvfb (through tests/ui/xvfb-run, 2720x900 screen), with nothing prepared by the test:
# no session bus, no keyring, a fresh home. scripts/run starts the first instance with its own stand-in (on programs
# already built: BREVANTIX_RUN_BUILD) and prints the demo accounts once the window is up; the test signs in with the
# printed account, which only works when scripts/run gave the application a keyring. scripts/run --second starts the
# second instance against that stand-in, with its own home, as the README says; it signs in with the second account.
# Then the bad inputs a user meets are driven through the windows and read on screen: a wrong room code; a folder
# staged through the real Browse Folders picker that holds a file the user may not read (the second instance runs
# without the rights that let root read any file); a receiver's cancel, after which no staging folder is left; a full
# drive (a small tmpfs as the save folder, filled while the transfer runs; skipped with its reason where the machine
# gives no mount rights). Before every click a toast lying over the element is closed, and the element must not
# have moved. Screenshots of every step are kept and checked.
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
small_drive=""
finish() {
  local pid
  for pid in "${runs[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${runs[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -z "$small_drive" ] || umount "$small_drive" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
step() { echo "== $* ($((SECONDS - started)) s)"; }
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
# A screenshot of another window of the current instance (a picker, a dialog), found by its title.
window_shots=()
shot_window() {
  local id
  painted
  id="$(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -n 1)"
  [ -n "$id" ] || fail "no window titled $2 for $1"
  import -display "$DISPLAY" -window "$id" "$BREVANTIX_SCREENSHOT_DIR/$1.png" || fail "the screen grab of $1 failed"
  window_shots+=("$1")
}
# Toasts lie over the page: one over the element is closed first, as the user would, and the element must then be
# free, in the place it had under the toast (the page does not move when toasts come or go).
uncovered() {
  local element toasts after
  element="$(await 30 "$1" visible=1)" || fail "$1 is not shown: $element"
  toasts="$(probe toastHost)"
  grep -q "^found=1 visible=1 " <<<"$toasts" || return 0
  [ $(($(field sx "$element") + $(field width "$element"))) -le "$(field sx "$toasts")" ] ||
    [ "$(field sx "$element")" -ge $(($(field sx "$toasts") + $(field width "$toasts"))) ] ||
    [ $(($(field sy "$element") + $(field height "$element"))) -le "$(field sy "$toasts")" ] ||
    [ "$(field sy "$element")" -ge $(($(field sy "$toasts") + $(field height "$toasts"))) ] ||
    {
      dismiss_toasts
      after="$(await 30 "$1" visible=1)" || fail "$1 went with the toasts: $after"
      [ "$(field sx "$after") $(field sy "$after")" = "$(field sx "$element") $(field sy "$element")" ] ||
        fail "$1 moved when the toasts closed: $element / $after"
    }
}
press() {
  uncovered "$1"
  click "$1"
}
gone() { ! shown "$1"; }

# Starts scripts/run (with ARGS) as NAME in a session of its own, as a newcomer's shell would: no bus address, the
# test's fakes of the desktop helpers off the path, its home below $work (the second instance makes its own).
start_run() {
  local name="$1"
  shift
  mkdir -p "$work/$name" "$work/N1/runtime" "$work/N1/home"
  chmod 700 "$work/N1/runtime"
  local rights=()
  [ "$name" != N2 ] || rights=("${unprivileged[@]}")
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/N1/home" XDG_RUNTIME_DIR="$work/N1/runtime" \
    BREVANTIX_RUN_BUILD="$build" BREVANTIX_UI_PROBE_SOCKET="$work/$name/probe.sock" \
    setsid ${rights[@]+"${rights[@]}"} "$run" "$@" >"$work/$name/run.out" 2>&1 </dev/null &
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

# Root reads a file of mode 000; without these two capabilities it is refused as any user is. The second instance,
# the sender, runs so where the test runs as root.
unprivileged=()
unreadable_reason=""
if [ "$(id -u)" -eq 0 ]; then
  if command -v setpriv >/dev/null && setpriv --bounding-set=-dac_override,-dac_read_search true 2>/dev/null; then
    unprivileged=(setpriv --bounding-set=-dac_override,-dac_read_search)
  else
    unreadable_reason="the test runs as root and cannot drop the rights to read any file (setpriv)"
  fi
fi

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

# ---- 4. The second instance sends slowly (its upload limit), so that each run below can be stopped part-way.
step "4. upload limit"
use N2
dismiss_toasts
press settingsButton
await 30 settingsPage visible=1 >/dev/null || fail "N2's settings page did not open"
press uploadLimitCheckBox
await 30 uploadLimitCheckBox checked=1 >/dev/null || fail "the upload limit did not switch on"
type_into uploadLimitField 4
await 30 uploadLimitField text=4 >/dev/null || fail "the upload limit field does not read 4: $(probe uploadLimitField)"
press saveSettingsButton
await 30 lobbyPage visible=1 >/dev/null || fail "N2 did not return to the lobby after saving"

# ---- 5. A folder staged through the Browse Folders picker, holding a file the user may not read.
step "5. Browse Folders picker, unreadable file"
fixture="$second_home/Send me"
mkdir -p "$fixture/nested/Grüße"
head -c 40M /dev/urandom >"$fixture/big40.bin"
printf 'nested\n' >"$fixture/nested/Grüße/ファイル.txt"
printf 'private\n' >"$fixture/private.txt"
[ -n "$unreadable_reason" ] || chmod 000 "$fixture/private.txt"
use N2
press browseFoldersButton
# No desktop portal answers here, so the toolkit's own file dialog opens for several folders; the folder's path is
# typed into its name field, as a user would, and chosen with Return.
picker_window() { xdotool search --onlyvisible --name '^Select folders to send$' 2>/dev/null | head -n 1; }
picker_shown() { [ -n "$(picker_window)" ]; }
eventually picker_shown || fail "Browse Folders opened no picker"
picker="$(picker_window)"
xdotool windowfocus --sync "$picker" 2>/dev/null || true
xdotool type --delay 30 "$fixture"
shot_window newcomer-05-picker "Select folders to send"
xdotool key Return
eventually eval '! picker_shown' || fail "the picker stayed open"
await 30 UploadPickerView 'tree~=Send me' >/dev/null || fail "the picked folder is not staged: $(probe UploadPickerView)"
await 30 CreateQuickTransferButton visible=1 enabled=1 >/dev/null || fail "the picked folder staged nothing"
shot newcomer-06-staged
dismiss_toasts
if [ -n "$unreadable_reason" ]; then
  echo "SKIPPED the unreadable file: $unreadable_reason"
else
  press CreateQuickTransferButton
  answer="$(await 90 toastHost 'tree~=Source file cannot be read')" ||
    fail "the unreadable file is not told: $answer $(probe toastHost/toastMessage)"
  message="$(text_of toastHost/toastMessage)"
  echo "unreadable file: $message"
  grep -q -F "private.txt" <<<"$message" || fail "the text does not name the file: $message"
  grep -q -F "permission" <<<"$message" || fail "the text does not name the cause: $message"
  ! grep -q -i "locked" <<<"$message" || fail "an unreadable file is told as locked: $message"
  shot newcomer-07-unreadable
  # As the text says: the permissions are changed, and the retry opens the room.
  chmod 644 "$fixture/private.txt"
  dismiss_toasts
fi
press CreateQuickTransferButton
await 90 waitingPage visible=1 >/dev/null || fail "N2 opened no room after the retry: $(probe toastHost/toastMessage)"
answer="$(await 30 roomCode visible=1 'text!=')" || fail "N2's waiting card shows no code"
code="$(sed -n 's/^.* text=//p' <<<"$answer")"

# ---- 6. The receiver cancels part-way: a text true for its side, and no staging folder left.
step "6. receiver cancel"
save_folder="$work/N1/home/Desktop"
mkdir -p "$save_folder"
use N1
dismiss_toasts
type_into roomCodeBox "$code"
xdotool key Return
await 90 fileOfferDialog visible=1 >/dev/null || fail "N1 shows no offer dialog"
answer="$(await 60 acceptOffer visible=1 enabled=1)" || fail "the offer cannot be accepted: $answer; $(probe offerError offerWarning)"
shot_window newcomer-08-offer "Incoming Transfer"
click acceptOffer
answer="$(await 120 TransferProgressBar visible=1 'value>=10')" || fail "N1's progress did not pass 10 %: $answer"
[ -n "$(find "$save_folder" -maxdepth 1 -name '.bx_part_*' -print -quit)" ] || fail "no staging folder while receiving"
shot newcomer-09-receiving
# The button is waited for where it stays; a press that the window has not taken yet is pressed again while the
# transfer still runs.
cancelled() { await 5 toastHost 'tree~=You cancelled the transfer' >/dev/null; }
pressed=0
until cancelled; do
  [ "$pressed" -lt 3 ] || fail "the receiver's cancel was not taken: $(probe CancelTransferButton) $(probe toastHost)"
  shown CancelTransferButton || fail "the transfer ended before the receiver cancelled: $(probe toastHost)"
  press CancelTransferButton
  pressed=$((pressed + 1))
done
echo "receiver cancel: $(text_of toastHost/toastMessage)"
! grep -q "Pending transfers" <<<"$(text_of toastHost/toastMessage)" || fail "the receiver is sent to a pending entry it lacks"
eventually test -z "$(find "$save_folder" -maxdepth 1 -name '.bx_part_*' -print -quit)" ||
  fail "a staging folder was left after the receiver's cancel: $(ls -A "$save_folder")"
shot newcomer-10-receiver-cancelled

# ---- 7. A full drive while receiving: a small tmpfs as the save folder, filled as the transfer runs.
step "7. full drive"
small_path="$work/N1/home/Small drive"
mkdir -p "$small_path"
if ! mount -t tmpfs -o size=48m tmpfs "$small_path" 2>"$work/mount.err"; then
  echo "SKIPPED the full drive: no rights to mount a small tmpfs here ($(cat "$work/mount.err"))"
  rmdir "$small_path"
else
  small_drive="$small_path"
  use N2
  await 60 SendButton visible=1 enabled=1 >/dev/null || fail "N2 cannot send again: $(probe SendButton) $(probe toastHost)"
  press SendButton
  use N1
  dismiss_toasts
  await 90 fileOfferDialog visible=1 >/dev/null || fail "N1 shows no offer dialog for the second send"
  press browseFolder
  await 30 pathPickerWindow visible=1 >/dev/null || fail "the offer dialog's Browse opened no picker"
  # The picker opens in the offered save folder; the small drive is in the home folder.
  click pathPickerHome
  await 30 pathPickerPath "text=$work/N1/home" >/dev/null || fail "Home did not open the home folder: $(probe pathPickerPath)"
  click "pathPickerEntry_Small drive"
  await 30 pathPickerPath "text=$small_path" >/dev/null || fail "the picker did not open the small drive: $(probe pathPickerPath)"
  click pathPickerAccept
  await 30 saveFolder "tree~=Small drive" >/dev/null || fail "the small drive is not the save folder: $(probe saveFolder)"
  answer="$(await 60 acceptOffer visible=1 enabled=1)" || fail "the offer cannot be accepted: $answer; $(probe offerError offerWarning)"
  click acceptOffer
  answer="$(await 120 TransferProgressBar visible=1 'value>=5')" || fail "N1's second progress did not pass 5 %: $answer"
  # Everything left on the drive is taken; the next write fails.
  head -c 64M /dev/zero >"$small_path/filler" 2>/dev/null || true
  answer="$(await 120 mainWindow 'tree~=is full')" || fail "the full drive is not told: $answer $(value_of toastHost tree)"
  told="$(value_of toastHost tree) $(text_of TransferStatusMessage)"
  echo "full drive: $told"
  grep -q -F "The drive holding \"$small_path\" is full" <<<"$told" || fail "the text does not name the save folder: $told"
  ! grep -q -F ".bx_part_" <<<"$told" || fail "the text shows the staging path: $told"
  shot newcomer-11-full-drive
fi

# ---- 8. Both windows close; each scripts/run ends and the first takes its stand-in along.
step "8. close"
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
for shot_name in "${window_shots[@]}"; do
  [ "$(convert "$BREVANTIX_SCREENSHOT_DIR/$shot_name.png" -format '%k' info:)" -gt 1 ] || fail "$shot_name.png is a single colour"
done
echo "passed in $((SECONDS - started)) s"
