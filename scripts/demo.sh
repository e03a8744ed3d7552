#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shows the drive at work. A broker on loopback
# serves a seeded store; the file provider daemon runs; `KorvaneDriveHost configure -` connects an
# account; the account's root folder is then a mounted file system that `ls -l` and `cat` read. A
# file changed on the broker shows up after `KorvaneDriveHost signal`. Then the job writes through
# the mount (a folder, a file that `status` shows pending while it is open and saved after it is
# closed, a move with a new name, a deletion) and shows the broker's own listing with the sha256 of
# the new file beside the local one.
#
# Everything lives in a temporary XDG environment. The script leaves nothing behind, also when it
# is interrupted: the daemon is stopped (which unmounts), a mount that is still there is detached,
# the broker is stopped, and the temporary folder is removed.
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
daemon=$build/platform/daemon/korvane-fileproviderd
plugin=$build/provider/libKorvaneDriveProvider.so
runner=$build/wordexport/WordExportRunner
word=$build/wordexport/korvane-word

if [ ! -e /dev/fuse ]; then
  echo "demo: /dev/fuse is missing; the drive cannot be mounted on this machine" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-demo.XXXXXX")
broker_pid=
daemon_pid=
mount_point=

# Whether a file system is mounted exactly at $1 (mountinfo escapes blanks as \040 and so on).
is_mounted() {
  awk -v want="$1" '{ p = $5; gsub(/\\040/, " ", p); gsub(/\\011/, "\t", p); gsub(/\\012/, "\n", p);
                      gsub(/\\134/, "\\", p); if (p == want) found = 1 } END { exit !found }' /proc/self/mountinfo
}

# Waits up to $1 seconds for process $2 to end; true when it has ended.
wait_for_exit() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$2" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_for_exit 15 "$pid"; then
    echo "demo: process $pid did not stop; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  stop "$daemon_pid"
  if [ -n "$mount_point" ] && is_mounted "$mount_point"; then
    echo "demo: $mount_point is still mounted; detaching it" >&2
    fusermount3 -u -z "$mount_point" 2>/dev/null || umount -l "$mount_point" 2>/dev/null
  fi
  stop "$broker_pid"
  # Never descend into a mount that is somehow still attached: that would delete remote files.
  rm -rf --one-file-system "$work"
  if [ -n "$mount_point" ] && is_mounted "$mount_point"; then
    echo "demo: could not detach $mount_point" >&2
    status=1
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export HOME=$work/home XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config \
  XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$work/seed/Projekte"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'Hallo aus dem Laufwerk.\n' > "$work/seed/Willkommen.txt"
printf '# Plan\n\n1. Laufwerk einbinden\n2. Dateien lesen\n' > "$work/seed/Projekte/Plan.md"
# A Word document on the drive, written by korvane-word from a flat OpenDocument text of three pages.
if [ -x "$word" ]; then
  page() { printf '<text:h text:style-name="%s" text:outline-level="1">%s</text:h><text:p>%s</text:p>' "$@"; }
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"'
    printf ' xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"'
    printf ' xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.3"'
    printf ' office:mimetype="application/vnd.oasis.opendocument.text"><office:automatic-styles>'
    printf '<style:style style:name="B" style:family="paragraph"><style:paragraph-properties fo:break-before="page"/></style:style>'
    printf '</office:automatic-styles><office:body><office:text>'
    page Standard "Quartalsbericht Q3" "Der Umsatz stieg gegenüber dem Vorjahr um zwölf Prozent."
    page B "Ausblick" "Für das vierte Quartal erwarten wir eine stabile Nachfrage."
    page B "Anhang" "Zahlen und Tabellen folgen im Jahresbericht."
    printf '</office:text></office:body></office:document>\n'
  } > "$work/Quartalsbericht.fodt"
  "$word" --convert "$work/Quartalsbericht.fodt" "$work/seed/Quartalsbericht.docx"
fi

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

# The daemon, as the user's session would run it (see platform/daemon/korvane-fileproviderd.service).
"$daemon" --plugin "$plugin" --poll 30 2>"$work/daemon.log" &
daemon_pid=$!
echo "file provider daemon running (process $daemon_pid)"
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

# Prints a shell command with the mount point shortened, then runs it.
run() {
  echo "\$ $*" | sed "s|$mount_point|<root>|g"
  "$@"
  echo
}

record=$("$broker" connection --port "$port" --token-file "$work/token" \
  --origin https://drive.example --tenant demo --user-id 7)
key=$(printf '%s' "$record" | python3 -c 'import json,sys; print(json.load(sys.stdin)["accountKey"])')
echo "connection record from the desktop application (token shortened):"
printf '%s\n' "$record" | sed -E 's/("token" *: *"[0-9a-f]{8})[0-9a-f]*"/\1..."/'
echo

configured=$(STDIN_TEXT=$record show configure -) || { printf '%s\n' "$configured"; exit 1; }
printf '%s\n' "$configured"
mount_point=$(printf '%s\n' "$configured" | sed -n '2p' | python3 -c 'import json,sys; print(json.load(sys.stdin)["root"])')

# The daemon notices the new domain and mounts its root folder.
deadline=$((SECONDS + 15))
until is_mounted "$mount_point"; do
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    echo "demo: the daemon ended early; its messages:" >&2
    cat "$work/daemon.log" >&2
    exit 1
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "demo: $mount_point was not mounted within 15 s; the daemon's messages:" >&2
    cat "$work/daemon.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "root folder mounted: <root> = $mount_point"
echo

run ls -l "$mount_point"
run ls -l "$mount_point/Projekte"
run cat "$mount_point/Willkommen.txt"
run cat "$mount_point/Projekte/Plan.md"

# A change made on the broker, through its HTTP API (the token travels in a header file, never on
# a command line).
(umask 077 && printf 'Authorization: Bearer %s\n' "$(head -n 1 "$work/token")" > "$work/auth-header")
id=$(curl -sSf -H @"$work/auth-header" "$url/list?container=root" |
  python3 -c 'import json,sys; print(next(i["id"] for i in json.load(sys.stdin)["items"] if i["name"] == "Willkommen.txt"))')
query=$(python3 -c 'import sys, urllib.parse, uuid
print(urllib.parse.urlencode({"id": sys.argv[1], "base": "", "requestId": str(uuid.uuid4())}))' "$id")
printf 'Hallo aus dem Laufwerk, jetzt auf dem Broker geändert.\n' > "$work/new-content"
echo "on the broker: Willkommen.txt gets new content"
curl -sSf -H @"$work/auth-header" -X PUT --data-binary @"$work/new-content" "$url/save?$query" > /dev/null
echo

show signal "$key"
# The change is there once the daemon has applied it (within a second of the signal).
deadline=$((SECONDS + 5))
until cmp -s "$work/new-content" "$mount_point/Willkommen.txt"; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "demo: the change did not reach the mounted folder within 5 s" >&2
    exit 1
  fi
  sleep 0.1
done
run ls -l "$mount_point"
run cat "$mount_point/Willkommen.txt"

# Writing through the mount: a folder, a file still being written, then saved.
echo "writing through the mount:"
run mkdir "$mount_point/Archiv"
echo "\$ exec {notes}>\"<root>/Notizen.txt\"; printf ... >&\$notes   (the file stays open)"
exec {notes}>"$mount_point/Notizen.txt"
printf 'Notizen aus der Besprechung\n- Laufwerk unter Linux: lesen und schreiben\n' >&"$notes"
echo
echo "while the file is open its upload waits for the last close, so the domain has work pending:"
show status "$key" || true
echo "\$ exec {notes}>&-   (closed: the content is sent)"
exec {notes}>&-
echo
# status answers "saved" only once the daemon has nothing left to send.
deadline=$((SECONDS + 30))
until "$host" status "$key" 2>/dev/null | grep -q '"state" *: *"saved"'; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "demo: the upload was not saved within 30 s; the daemon's messages:" >&2
    cat "$work/daemon.log" >&2
    exit 1
  fi
  sleep 0.2
done
show status "$key"

run mv "$mount_point/Projekte/Plan.md" "$mount_point/Archiv/Plan-2026.md"
run rm "$mount_point/Willkommen.txt"
deadline=$((SECONDS + 30))
until "$host" status "$key" 2>/dev/null | grep -q '"state" *: *"saved"'; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "demo: the rename and deletion were not saved within 30 s" >&2
    exit 1
  fi
  sleep 0.2
done
run ls -lR "$mount_point"

# What the broker holds now, asked over its own API.
echo "on the broker now (its own listing, with the content's sha256):"
python3 - "$url" "$work/auth-header" <<'PY'
import json, sys, urllib.request
url, header = sys.argv[1], open(sys.argv[2]).read().strip()
name, value = header.split(": ", 1)
def listing(container, prefix):
    request = urllib.request.Request(f"{url}/list?container={container}&offset=0&limit=1000", headers={name: value})
    for item in json.load(urllib.request.urlopen(request))["items"]:
        path = prefix + item["name"]
        if item["kind"] == "folder":
            print(f"  {path}/")
            listing(item["id"], path + "/")
        else:
            print(f"  {path}  {item['size']} bytes  sha256 {item['sha256']}")
listing("root", "")
PY
echo "\$ sha256sum <root>/Notizen.txt"
sha256sum "$mount_point/Notizen.txt" | sed "s|$mount_point|<root>|"
echo

# What stays on this device, and what each file is doing, as extended attributes.
echo "keeping a folder on this device (its files are fetched in the background):"
echo "\$ korvane-domains pin <root>/Archiv"
"$domains" pin "$mount_point/Archiv"
deadline=$((SECONDS + 30))
until [ "$(getfattr --only-values -n user.korvane.state "$mount_point/Archiv/Plan-2026.md" 2>/dev/null)" = pinned ]; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "demo: the pinned folder was not fetched within 30 s" >&2
    exit 1
  fi
  sleep 0.2
done
echo "\$ cd <root> && getfattr -R -n user.korvane.state ."
(cd "$mount_point" && getfattr -R -n user.korvane.state .)
echo "\$ korvane-domains status $key"
"$domains" status "$key"
echo

# The drive where desktop users look: GNOME Files with the drive's extension (installed for this
# user as scripts/install-user.sh does), on a private display, saved as a screenshot.
shot=$build/demo-file-manager.png
echo "\$ bash scripts/install-user.sh   (the programs, the unit, the file manager's extension and emblems)"
bash "$root/scripts/install-user.sh" "$build"
echo "the root folder in GNOME Files, each item with its state as an emblem and in the Status column:"
if /usr/bin/python3 "$root/scripts/file_manager_view.py" "$mount_point" "$shot"; then
  echo "screenshot of the window saved as $shot"
else
  echo "(no screenshot of the file manager: see the line above)"
fi
echo

# A document from the drive exported to PDF by a real word processor, hidden: the desktop
# application hands the runner a private source copy; the PDF is written onto the drive.
if [ -x "$word" ] && [ -e "$mount_point/Quartalsbericht.docx" ]; then
  echo "exporting a document from the drive to PDF (WordExportRunner with korvane-word as the word processor):"
  mkdir -p "$XDG_DATA_HOME/applications" "$work/export"
  printf '[Desktop Entry]\nType=Application\nName=Word (korvane-word)\nNoDisplay=true\nExec="%s"\n' "$word" \
    > "$XDG_DATA_HOME/applications/com.microsoft.Word.desktop"
  run cp "$mount_point/Quartalsbericht.docx" "$work/export/Quartalsbericht.docx"
  echo "\$ WordExportRunner <source copy> <root>/Quartalsbericht.pdf <receipt>"
  exported=0
  "$runner" "$work/export/Quartalsbericht.docx" "$mount_point/Quartalsbericht.pdf" "$work/export/receipt.json" ||
    exported=$?
  echo "(exit status $exported)"
  [ "$exported" -eq 0 ] || exit 1
  echo
  run ls -la "$mount_point"
  echo "\$ pdftotext <root>/Quartalsbericht.pdf - | head -n 6"
  pdftotext "$mount_point/Quartalsbericht.pdf" - | head -n 6
  echo
  echo "\$ pdfinfo <root>/Quartalsbericht.pdf | grep Pages"
  pdfinfo "$mount_point/Quartalsbericht.pdf" | grep Pages
  echo
else
  echo "PDF export SKIPPED: korvane-word was not built (the kit headers of package libreofficekit-dev are missing)"
  echo
fi

show status "$key"
echo "\$ korvane-domains list"
"$domains" list
echo
echo "stopping the daemon (unmounts the root folder) and the broker; removing the temporary folder"
