#!/usr/bin/env bash
# Runs the benchmarks and prints a table of the figures as ratios:
#   bench/run.sh [--quick]     (--quick: 64 MiB files, 3 key generations; for trying it out)
#   bench/run.sh --cli         (only rsa-file-crypt-cli on 16 files of 64 MiB, all cores against -j 1)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" bench
build=$root/build/bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_BENCH=ON -DFILECRYPT_UI=OFF \
  -DFILECRYPT_TESTS=OFF >/dev/null
cmake --build "$build" --target throughput_bench peak_memory rsa-file-crypt-cli

sizes=1M,64M,1G,4G; big=1G,4G; peak_sizes="1G 4G"; keygen_runs=15
if [ "${1:-}" = --quick ]; then sizes=1M,64M; big=64M; peak_sizes="64M 256M"; keygen_runs=3; fi
only_cli=()
[ "${1:-}" = --cli ] && only_cli=(--only-cli)

exec python3 "$root/bench/report.py" --build "$build" --sizes "$sizes" --big "$big" \
  --peak-sizes "$peak_sizes" --keygen-runs "$keygen_runs" "${only_cli[@]}"
