#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shows the system at work: a broker on
# loopback, an account configured through `KorvaneDriveHost configure -`, then status, signal,
# hide and show, each command printed with its answer. Everything lives in a temporary XDG
# environment that is removed at the end.
#
# Usage: bash scripts/demo.sh [build-dir]   (with a build folder given, nothing is installed or built)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
else
  bash scripts/bootstrap.sh
  bash scripts/build.sh build/plain
  build=$root/build/plain
fi
host=$build/host/KorvaneDriveHost
domains=$build/platform/korvane-domains
broker=$build/broker/korvane-broker

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-demo.XXXXXX")
broker_pid=
cleanup() {
  if [ -n "$broker_pid" ]; then kill "$broker_pid" 2>/dev/null || true; wait "$broker_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$work/seed/Projekte"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'Hallo aus dem Laufwerk.\n' > "$work/seed/Willkommen.txt"
printf 'Plan\n' > "$work/seed/Projekte/Plan.md"

# The broker, as the desktop application would run it: a fresh token, a seeded store, and the
# first line of its output telling where it listens.
"$broker" token --out "$work/token"
exec {broker_out}< <(exec "$broker" serve --store "$work/store" --token-file "$work/token" --seed "$work/seed")
broker_pid=$!
if ! read -r -t 30 url <&"$broker_out"; then
  echo "demo: the broker did not start" >&2
  exit 1
fi
port=${url##*:}
echo "broker listening at $url"
echo

# Runs one host command, printing it and its answer (standard output or the error line).
show() {
  local input=${STDIN_TEXT-}
  echo "\$ KorvaneDriveHost $*"
  local out err status=0
  out=$(mktemp "$work/out.XXXXXX")
  err=$(mktemp "$work/err.XXXXXX")
  printf '%s' "$input" | "$host" "$@" >"$out" 2>"$err" || status=$?
  cat "$out" "$err"
  [ -s "$err" ] || echo
  echo "(exit status $status)"
  echo
  return "$status"
}

record=$("$broker" connection --port "$port" --token-file "$work/token" \
  --origin https://drive.example --tenant demo --user-id 7)
key=$(printf '%s' "$record" | python3 -c 'import json,sys; print(json.load(sys.stdin)["accountKey"])')
echo "connection record from the desktop application (token shortened):"
printf '%s\n' "$record" | sed -E 's/("token" *: *"[0-9a-f]{8})[0-9a-f]*"/\1..."/'
echo

STDIN_TEXT=$record show configure -
show status "$key"
show signal "$key"
show signal "$key" Willkommen.txt
show hide "$key"
echo "\$ korvane-domains list"
"$domains" list
echo
show show "$key"
# A refusal, for contrast: an account key nobody configured.
show status "$(printf '%064d' 0)" || true
