#!/usr/bin/env bash
# control at work against a local management endpoint over the loopback preview (plain HTTP on
# 127.0.0.1): a login, a session, a 401, and a refused configuration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
control=$root/build/bin/control
endpoint=$root/build/tests/control-endpoint
work=$(mktemp -d)
endpoint_pid=
cleanup() {
  [ -n "$endpoint_pid" ] && kill "$endpoint_pid" 2>/dev/null && wait "$endpoint_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

token=$(head -c 32 /dev/urandom | base64 | tr -d '=+/\n' | cut -c1-43)
while [ ${#token} -lt 43 ]; do token="${token}x"; done
"$endpoint" -token "$token" -port-file "$work/port" &
endpoint_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
echo "management endpoint (scripted) on http://127.0.0.1:$port"

printf '{"origin":"http://127.0.0.1:%s","ip":"127.0.0.1","localPreview":true}\n' "$port" > "$work/config.json"

step() {  # step <title> <config> <request>
  echo
  echo "--- $1"
  echo "request:  $3"
  set +e
  out=$(printf '%s' "$3" | "$control" -config "$2")
  code=$?
  set -e
  echo "output:   $out"
  echo "exit:     $code"
}

step "log in" "$work/config.json" '{"operation":"login","token":"","input":{"user":"demo","password":"demo"}}'
session_token=$(printf '%s' "$out" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
step "session with the token from the log-in (the pretty-printed body comes back compacted, < and > escaped)" \
  "$work/config.json" "{\"operation\":\"session\",\"token\":\"$session_token\"}"
step "session with a stale token: the endpoint's 401 is a result" \
  "$work/config.json" "{\"operation\":\"session\",\"token\":\"$(printf 'x%.0s' $(seq 43))\"}"

printf '{"origin":"http://127.0.0.1:%s","ip":"127.0.0.1"}\n' "$port" > "$work/plain-http.json"
step "configuration refused: plain http without the loopback preview (no connection is made)" \
  "$work/plain-http.json" '{"operation":"login"}'
