#!/bin/sh
# Runs the example application against the simulated portal on loopback: sign-up and a
# portal-signed profile through the C interface. Usage: example_with_portal.sh <telvo_example>
set -eu
example="$1"
here="$(cd "$(dirname "$0")" && pwd)"
state="$(mktemp -d)"
python3 "$here/sim_portal.py" --dir "$state" > "$state/port" &
portal=$!
trap 'kill "$portal" 2>/dev/null || true; wait "$portal" 2>/dev/null || true; rm -rf "$state"' EXIT
tries=0
until grep -q '^PORT ' "$state/port"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$portal" 2>/dev/null; then
    echo "the simulated portal did not start" >&2
    exit 1
  fi
  sleep 0.2
done
port="$(sed -n 's/^PORT //p' "$state/port")"
"$example" --portal "portal.localhost:$port" --portal-ca "$state/ca.crt"
