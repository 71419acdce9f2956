# Sourced by the end-to-end scripts that drive the real application under Xvfb (run through tests/ui/xvfb-run).
#   e2e_start STANDIN [ARGS...]: a work folder ($work), the stand-in on loopback (given ARGS), recording fakes of the
#   desktop helpers and the application's log ($log); the application's pid goes into $app_pid, and everything ends
#   with the script.
#   e2e_launch APP: starts the application and waits for its main window and its UI probe ($app_pid, $window_id).
# Helpers: fail MESSAGE (prints the logs and exits 1), wait_for_log TEXT (at most 60 s), eventually COMMAND... (at
# most 60 s), over the UI probe (the query program in $probe_query): probe NAME, field KEY ANSWER, shown NAME,
# enabled NAME, text_of NAME, centre_of NAME (its screen position), and screenshot NAME (the main window).
e2e_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$e2e_here/../standin/standin-env.sh"
app_pid=""

e2e_cleanup() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  stop_standin
  rm -rf "$work"
}

fail() {
  echo "FAILED: $*" >&2
  echo "--- application log" >&2
  cat "$log" >&2 2>/dev/null || true
  echo "--- first instance output" >&2
  cat "$work/first.out" >&2 2>/dev/null || true
  exit 1
}

# Waits (at most 60 s) until the log holds the text.
wait_for_log() {
  timeout 60 grep -q -m1 -F -- "$1" <(tail -n +1 -F --pid=$$ "$log" 2>/dev/null)
}

e2e_start() {
  work="$(mktemp -d /tmp/brevantix-e2e-XXXXXX)"
  trap e2e_cleanup EXIT
  start_standin "$1" "$work" "${@:2}"
  # Recording fakes of the desktop helpers: nothing outside the test is opened or raised.
  mkdir -p "$work/bin"
  for tool in wmctrl xdg-open; do
    printf '#!/bin/sh\necho "%s $*" >> "%s/desktop-calls.log"\n' "$tool" "$work" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
  done
  export PATH="$work/bin:$PATH"
  log="$HOME/Brevantix/logs/app.log"
  mkdir -p "$(dirname "$log")"
  touch "$log"
}

# Polls the condition (a command) for at most 60 s.
eventually() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# The probe's answer for one element, one field of it, and whether the element is shown.
probe() { "$probe_query" "$BREVANTIX_UI_PROBE_SOCKET" "$1"; }
field() { sed -n "s/^.* $1=\([^ ]*\).*$/\1/p" <<<" $2"; }
shown() { probe "$1" | grep -q "^found=1 visible=1 "; }
enabled() { probe "$1" | grep -q "^found=1 visible=1 enabled=1 "; }
text_of() { probe "$1" | sed -n 's/^.* text=//p'; }

e2e_launch() {
  "$1" >"$work/first.out" 2>&1 &
  app_pid=$!
  wait_for_log "[App] Main window opened." || fail "the main window did not open"
  eventually test -S "$BREVANTIX_UI_PROBE_SOCKET" || fail "the UI probe did not start"
  window_id="$(xdotool search --sync --onlyvisible --name '^Brevantix$' | head -n 1)"
  [ -n "$window_id" ] || fail "no window named Brevantix"
}

screenshot() {
  import -display "$DISPLAY" -window "$window_id" "$BREVANTIX_SCREENSHOT_DIR/$1.png" || fail "the screen grab of $1 failed"
}

# The screen position of the middle of an element of the main window.
centre_of() {
  local element
  element="$(probe "$1")"
  grep -q "^found=1 visible=1 " <<<"$element" || fail "$1 is not shown: $element"
  eval "$(xdotool getwindowgeometry --shell "$window_id")"
  echo "$((X + $(field x "$element") + $(field width "$element") / 2)) $((Y + $(field y "$element") + $(field height "$element") / 2))"
}
