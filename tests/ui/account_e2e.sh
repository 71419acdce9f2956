#!/usr/bin/env bash
# Signing in and the settings under Xvfb (run through tests/ui/xvfb-run), against the stand-in on loopback, with
# the Secret Service of a private D-Bus session (dbus-run-session and an unlocked gnome-keyring-daemon):
#   account_e2e.sh BREVANTIX STANDIN PROBE_QUERY ACCEPT_AGREEMENT
# Real typing and clicks (xdotool): the e-mail and password, Enter, the two-factor code, Enter; the lobby's footer
# then shows the e-mail; the account page shows the workspace and its policies; "Sign Out" leaves it and it then
# shows the sign-in form. In the settings an invalid upload limit is refused with the page kept, a valid one is
# saved and shown again on the next visit. Each step is kept as a screenshot.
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
# The keyring on this private bus, unlocked with a test password; it ends with the bus.
printf 'test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
  { echo "FAILED: gnome-keyring-daemon did not start" >&2; exit 1; }

email="owner@studio.test"
password="Sesame7Qxk"
code="482913"
e2e_start "$standin" --account "$email:$password:$code"
export BREVANTIX_UI_PROBE_SOCKET="$work/probe.sock"

# A real click once the element lies still inside the page for painted frames (the shared click): a page that
# is still laying itself out or scrolling on a busy machine would move the button away under the pointer.
click_on() { click "$1"; }
# Clicks into a text box, selects what it holds and types the text with the real keyboard.
type_into() {
  click_on "$1"
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 30 "$2"
}
no_toast() { ! shown toastCard; }

"$accept_agreement" >"$work/accept.out" 2>&1 || { cat "$work/accept.out" >&2; echo "FAILED: could not prepare the database" >&2; exit 1; }
e2e_launch "$app"
xdotool windowactivate --sync "$window_id" 2>/dev/null || xdotool windowfocus --sync "$window_id"
eventually shown lobbyPage || fail "the lobby is not shown"
shown accountWord || fail "the footer does not offer signing in"

# Sign in: e-mail, password, Enter.
click_on accountButton
eventually shown accountPage || fail "the account page did not open"
shown signInForm && shown signInTitle || fail "the signed-out form is not shown"
screenshot 1-sign-in-form
type_into emailField "$email"
type_into passwordField "$password"
[ "$(text_of emailField)" = "$email" ] || fail "the e-mail box holds: $(probe emailField)"
answer="$(probe passwordField)"
[ "$(field length "$answer")" = "${#password}" ] || fail "the password box does not hold ${#password} characters: $answer"
[ -z "$(sed -n 's/^.* text=//p' <<<"$answer")" ] || fail "the probe told the password's text"
# Selected, shown or any other property of the box is no way round it either.
xdotool key ctrl+a
for key in selectedText displayText preeditText text; do
  [ -z "$(value_of passwordField "$key")" ] || fail "the probe told the password box's $key"
done
screenshot 2-sign-in-typed
xdotool key Return
eventually shown twoFactorPage || fail "the two-factor page did not show"
! shown accountPage || fail "the account page is still shown"
screenshot 3-two-factor

# The code, Enter: signed in, back in the lobby, the footer shows the e-mail.
type_into otpField "$code"
screenshot 4-two-factor-typed
xdotool key Return
eventually shown lobbyPage || fail "the lobby did not come back after the code"
eventually shown accountEmail || fail "the footer does not show the account"
[ "$(text_of accountEmail)" = "$email" ] || fail "the footer shows: $(probe accountEmail)"
screenshot 5-signed-in-lobby

# The account page: the workspace and its policies.
click_on accountButton
eventually shown accountPage || fail "the account page did not open"
eventually shown workspaceName || fail "the workspace name is not shown"
[ "$(text_of workspaceName)" = "Stand-in Studio" ] || fail "workspace: $(probe workspaceName)"
[ "$(text_of welcomeLine)" = "Welcome, $email!" ] || fail "welcome line: $(probe welcomeLine)"
[ "$(text_of internalOnlyValue)" = "Disabled" ] || fail "internal only: $(probe internalOnlyValue)"
[ "$(text_of blockUnknownValue)" = "Disabled" ] || fail "block unknown: $(probe blockUnknownValue)"
[ "$(text_of auditLoggingValue)" = "Enabled" ] || fail "audit logging: $(probe auditLoggingValue)"
[ "$(text_of twoFactorValue)" = "Optional" ] || fail "two-factor: $(probe twoFactorValue)"
! shown signInForm || fail "the sign-in form shows while signed in"
screenshot 6-account

# Sign out: the window leaves the page; opened again it shows the signed-out form.
click_on logoutButton
eventually shown lobbyPage || fail "the lobby did not come back after signing out"
eventually shown accountWord || fail "the footer still shows an account"
click_on accountButton
eventually shown signInForm || fail "the signed-out form is not shown after signing out"
screenshot 7-signed-out
click_on closeAccountButton
eventually shown lobbyPage || fail "the account page did not close"
# Neither the log nor what the application wrote to its standard output and error holds the password.
for written in "$log" "$work/first.out"; do
  [ -f "$written" ] || fail "$written was not written"
  ! grep -q -F -- "$password" "$written" || fail "the password is in $written"
done

# Settings: an invalid upload limit is refused and the page stays.
eventually no_toast || fail "the toasts did not go"
click_on settingsButton
eventually shown settingsPage || fail "the settings page did not open"
screenshot 8-settings
click_on uploadLimitCheckBox
eventually enabled uploadLimitField || fail "the upload box did not become enabled"
type_into uploadLimitField "abc"
click_on saveSettingsButton
eventually shown toastTitle || fail "no toast after saving an invalid limit"
[ "$(text_of toastTitle)" = "Error" ] || fail "the toast is: $(probe toastTitle) $(probe toastMessage)"
shown settingsPage || fail "the settings page closed on an invalid limit"
screenshot 9-settings-refused

# A valid one is saved and the lobby comes back; the next visit shows it.
type_into uploadLimitField "10"
upload_limit_is() { [ "$(text_of uploadLimitField)" = "$1" ]; }
eventually upload_limit_is 10 || fail "the upload limit box holds: $(probe uploadLimitField)"
# The refusal's toast goes first: the page is quiet when the save is clicked.
eventually no_toast || fail "the refusal's toast did not go"
click_on saveSettingsButton
eventually shown lobbyPage || fail "the lobby did not come back after saving"
screenshot 10-settings-saved
# The toast lies over the footer's corner until it goes.
eventually no_toast || fail "the toasts did not go"
click_on settingsButton
eventually shown settingsPage || fail "the settings page did not open again"
# The page reads the saved settings after it opens; on a busy machine that can come a little later.
eventually upload_limit_is 10 || fail "the upload limit reads: $(probe uploadLimitField)"
eventually enabled uploadLimitField || fail "the upload limit is not switched on: $(probe uploadLimitField)"
screenshot 11-settings-reopened
echo "passed"
