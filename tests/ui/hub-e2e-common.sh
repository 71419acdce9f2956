# Sourced after e2e-common.sh by the end-to-end scripts that run a hub between two instances of the application, an
# owner O and a member M, in real windows side by side on one Xvfb display (tests/ui/xvfb-run with a 2720x900 screen),
# against the stand-in on loopback, by real X input only (xdotool), every wait on the UI probe. Each instance has its
# own HOME, XDG folders, data folder, log, probe and private D-Bus session with an unlocked keyring (e2e_instance).
#   hub_e2e_start STANDIN [ARGS...]  the stand-in with the demo owner and the demo member (new passwords and tokens for
#                                    every run: $hub_owner_email/_password/_token, $hub_member_...), instances O and M
#   hub_launch NAME APP              starts the instance (again) and places its window: O on the left, M on the right
#   hub_accept_agreement NAME        the agreement accepted by a click; the lobby shows
#   hub_sign_in NAME EMAIL PASSWORD  through the account page with real typing; the lobby's footer names the account
#   hub_mode NAME                    the Hub mode by its segment; the hub page shows
#   hub_create_project NAME PROJECT  a project by name (the first-run screen, else the sidebar); it opens on Files
#   hub_copy_invite_code NAME        "Copy invite code"; $hub_invite_code is the code shown, the X clipboard holds it
#   hub_add_member NAME EMAIL        the e-mail typed on the Members tab, Enter; the list grows by one
#   hub_join_by_code NAME CODE       the code typed into the sidebar's box, then Join
#   hub_snap STEP                    screenshots STEP-O.png and STEP-M.png of the windows shown ($hub_shots lists them)
# Each function leaves the instance it worked on as the current one (use).
command -v xdotool >/dev/null || { echo "FAILED: xdotool is not installed (scripts/setup installs it)" >&2; exit 1; }
command -v xclip >/dev/null || { echo "FAILED: xclip is not installed (scripts/setup installs it)" >&2; exit 1; }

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

# Types into the element: a click gives it the keyboard; what it held is selected first, so the text replaces it.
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
  await 30 accountEmail visible=1 "text=$2" >/dev/null || fail "the lobby does not name $1's account: $(probe accountEmail)"
}

hub_mode() {
  use "$1"
  click hubTransfersSegment
  await 30 hubView visible=1 >/dev/null || fail "$1 does not show the hub page"
  await 30 ProjectsSidebar visible=1 >/dev/null || fail "$1 shows no projects sidebar"
}

hub_create_project() {
  use "$1"
  if shown HubSetupView; then
    hub_type_into SetupProjectNameInput "$2"
  else
    hub_type_into NewProjectNameInput "$2"
  fi
  xdotool key Return
  await 60 SelectedProjectPage visible=1 >/dev/null || fail "$1's new project is not shown"
  await 30 ProjectTitle visible=1 "text=$2" >/dev/null || fail "$1's project page shows: $(probe ProjectTitle)"
  await 10 FilesTabPage visible=1 >/dev/null || fail "$1's new project does not open on its Files tab"
}

hub_copy_invite_code() {
  use "$1"
  local answer clipboard
  answer="$(await 30 InviteCodeText visible=1 'text!=')" || fail "$1 shows no invite code: $answer"
  hub_invite_code="$(sed -n 's/^.* text=//p' <<<"$answer")"
  [ -n "$hub_invite_code" ] || fail "$1's invite code is empty"
  click CopyInviteCodeButton
  hub_clipboard_holds_code() { clipboard="$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" && [ "$clipboard" = "$hub_invite_code" ]; }
  eventually hub_clipboard_holds_code || fail "the clipboard holds '$clipboard', not the invite code shown"
}

hub_add_member() {
  use "$1"
  click MembersTab
  await 10 MembersTabPage visible=1 >/dev/null || fail "$1's Members tab is not shown"
  local before
  before="$(text_of MembersCountText)"
  before="${before%% *}"
  [[ "$before" =~ ^[0-9]+$ ]] || before=0
  local want="$((before + 1)) member"
  [ "$before" -eq 0 ] || want="${want}s"
  hub_type_into MemberEmailBox "$2"
  xdotool key Return
  await 30 MembersCountText "text=$want" >/dev/null ||
    fail "$1's members count reads: $(probe MembersCountText)"
}

hub_join_by_code() {
  use "$1"
  hub_type_into JoinHubCodeInput "$2"
  click JoinHubButton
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
