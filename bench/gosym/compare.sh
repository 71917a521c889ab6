#!/bin/sh
# Runs our benchmark and Go's debug/gosym peer on the same executable and
# prints both times per operation and Go's time over ours.
# Usage: compare.sh <gosym_bench> <gosym-peer> <executable>
set -eu
ours=$("$1" --benchmark_format=csv 2>/dev/null)
peer=$("$2" "$3")
printf '%s\n--\n%s\n' "$ours" "$peer" | awk -F'[, ]' '
  /^--$/ { peer = 1; next }
  !peer && /^"?[A-Za-z]/ && $1 != "name" {
    name = $1; gsub(/"/, "", name)
    unit = $5; t = $3
    if (unit == "us") t *= 1e3; else if (unit == "ms") t *= 1e6; else if (unit == "s") t *= 1e9
    ours[name] = t; order[++n] = name
  }
  peer { go[$1] = $2 }
  END {
    printf "%-18s %16s %16s %10s\n", "benchmark", "ours ns/op", "go ns/op", "go/ours"
    for (i = 1; i <= n; i++) {
      k = order[i]
      printf "%-18s %16.1f %16.1f %10.2f\n", k, ours[k], go[k], (ours[k] > 0 ? go[k] / ours[k] : 0)
    }
  }'
