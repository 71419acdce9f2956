# Sourced by the end-to-end scripts that drive the real application under Xvfb (run through tests/ui/xvfb-run).
#   e2e_start STANDIN [ARGS...]: a work folder ($work), the stand-in on loopback (given ARGS), recording fakes of the
#   desktop helpers and the application's log ($log); the application's pid goes into $app_pid, and everything ends
#   with the script.
#   e2e_launch APP: starts the application and waits for its main window and its UI probe ($app_pid, $window_id).
#   Several instances at once: e2e_instance, e2e_launch_instance, e2e_window and use (below).
# Helpers: fail MESSAGE (prints the logs and exits 1), wait_for_log TEXT (at most 60 s), eventually COMMAND... (at
# most 60 s), over the UI probe (the query program in $probe_query): probe NAME, field KEY ANSWER, shown NAME,
# enabled NAME, text_of NAME, centre_of NAME (its screen position), and screenshot NAME (the main window); await
# (a wait in the probe), value_of, click (a real click, scrolling and closing toasts as needed), check_screenshot.
e2e_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$e2e_here/../standin/standin-env.sh"
app_pid=""

e2e_cleanup() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  e2e_stop_instances
  stop_standin
  rm -rf "$work"
}

fail() {
  echo "FAILED: $*" >&2
  # The instances' windows as they were, for the reader of the failure.
  local window
  for window in "${!e2e_windows[@]}"; do
    import -display "$DISPLAY" -window "${e2e_windows[$window]}" "${BREVANTIX_SCREENSHOT_DIR:-$work}/failed-$window.png" || true
  done
  echo "--- application log" >&2
  cat "$log" >&2 2>/dev/null || true
  echo "--- first instance output" >&2
  cat "$work/first.out" >&2 2>/dev/null || true
  local dir
  for dir in "$work"/*/home; do
    [ -d "$dir" ] || continue
    dir="$(dirname "$dir")"
    echo "--- $(basename "$dir"): log, output and helper calls" >&2
    cat "$dir/home/Brevantix/logs/app.log" "$dir/out.log" "$dir/desktop-calls.log" >&2 2>/dev/null || true
  done
  exit 1
}

# Waits (at most 60 s) until the log holds the text.
wait_for_log() {
  timeout 60 grep -q -m1 -F -- "$1" <(tail -n +1 -F --pid=$$ "$log" 2>/dev/null)
}

# Waits (at most SECONDS, default 60) until FILE holds a line with TEXT: wait_for_line FILE TEXT [SECONDS].
wait_for_line() { timeout "${3:-60}" grep -q -m1 -F -- "$2" <(tail -n +1 -F --pid=$$ "$1" 2>/dev/null); }

e2e_start() {
  work="$(mktemp -d /tmp/brevantix-e2e-XXXXXX)"
  trap e2e_cleanup EXIT
  start_standin "$1" "$work" "${@:2}"
  # Recording fakes of the desktop helpers: nothing outside the test is opened, raised or held awake. Each call
  # adds a line "TOOL ARGS..." to $BREVANTIX_E2E_CALLS (default $work/desktop-calls.log); the wake-lock fake then
  # runs its command (sleep infinity) as the real one does, so that it lives until it is ended.
  mkdir -p "$work/bin"
  for tool in wmctrl xdg-open systemd-inhibit; do
    printf '#!/bin/sh\necho "%s $*" >> "${BREVANTIX_E2E_CALLS:-%s/desktop-calls.log}"\n' "$tool" "$work" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
  done
  printf 'while [ "${1#--}" != "$1" ]; do shift; done\nexec "$@"\n' >>"$work/bin/systemd-inhibit"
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
field() {
  local pattern=" $1=([^ ]*)"
  [[ " $2" =~ $pattern ]] && echo "${BASH_REMATCH[1]}"
  return 0
}
shown() { probe "$1" | grep -q "^found=1 visible=1 "; }
enabled() { probe "$1" | grep -q "^found=1 visible=1 enabled=1 "; }
text_of() { probe "$1" | sed -n 's/^.* text=//p'; }

e2e_launch() {
  "$1" >"$work/first.out" 2>&1 &
  app_pid=$!
  wait_for_log "[App] Main window opened." || fail "the main window did not open"
  eventually test -S "$BREVANTIX_UI_PROBE_SOCKET" || fail "the UI probe did not start"
  eventually e2e_window_of "$app_pid" '^Brevantix$' || fail "no window named Brevantix"
  window_id="$e2e_found_window"
}

# Whether process PID has a shown window whose name matches the pattern; its id goes into $e2e_found_window. A
# window can go between the listing and the question about it (a toolkit makes and drops helper windows while it
# starts), and xdotool then ends with BadWindow: that is a state to list again, not a failure.
e2e_found_window=""
e2e_window_of() {
  local candidate
  for candidate in $(xdotool search --onlyvisible --name "$2" 2>/dev/null); do
    [ "$(xdotool getwindowpid "$candidate" 2>/dev/null)" = "$1" ] || continue
    e2e_found_window="$candidate"
    return 0
  done
  return 1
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

# Several instances of the application on one display, each with its own HOME, XDG folders (and so its own data
# folder, log and single-instance pipe), probe socket, record of helper calls ($work/NAME/desktop-calls.log) and a
# private D-Bus session with an unlocked gnome-keyring-daemon:
#   e2e_instance NAME          prepares the instance (after e2e_start)
#   e2e_launch_instance NAME PROGRAM... starts it; e2e_pids[NAME] is its pid
#   use NAME                   points probe, await, click, log and screenshot at it ($window_id, $log)
declare -A e2e_pids=() e2e_windows=() e2e_sessions=() e2e_log_starts=()
current=""

e2e_instance() {
  local name="$1" dir="$work/$1"
  # A home as a desktop session has it: the desktop folder is where received files go by default.
  mkdir -p "$dir/home/.config" "$dir/home/.local/share" "$dir/home/.cache" "$dir/runtime" "$dir/home/Brevantix/logs" \
    "$dir/home/Desktop"
  chmod 700 "$dir/runtime"
  touch "$dir/home/Brevantix/logs/app.log"
  # The session prints its bus address once the keyring is unlocked, then lives until its process group is ended.
  mkfifo "$dir/bus"
  HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" XDG_CONFIG_HOME="$dir/home/.config" \
    XDG_RUNTIME_DIR="$dir/runtime" setsid dbus-run-session -- sh -c \
    'printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
     printf "%s\n" "$DBUS_SESSION_BUS_ADDRESS" >"$0"; exec sleep infinity' "$dir/bus" </dev/null >"$dir/session.out" 2>&1 &
  e2e_sessions[$name]=$!
  local address="" bus_fd
  exec {bus_fd}<>"$dir/bus"  # read-write: the open does not wait for a writer that may never come
  read -r -t 30 -u "$bus_fd" address || true
  exec {bus_fd}<&-
  [ -n "$address" ] || fail "the D-Bus session of $name did not start: $(cat "$dir/session.out")"
  echo "$address" >"$dir/bus.address"
}

e2e_launch_instance() {
  local name="$1" dir="$work/$1"
  shift
  # A later launch appends to the same log; its own lines start here.
  e2e_log_starts[$name]=$(($(stat -c %s "$dir/home/Brevantix/logs/app.log") + 1))
  (
    export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share"
    export XDG_CACHE_HOME="$dir/home/.cache" XDG_RUNTIME_DIR="$dir/runtime"
    export DBUS_SESSION_BUS_ADDRESS="$(cat "$dir/bus.address")"
    export BREVANTIX_UI_PROBE_SOCKET="$dir/probe.sock" BREVANTIX_E2E_CALLS="$dir/desktop-calls.log"
    exec "$@"
  ) >"$dir/out.log" 2>&1 &
  e2e_pids[$name]=$!
}

# Waits until the instance's window is up and its probe listens; records the window.
e2e_window() {
  local name="$1" dir="$work/$1"
  timeout 60 grep -q -m1 -F "[App] Main window opened." \
    <(tail -c "+${e2e_log_starts[$name]}" -F --pid=$$ "$dir/home/Brevantix/logs/app.log" 2>/dev/null) ||
    fail "the main window of $name did not open"
  # The window is mapped by now; it is the one named Brevantix that belongs to the instance's process.
  eventually e2e_window_of "${e2e_pids[$name]}" '^Brevantix$' || fail "no window of $name"
  e2e_windows[$name]="$e2e_found_window"
  eventually test -S "$dir/probe.sock" || fail "the UI probe of $name did not start"
}

use() {
  current="$1"
  export BREVANTIX_UI_PROBE_SOCKET="$work/$1/probe.sock"
  log="$work/$1/home/Brevantix/logs/app.log"
  window_id="${e2e_windows[$1]:-}"
}

# Ends what is still running of the instances (their applications, then their D-Bus sessions).
e2e_stop_instances() {
  local name
  for name in "${!e2e_pids[@]}"; do
    kill "${e2e_pids[$name]}" 2>/dev/null || true
    wait "${e2e_pids[$name]}" 2>/dev/null || true
  done
  e2e_pids=()
  for name in "${!e2e_sessions[@]}"; do
    kill -TERM -- "-${e2e_sessions[$name]}" 2>/dev/null || true
    wait "${e2e_sessions[$name]}" 2>/dev/null || true
  done
  e2e_sessions=()
}

# Waits in the probe (at most SECONDS) until the element matches every condition; prints the answer line.
#   await SECONDS NAME [CONDITION...]   e.g. await 30 roomPage visible=1, await 60 progress 'value>=10'
await() {
  local answer status=0
  answer="$("$probe_query" "$BREVANTIX_UI_PROBE_SOCKET" --wait "$@")" || status=$?
  echo "$answer"
  return "$status"
}

# The value a condition on KEY reads for the element (see the probe): value_of NAME KEY.
value_of() { "$probe_query" "$BREVANTIX_UI_PROBE_SOCKET" --get "$1" "$2"; }

# A real click (xdotool) in the middle of an element once it is shown and enabled. Toasts that cover the spot are
# closed first, as a user would.
click() {
  local element x y
  scroll_into_view "$1"
  element="$(await 30 "$1" visible=1 enabled=1)" || fail "$current: $1 is not there to click: $element"
  x=$(($(field sx "$element") + $(field width "$element") / 2))
  y=$(($(field sy "$element") + $(field height "$element") / 2))
  local toasts
  toasts="$(probe toastHost)"
  if grep -q "^found=1 visible=1 " <<<"$toasts" &&
    [ "$x" -ge "$(field sx "$toasts")" ] && [ "$x" -lt $(($(field sx "$toasts") + $(field width "$toasts"))) ] &&
    [ "$y" -ge "$(field sy "$toasts")" ] && [ "$y" -lt $(($(field sy "$toasts") + $(field height "$toasts"))) ]; then
    dismiss_toasts
  fi
  xdotool mousemove "$x" "$y" click 1
}

# Turns the mouse wheel over the window until the element lies wholly inside the page area (the window, where it has
# none), or inside the clipping element named second, and stays put there.
scroll_into_view() {
  local element area top bottom y turn
  if [ -n "${2:-}" ]; then
    area="$(await 30 "$2" visible=1)" || fail "$current: $2 is not shown: $area"
  else
    area="$(probe pageArea)"
    grep -q "^found=1 " <<<"$area" || area="$(probe mainWindow)"
  fi
  top="$(field y "$area")"
  bottom=$((top + $(field height "$area")))
  for turn in $(seq 1 60); do
    element="$(await 30 "$1" visible=1)" || fail "$current: $1 is not shown: $element"
    y="$(field y "$element")"
    if [ "$y" -ge "$top" ] && [ $((y + $(field height "$element"))) -le "$bottom" ]; then
      # Still, once two more frames have shown it at the same place.
      await 2 "$1" "y=$y" painted=1 >/dev/null && return 0
      continue
    fi
    xdotool mousemove $(($(field sx "$element") + $(field width "$element") / 2)) \
      $(($(field sy "$element") - y + (top + bottom) / 2)) click "$([ "$y" -ge "$top" ] && echo 5 || echo 4)"
    await 5 "$1" "y!=$y" >/dev/null || true
  done
  fail "$current: $1 could not be scrolled into view"
}

# Closes the toasts one by one with their close buttons.
dismiss_toasts() {
  local count close
  while count="$(value_of toastHost count)"; [ "${count:-0}" -gt 0 ]; do
    close="$(await 10 toastHost/toastClose visible=1)" || fail "$current: a toast has no close button: $close"
    xdotool mousemove $(($(field sx "$close") + $(field width "$close") / 2)) \
      $(($(field sy "$close") + $(field height "$close") / 2)) click 1
    await 10 toastHost "count<=$((count - 1))" >/dev/null || fail "$current: a toast did not close"
  done
}

# Waits (at most 5 s) until the frame showing the window's current state has reached the screen: a screenshot taken
# next shows it.
painted() { await 5 mainWindow painted=1 >/dev/null || true; }

# Fails unless NAME.png is there, of the window's size (1330 x 832) and of more than one colour.
check_screenshot() {
  local file="$BREVANTIX_SCREENSHOT_DIR/$1.png" width height colours
  [ -s "$file" ] || fail "$1.png is missing"
  read -r width height colours <<<"$(convert "$file" -format '%w %h %k' info:)"
  [ "$width $height" = "1330 832" ] || fail "$1.png is $width x $height, not the window's 1330 x 832"
  [ "$colours" -gt 1 ] || fail "$1.png is a single colour"
}
