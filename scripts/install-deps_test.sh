#!/bin/bash
# install-deps.sh while another package manager holds apt's locks: it waits
# for them, saying so, and stops at once for any other failure. dpkg-query
# (one package missing), apt-get and sudo are stand-ins that touch nothing
# of the machine: apt-get refuses as apt does for a held lock as often as
# the case says, and notes each call with its arguments and LC_ALL.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"
cat >"$dir/bin/dpkg-query" <<'EOF'
#!/bin/sh
for a in "$@"; do last=$a; done
if [ "$last" = "g++" ]; then echo "unknown ok not-installed"; else echo "install ok installed"; fi
EOF
cat >"$dir/bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
cat >"$dir/bin/apt-get" <<'EOF'
#!/bin/bash
# The step is the first argument that is no option (or an option's value).
step=""
skip=0
for a in "$@"; do
  if ((skip)); then skip=0; continue; fi
  case $a in
    -o) skip=1 ;;
    -*) ;;
    *) step=$a; break ;;
  esac
done
echo "$step LC_ALL=${LC_ALL:-} $*" >>"$CASE_DIR/calls"
left=$(cat "$CASE_DIR/locked-$step" 2>/dev/null || echo 0)
if ((left > 0)); then
  echo $((left - 1)) >"$CASE_DIR/locked-$step"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  exit 100
fi
if [[ -e "$CASE_DIR/fail-$step" ]]; then
  echo "E: Unable to locate package g++" >&2
  exit 100
fi
EOF
chmod +x "$dir/bin/"*

fail() {
  echo "$case: $*" >&2
  echo "--- its output:" >&2
  cat "$CASE_DIR/out" >&2
  echo "--- apt-get's calls:" >&2
  cat "$CASE_DIR/calls" >&2 || true
  exit 1
}

# run <wait> <setup...>: install-deps.sh in a case folder of its own; its
# status in $status, its output in $CASE_DIR/out.
run() {
  export CASE_DIR="$dir/$case"
  mkdir "$CASE_DIR"
  touch "$CASE_DIR/calls"
  local wait=$1
  shift
  for setup in "$@"; do echo "${setup#*=}" >"$CASE_DIR/${setup%%=*}"; done
  status=0
  PATH="$dir/bin:$PATH" VX_APT_LOCK_WAIT=$wait bash scripts/install-deps.sh >"$CASE_DIR/out" 2>&1 || status=$?
}
calls() { grep -c "^$1 " "$CASE_DIR/calls" || true; }

case="the package lists locked twice"
run 300 locked-update=2
((status == 0)) || fail "exit status $status"
[[ $(calls update) == 3 && $(calls install) == 1 ]] || fail "apt-get update 3 times and install once expected"
[[ $(grep -c "waiting for it, at most 300 s" "$CASE_DIR/out") == 1 ]] || fail "no single line saying that it waits"
grep -q "another package manager is at work (Could not get lock /var/lib/apt/lists/lock. It is held by process 4242" \
  "$CASE_DIR/out" || fail "the line does not name the lock and its holder"
grep -q "E: Could not get lock" "$CASE_DIR/out" && fail "apt's refusal shown although the step went through"
install=$(grep "^install " "$CASE_DIR/calls")
[[ $install =~ LC_ALL=C\ -o\ DPkg::Lock::Timeout=([0-9]+)\ install\ -y\ -q\ --no-install-recommends\ g\+\+$ ]] ||
  fail "install called as '$install'"
((BASH_REMATCH[1] > 0 && BASH_REMATCH[1] <= 300)) || fail "dpkg's locks waited for ${BASH_REMATCH[1]} s"

case="locked for longer than the wait"
run 0 locked-update=1000
((status == 100)) || fail "exit status $status, not apt's 100"
[[ $(calls update) == 1 && $(calls install) == 0 ]] || fail "apt-get update once and no install expected"
grep -q "E: Could not get lock /var/lib/apt/lists/lock" "$CASE_DIR/out" || fail "apt's refusal not shown"
grep -q "apt is still locked after 0 s" "$CASE_DIR/out" || fail "no line saying that it gave up"

case="another failure"
run 300 fail-install=1
((status == 100)) || fail "exit status $status, not apt's 100"
[[ $(calls update) == 1 && $(calls install) == 1 ]] || fail "apt-get update and install once each expected"
grep -q "E: Unable to locate package g++" "$CASE_DIR/out" || fail "apt's error not shown"
grep -q "waiting" "$CASE_DIR/out" && fail "waited for a failure that is no lock"

echo "install-deps waits for apt's locks, and only for them"
