#!/usr/bin/env bash
# Times `zorvel ps` against a private daemon with 20 defined servers, beside
# a minimal C client sending the same request, and prints the ratio. Also
# reports the binary's size and the start-up time of `zorvel --help`.
# Usage: bench/cli_ps.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-200}"
zorvel="$build/zorvel"
[ -x "$zorvel" ] || { echo "no $zorvel; run make first" >&2; exit 1; }

work="$(mktemp -d)"
trap 'kill "$daemon" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" USERNAME="bench$$"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cd "$work"
printf 'daemon:\n    server_path: ./mcpserver.json\n    cache:\n        enabled: false\n' > zorvel.yml
{
  printf '{"mcpServers":{'
  for i in $(seq 1 20); do
    [ "$i" -gt 1 ] && printf ','
    printf '"s%02d":{"command":"/bin/true"}' "$i"
  done
  printf '}}'
} > mcpserver.json

cc -O2 -o "$work/raw_ps" "$root/bench/raw_ps.c"
"$zorvel" daemon run > daemon.log 2>&1 &
daemon=$!
sock="$XDG_RUNTIME_DIR/zorvel-$USERNAME.sock"
for _ in $(seq 1 100); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { cat daemon.log; exit 1; }

# Median wall time, in microseconds, of RUNS runs of a command.
median_us() {
  local -a times=()
  for _ in $(seq 1 "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

# Interleave the two so drift in machine speed hits both alike.
zps=() raw=()
for _ in 1 2 3 4 5; do
  zps+=("$(median_us "$zorvel" ps)")
  raw+=("$(median_us "$work/raw_ps" "$sock")")
done
med() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
z=$(med "${zps[@]}") r=$(med "${raw[@]}")
help=$(median_us "$zorvel" --help)
echo "zorvel ps:        ${z} us (median of 5 medians of $runs runs)"
echo "raw C client:     ${r} us"
awk -v z="$z" -v r="$r" 'BEGIN { printf "ratio ps / raw:   %.2f (target <= 1.5)\n", z / r }'
echo "zorvel --help:    ${help} us"
echo "binary size:      $(stat -c %s "$zorvel") bytes"
