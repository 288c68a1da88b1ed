#!/usr/bin/env bash
# guard on the simulated filtering engine: install the policy for demo executables with this script as
# the client process, let the watch process answer "check", verify, spoil one filter in the engine's
# store and watch "verify" notice, then remove everything again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
guard=$root/build/bin/guard
[ -x "$guard" ] || { echo "demo/guard.sh: build first (./run build)" >&2; exit 1; }

work=$(mktemp -d)
export SIMULATED_BFE_STORE=$work/engine/store.json  # the stand-in engine's state, for this demo only
cleanup() {
  # The watch process ends with this script; end it now all the same, by its process id.
  for pid in $(pgrep -f -- "--config $work/guard.json" || true); do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Executables named with two leading slashes: absolute by the Windows rules, existing files here.
mkdir -p "$work/app"
for exe in client.exe broker-1.exe broker-2.exe control.exe; do printf 'MZ' > "$work/app/$exe"; done
app="/$work/app"
cat > "$work/guard.json" <<JSON
{"client":"$app/client.exe",
 "brokers":["$app/broker-1.exe","$app/broker-2.exe"],
 "endpoints":[{"ip":"127.0.0.1","port":1080},null],
 "control":{"executable":"$app/control.exe","ip":"127.0.0.1","port":8443}}
JSON
config=$work/guard.json

step() { printf '\n$ guard %s\n' "$*"; }
show() {  # runs guard, prints its line (long lines shortened) and its exit status
  local out status=0
  out=$("$guard" "$@") || status=$?
  if [ ${#out} -gt 220 ]; then out="${out:0:220}..."; fi
  printf '%s\n(exit status %d)\n' "$out" "$status"
}

step -action install -config guard.json -parent $$
echo "(nobody answers the first check for 5 s; guard then starts the watch process, which answers the second)"
show -action install -config "$config" -parent $$
echo "watch process: $(pgrep -f -- "--action watch --config $config" | tr '\n' ' ')"
echo "engine: $(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d["providers"]), "provider,", len(d["sublayers"]), "sublayer,", len(d["filters"]), "filters")' "$SIMULATED_BFE_STORE")"

step -action check -config guard.json
echo "(no engine session: the watch process answers through the handshake files)"
show -action check -config "$config"

step -action verify -config guard.json
show -action verify -config "$config"

echo
echo "# disabling the filter \"client block UDP\" in the engine's store"
python3 - "$SIMULATED_BFE_STORE" <<'PY'
import json, sys
path = sys.argv[1]
store = json.load(open(path))
for f in store["filters"]:
    if f["name"] == "client block UDP":
        f["disabled"] = True
json.dump(store, open(path, "w"))
PY

step -action verify -config guard.json
show -action verify -config "$config"

step -action check -config guard.json
show -action check -config "$config"

step -action remove -config guard.json
show -action remove -config "$config"
echo "engine: $(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d["providers"]), "providers,", len(d["sublayers"]), "sublayers,", len(d["filters"]), "filters")' "$SIMULATED_BFE_STORE")"

step -action verify -config guard.json
show -action verify -config "$config"
