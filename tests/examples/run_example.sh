#!/usr/bin/env bash
# Runs one example against a simulated hand on a pseudo-terminal and checks
# what it printed and did.
#   run_example.sh detect <simulated hand> <detect_example>
#   run_example.sh demo   <simulated hand> <demo_host>
#   run_example.sh dfu    <simulated hand with bootloader> <dfu_example>
#   run_example.sh python <simulated hand> <motor_status.py> <library>
set -euo pipefail
mode=$1 sim=$2 example=$3
work=$(mktemp -d)
coproc SIM { exec "$sim"; }
trap 'kill "$SIM_PID" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r word port <&"${SIM[0]}"
[ "$word" = "PTY" ] || { echo "simulated hand did not start" >&2; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs the example, shows its output, and fails unless it exits with `want`.
run() {
  local want=$1 rc=0
  shift
  "$@" > "$work/out" 2>&1 || rc=$?
  cat "$work/out"
  [ "$rc" -eq "$want" ] || fail "exit status $rc, wanted $want"
}
has() { grep -qE -- "$1" "$work/out" || fail "no line matching: $1"; }

case $mode in
  detect)
    run 0 "$example" "$port"
    has "^auto_detect_device: $port, protocol 1, 115200 bit/s, slave 1$"
    has "^nimbal_auto_detect: $port, 115200 bit/s, slave 1, hardware type 10, serial number "
    [ "$(grep -c '^  positions' "$work/out")" -eq 2 ] || fail "motor positions not read twice"
    ;;
  demo)
    run 0 "$example" "$port"
    has "^Motor status in the grip:"
    has "^Hand closed\.$"
    ;;
  dfu)
    # A start the library refuses (no such file) reports nothing.
    run 1 "$example" "$port" "$work/missing.bin"
    has "^the update did not start$"
    grep -qE "^slave 1: " "$work/out" && fail "a refused start reported a state"
    head -c 5000 /dev/urandom > "$work/fw.bin"
    run 0 "$example" "$port" "$work/fw.bin"
    has "^slave 1: starting$"
    has "^slave 1: 100%$"
    diff <(grep -E '^slave 1: [a-z]+$' "$work/out") - <<'STATES' || fail "states out of order"
slave 1: starting
slave 1: started
slave 1: transfer
slave 1: completed
STATES
    echo "image $work/fw.bin" >&"${SIM[1]}"
    read -r word same <&"${SIM[0]}"
    [ "$word $same" = "IMAGE 1" ] || fail "the bootloader does not hold the image ($word $same)"
    ;;
  python)
    lib=$4
    preload=""
    # A sanitized library needs its runtimes loaded ahead of the interpreter.
    # (ldd's whole output first: grep -q stopping early would fail the pipe.)
    deps=$(ldd "$lib")
    if grep -q libasan <<< "$deps"; then
      preload=$(awk '/libasan|libubsan/ {print $3}' <<< "$deps" | tr '\n' ' ')
      export ASAN_OPTIONS=detect_leaks=0
    fi
    run 0 env LD_PRELOAD="$preload" python3 "$example" "$port" "$lib"
    has "^positions +\[[0-9]+(, [0-9]+){5}\]$"
    has "^states +\[[0-9]+(, [0-9]+){5}\]$"
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "quit" >&"${SIM[1]}"
