#!/usr/bin/env bash
# The library must export its entry points and nothing else: every dynamic symbol it
# defines has to be in the export list.
set -euo pipefail
lib=$1 map=$2
allowed=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort -u)
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
extra=$(comm -23 <(printf '%s\n' "$defined" | sed '/^$/d') <(printf '%s\n' "$allowed"))
if [ -n "$extra" ]; then
  echo "exported but not in $map:"; echo "$extra"; exit 1
fi
echo "exports: $(printf '%s\n' "$defined" | sed '/^$/d' | wc -l) defined, all listed"
