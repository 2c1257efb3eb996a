#!/usr/bin/env bash
# Records Hercules' TN3270 opening as s3270 sees it, for the client tests:
#   hercules_opening.txt  one line per host read ("< hex") and per answer
#                         s3270 sent ("> hex"), in order;
#   hercules_screen.txt   s3270's ReadBuffer(Ebcdic) of the screen that
#                         followed, its "data: " lines only.
# Needs the Debian packages hercules and s3270. Run by hand; the outputs are
# committed beside this script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=${PORT:-39270}
work=$(mktemp -d)
trap 'kill -- -"$herc" 2>/dev/null || true; rm -rf "$work"' EXIT

cat >"$work/herc.cnf" <<CNF
CPUSERIAL 000611
CPUMODEL 3090
MAINSIZE 16
NUMCPU 1
ARCHMODE S/370
CNSLPORT 127.0.0.1:$port
0010 3270
CNF

# Hercules reads commands from standard input; keep it open while it runs.
# It runs in a session of its own, so the whole group ends with the script.
setsid bash -c 'cd "$1" && sleep 60 | hercules -d -f herc.cnf' _ "$work" >"$work/herc.log" 2>&1 &
herc=$!
for _ in $(seq 50); do
  grep -q "Waiting for console connection" "$work/herc.log" 2>/dev/null && break
  sleep 0.2
done

printf 'Connect(127.0.0.1:%s)\nWait(5,Output)\nReadBuffer(Ebcdic)\nDisconnect()\nQuit()\n' "$port" |
  timeout 30 s3270 -model 3279-2 -trace -tracefile "$work/trace.txt" >"$work/out.txt"

grep '^data: ' "$work/out.txt" >"$here/hercules_screen.txt"

# A trace line "< 0x20  hex" continues the host read that the last
# "Host socket read complete" began; "> 0x0   hex" begins one answer and
# "> 0x20  hex" continues it.
awk '
  function flush() { if (cur != "") print kind " " cur; cur = "" }
  /Host socket read complete/ { flush(); kind = "<"; next }
  /^< 0x/ { cur = cur $3; next }
  /^> 0x0 / { flush(); kind = ">"; cur = $3; next }
  /^> 0x/ { cur = cur $3; next }
  END { flush() }
' "$work/trace.txt" >"$here/hercules_opening.txt"
echo "recorded $(grep -c '^<' "$here/hercules_opening.txt") host reads"
