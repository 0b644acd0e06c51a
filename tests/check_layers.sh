#!/usr/bin/env bash
# Each folder under src/ includes only from itself and from folders of a lower
# layer. Prints every include that runs up the layers.
set -euo pipefail
src=$1
declare -A layer=([foundation]=1 [links]=2 [proto]=3 [device]=4 [ops]=5 [connect]=6 [dfu]=7 [capi]=8 [collect]=9)
bad=0
for dir in "$src"/*/; do
  from=$(basename "$dir")
  if [ -z "${layer[$from]:-}" ]; then
    echo "src/$from has no layer"; bad=1; continue
  fi
  while IFS= read -r hit; do
    [[ $hit =~ include[[:space:]]*\"([^/\"]+)/ ]] && to=${BASH_REMATCH[1]}
    [ "$to" = "$from" ] && continue
    if [ -z "${layer[$to]:-}" ] || [ "${layer[$to]}" -ge "${layer[$from]}" ]; then
      echo "${hit#"$src"/}"; bad=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$dir" || true)
done
[ "$bad" -eq 0 ] && echo "layering holds"
exit "$bad"
