# Sourced by scripts that run the application against the stand-in service (scripts/run, the UI tests).
#   start_standin STANDIN WORKDIR [STANDIN ARGS...]
# Starts the stand-in on free loopback ports with its CA file in WORKDIR, waits until it listens, sets STANDIN_PID
# and exports the ServiceEndpoints variables and SSL_CERT_FILE that point the application at it. Every host the
# application would reach is on loopback. stop_standin ends it.
start_standin() {
  local binary="$1" work="$2"
  shift 2
  TMPDIR="$work" "$binary" "$@" >"$work/standin.out" 2>"$work/standin.err" &
  STANDIN_PID=$!
  # The stand-in prints its addresses once it listens; the account API line comes last.
  if ! timeout 30 grep -q -m1 '^account API on ' <(tail -n +1 -F --pid=$$ "$work/standin.out" 2>/dev/null); then
    cat "$work/standin.err" >&2
    echo "the stand-in did not start" >&2
    return 1
  fi
  local first api
  first="$(grep '^stand-in listening on ' "$work/standin.out")"
  api="$(grep '^account API on ' "$work/standin.out")"
  local ws_base http_base relay_port api_base ca_file
  ws_base="$(sed -n 's/^stand-in listening on \([^ ]*\) .*/\1/p' <<<"$first")"
  http_base="$(sed -n 's/.*HTTP latch and control on \([^ ,]*\),.*/\1/p' <<<"$first")"
  relay_port="$(sed -n 's/.*UDP relay on 127\.0\.0\.1:\([0-9]*\)).*/\1/p' <<<"$first")"
  api_base="$(sed -n 's/^account API on \([^ ]*\) .*/\1/p' <<<"$api")"
  ca_file="$(sed -n 's/.*(CA file \(.*\))$/\1/p' <<<"$api")"
  if [ -z "$ws_base" ] || [ -z "$http_base" ] || [ -z "$relay_port" ] || [ -z "$api_base" ] || [ -z "$ca_file" ]; then
    cat "$work/standin.out" >&2
    echo "could not read the stand-in's addresses" >&2
    return 1
  fi
  export BREVANTIX_SIGNALING_URL="$ws_base"
  export BREVANTIX_API_URL="$api_base"
  export BREVANTIX_UPDATE_FEED_URL="$http_base/updates/"
  export BREVANTIX_LOGO_HOST="127.0.0.1"
  export BREVANTIX_STUN_SERVER="127.0.0.1:$relay_port"
  export BREVANTIX_NAT_SERVER="127.0.0.1:$relay_port"
  export BREVANTIX_IPV6_SERVER="127.0.0.1:$relay_port"
  export SSL_CERT_FILE="$ca_file"
}

stop_standin() {
  if [ -n "${STANDIN_PID:-}" ]; then
    kill "$STANDIN_PID" 2>/dev/null || true
    wait "$STANDIN_PID" 2>/dev/null || true
    STANDIN_PID=""
  fi
}
