#!/usr/bin/env bash
# The README shows parts of the example files: a fenced block right after a
# line "<!-- example: <file> -->". Every line of such a block, apart from
# lines holding only "...", must stand in that file, in the same order.
set -euo pipefail
root=$1
readme=$root/README.md
blocks=0
shown=$(mktemp)
trap 'rm -f "$shown"' EXIT
while read -r start file; do
  blocks=$((blocks + 1))
  [ -f "$root/$file" ] || { echo "README names a missing example: $file" >&2; exit 1; }
  # The block's lines: from the fence after the marker to the closing fence.
  awk -v start="$start" 'NR == start + 1 { if ($0 !~ /^```/) exit 2; inside = 1; next }
       inside && /^```/ { exit 0 }
       inside && $0 !~ /^[ \t]*\.\.\.[ \t]*$/ { print }' "$readme" > "$shown" || {
    echo "README: no fenced block right after line $start" >&2; exit 1; }
  # Each shown line must come, in order, after the line matched before it.
  awk 'NR == FNR { want[++n] = $0; next }
       i < n && $0 == want[i + 1] { i++ }
       END { if (i < n) { print "README line not in the file, or out of order: " want[i + 1] > "/dev/stderr"; exit 1 } }' \
    "$shown" "$root/$file" || { echo "in the block of $file" >&2; exit 1; }
done < <(grep -n '^<!-- example: .* -->$' "$readme" | sed -E 's/^([0-9]+):<!-- example: (.*) -->$/\1 \2/')
[ "$blocks" -gt 0 ] || { echo "README shows no example" >&2; exit 1; }
echo "$blocks README example blocks match their files"
