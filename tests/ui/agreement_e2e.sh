#!/usr/bin/env bash
# The first start under Xvfb (run through tests/ui/xvfb-run), against the stand-in on loopback:
#   agreement_e2e.sh BREVANTIX STANDIN PROBE_QUERY
# With a fresh home the application opens on the agreement card and nothing else; a real pointer click (xdotool) on
# its accept button shows the lobby. The window is kept as agreement.png and lobby.png, each the window's size.
set -euo pipefail
app="$1"
standin="$2"
probe_query="$3"
source "$(dirname "$0")/e2e-common.sh"
command -v xdotool >/dev/null || { echo "FAILED: xdotool is not installed (scripts/setup installs it)" >&2; exit 1; }
e2e_start "$standin"
export BREVANTIX_UI_PROBE_SOCKET="$work/probe.sock"

# Saves the window as NAME.png and checks it is the window's size and not of a single colour.
screenshot() {
  local file="$BREVANTIX_SCREENSHOT_DIR/$1.png"
  import -display "$DISPLAY" -window "$window_id" "$file" || fail "the screen grab failed"
  local size colours
  size="$(identify -format '%w %h' "$file")"
  [ "$size" = "$window_size" ] || fail "$1.png is $size, the window $window_size"
  colours="$(convert "$file" -format '%k' info:)"
  [ "$colours" -gt 1 ] || fail "$1.png is a single colour"
}

e2e_launch "$app"
main="$(probe mainWindow)"
window_size="$(field width "$main") $(field height "$main")"
[ "$window_size" = "1330 832" ] || fail "the window is $window_size"

# The agreement card, and no other page nor the update banner.
eventually shown eulaPage || fail "the agreement card is not shown"
for page in lobbyPage waitingPage reconnectingPage roomPage twoFactorPage accountPage settingsPage aboutPage hubPage \
            UpdateBanner; do
  ! shown "$page" || fail "$page shows beside the agreement"
done
card="$(probe eulaPage)"
[ "$(field width "$card") $(field height "$card")" = "640 440" ] || fail "the agreement card is not 640 x 440: $card"
screenshot agreement

# A real click in the middle of the accept button.
button="$(probe acceptEulaButton)"
grep -q "text=I Have Read and I Accept the EULA" <<<"$button" || fail "unexpected accept button: $button"
x=$(($(field x "$button") + $(field width "$button") / 2))
y=$(($(field y "$button") + $(field height "$button") / 2))
xdotool mousemove --window "$window_id" "$x" "$y" click 1
eventually shown lobbyPage || fail "the lobby did not show after the click"
! shown eulaPage || fail "the agreement card is still shown"
# The new frame reaches the screen after the state change; wait until the window's picture changes.
changed() {
  import -display "$DISPLAY" -window "$window_id" "$work/now.png" &&
    [ "$(compare -metric AE "$work/now.png" "$BREVANTIX_SCREENSHOT_DIR/agreement.png" null: 2>&1 || true)" != "0" ]
}
eventually changed || fail "the window's picture did not change"
screenshot lobby
echo "passed"
