#!/usr/bin/env bash
# own_display.sh, as the window tests use it: eight started at once all get a
# display at the same time, each a different one that takes the command's
# connection; a client without the display's cookie is refused; the
# command's status comes back; the server and the folder go with the
# command.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'exec 3>&- 4>&-; rm -rf "$work"' EXIT

# Connects to $DISPLAY (libX11 through ctypes: no X client tool is needed).
cat >"$work/connect.py" <<'EOF'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
sys.exit(0 if x.XOpenDisplay(None) else 1)
EOF
# Each command tells, on the fifo "ready", its display, whether it connects
# with and without the cookie and where its folders are, then holds its
# display until the fifo "go" gives it a line (at most 2 minutes, should
# this test end first). Both fifos are opened for reading and writing, so
# no open waits and no read ends early.
mkfifo "$work/ready" "$work/go"
exec 3<>"$work/ready" 4<>"$work/go"
client='
  with=no without=no
  /usr/bin/python3 "$1" && with=yes
  XAUTHORITY=/dev/null /usr/bin/python3 "$1" 2>/dev/null && without=yes
  echo "$DISPLAY $with $without $XAUTHORITY $XDG_CACHE_HOME" >"$2"
  read -r -t 120 line <>"$3"
'
count=8
pids=()
for _ in $(seq "$count"); do
  bash "$here/own_display.sh" bash -c "$client" client "$work/connect.py" "$work/ready" "$work/go" &
  pids+=($!)
done

fail() { echo "FAIL: $*" >&2; exit 1; }
displays=() files=()
for _ in $(seq "$count"); do
  read -r -t 120 -u 3 display with without auth cache || fail "only ${#displays[@]} of $count displays came up"
  [[ $display =~ ^:[0-9]+$ ]] || fail "display '$display'"
  [[ $with == yes ]] || fail "no connection to $display with its cookie"
  [[ $without == no ]] || fail "a connection to $display without its cookie"
  [[ -d $cache ]] || fail "no cache folder '$cache'"
  displays+=("$display") files+=("$auth" "$cache")
done
distinct=$(printf '%s\n' "${displays[@]}" | sort -u | wc -l)
((distinct == count)) || fail "displays at once: ${displays[*]}"

for _ in $(seq "$count"); do echo go >&4; done
for pid in "${pids[@]}"; do wait "$pid" || fail "a command ended with status $?"; done
# A server is known by its cookie file, on its command line.
for file in "${files[@]}"; do
  [[ ! -e $file ]] || fail "$file is left"
  ! pgrep -f -- "-auth $file" >/dev/null || fail "the server of $file still runs"
done

# The command's status, a failing one too, is the status of the run.
for status in 0 1 7; do
  got=0
  bash "$here/own_display.sh" sh -c "exit $status" || got=$?
  ((got == status)) || fail "status $status came back as $got"
done
echo "own_display.sh: $count displays at once (${displays[*]}), statuses passed on"
