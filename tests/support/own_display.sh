#!/usr/bin/env bash
# own_display.sh <command...>: runs the command on an X display of its own,
# an Xvfb server that lives as long as the command, and returns its status.
# Any number of these may start at once: the server takes the first display
# number whose socket it can bind (-displayfd) and tells it once it takes
# connections, where a number picked by looking for free lock files could be
# picked by two at once. Only holders of the display's cookie (a new one each time, in a
# file only this run reads) may connect; the server listens on no TCP port.
# The screen is 1280x1024 at 24 bits. The command also gets cache and data
# folders of its own (XDG_CACHE_HOME, XDG_DATA_HOME; a test may set others):
# what WebKit keeps there is named after the program, whose tests run side by
# side, each in a process of its own.
set -euo pipefail
(($#)) || { echo "usage: own_display.sh <command...>" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/vx-display.XXXXXX")
server=
finish() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  # A process the command left may still write there; what it leaves stays.
  rm -rf "$dir" 2>/dev/null || true
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The server reads every cookie of its -auth file, whatever display the entry
# names; the clients look for one of the display's own number, added below
# once the number is known.
auth=$dir/Xauthority
cookie=$(mcookie)
touch "$auth"
xauth -q -f "$auth" add :0 . "$cookie"
mkfifo "$dir/number"
Xvfb -displayfd 3 -auth "$auth" -nolisten tcp -screen 0 1280x1024x24 3>"$dir/number" >"$dir/log" 2>&1 &
server=$!
# The number comes once the server takes connections; an end of file
# without it means the server did not start.
if ! read -r -t 60 number <"$dir/number" || [[ ! $number =~ ^[0-9]+$ ]]; then
  echo "own_display.sh: Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
xauth -q -f "$auth" add ":$number" . "$cookie"

mkdir "$dir/cache" "$dir/data"
export XDG_CACHE_HOME=$dir/cache XDG_DATA_HOME=$dir/data
status=0
DISPLAY=:$number XAUTHORITY=$auth "$@" || status=$?
exit "$status"
