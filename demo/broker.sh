#!/usr/bin/env bash
# broker on loopback: microsocks as the authenticated upstream, broker in front of it, curl through it,
# a health check, then the upstream stopped: a failed request and a failed health check.
set -euo pipefail
cd "$(dirname "$0")/.."
BROKER=${BROKER:-build/bin/broker}

work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
# Waits until the broker has written an event of the given type, then shows the lines not yet shown.
shown=0
wait_event() {
  for _ in $(seq 400); do
    if grep -q "\"type\":\"$1\"" "$work/events"; then break; fi
    sleep 0.05
  done
  tail -n +"$((shown + 1))" "$work/events" | sed 's/^/  broker> /'
  shown=$(wc -l < "$work/events")
}

upstream=$(free_port); site=$(free_port); local_port=$(free_port)
mkdir "$work/site" && echo "hello from a local page" > "$work/site/index.html"
/usr/bin/microsocks -i 127.0.0.1 -p "$upstream" -u demo-user -P demo-secret >/dev/null 2>&1 & upstream_pid=$!
pids+=("$upstream_pid")
python3 -m http.server "$site" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 & pids+=($!)
wait_port "$upstream" && wait_port "$site"
echo "microsocks (user name and password) on 127.0.0.1:$upstream, a page on 127.0.0.1:$site"

mkfifo "$work/in"
"$BROKER" < "$work/in" > "$work/events" & broker_pid=$!
pids+=("$broker_pid")
exec 3> "$work/in"
echo "{\"ip\":\"127.0.0.1\",\"port\":$upstream,\"username\":\"demo-user\",\"password\":\"demo-secret\",\"listenPort\":$local_port}" >&3
echo "broker started; configuration line written to its standard input"
wait_event ready

echo "curl --socks5-hostname 127.0.0.1:$local_port http://127.0.0.1:$site/"
curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$local_port" "http://127.0.0.1:$site/" | sed 's/^/  page> /'

echo 'check command: {"type":"check"}'
echo '{"type":"check"}' >&3
wait_event proxy-health-ok

echo "stopping the upstream proxy"
kill "$upstream_pid"; wait "$upstream_pid" 2>/dev/null || true
echo "curl again (fails)"
curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$local_port" "http://127.0.0.1:$site/" 2>&1 | sed 's/^/  curl> /' || true
wait_event request-error
echo "the transport failure starts a health check"
wait_event upstream-error

echo "closing the broker's standard input"
exec 3>&-
status=0; wait "$broker_pid" || status=$?
echo "broker exited with status $status"
