#!/usr/bin/env bash
# Runs the benchmarks and prints tables of the figures as ratios against
# references measured in the same run. Every figure is the median of
# interleaved rounds (the forms compared run in turn within each round) with
# the minimum and maximum beside it, and each table says the load average
# it was taken under (bench/common.py):
#   bench/run.sh [--quick]   everything: the throughput, whole-process, -j and memory tables, then the
#                            parts below (--quick: small sizes, counts and rounds, a few minutes; for trying it out)
#   bench/run.sh --cli       only rsa-file-crypt-cli on 16 files of 64 MiB: -j 1, -j N/2 and all N cores
#   bench/run.sh --small     only many small files (1,000 x 64 KiB, 10,000 x 1 KiB) against cp -r and the
#                            RSA ceiling of openssl speed, with -j 1, -j N/2 and -j N; BENCH_BASELINE=CLI
#                            adds another build's program at -j N/2 and -j N on the same files
#   bench/run.sh --keygen    only key generation's distribution: 30 of ours against 30 of openssl genpkey
#   bench/run.sh --disk      only a 1 GiB file on the real disk (/var/tmp, or BENCH_DISK_DIR) against tmpfs,
#                            and many small files there (10,000 x 1 KiB, 1,000 x 64 KiB) against cp -r + sync -f
#   bench/run.sh --pipes     only 1 GiB through pipes against the same by file names, openssl enc and age
#   bench/run.sh --start     only whole small processes: 1 KiB encrypt, decrypt and --version against openssl
#   bench/run.sh --window    only the desktop program's time to its window first shown, against a minimal
#                            Qt window with the same three buttons, under Xvfb and Qt's offscreen platform
#   bench/run.sh --together  only more files than cores (100 x 16 MiB) at the default -j: processor time
#                            per GiB, user and system apart, and the wall time, against the same files in
#                            runs of as many files as cores (one chain per core) and against dd copying
#                            them (the kernel's share); BENCH_BASELINE=CLI adds another build's program
#                            (say main's) on the same files
#   bench/run.sh --reduced   as the full run without the 4 GiB files, in 3 rounds, 15 key pairs in the
#                            spread: for a busy machine, where the full run would take too long
# The part options may be combined with each other and with --quick or --reduced.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

quick=0
parts=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --reduced) quick=2 ;;
    --cli | --small | --keygen | --disk | --pipes | --start | --window | --together) parts+=("${arg#--}") ;;
    *) echo "usage: $0 [--quick | --reduced] [--cli] [--small] [--keygen] [--disk] [--pipes] [--start] [--window]" \
         "[--together]" >&2
       exit 2 ;;
  esac
done
everything=0
[ ${#parts[@]} -eq 0 ] && everything=1 && parts=(cli small keygen disk pipes start window together)
wants() { local p; for p in "${parts[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }

"$root/scripts/install-deps.sh" bench
build=$root/build/bench
ui=OFF targets=(throughput_bench peak_memory rsa-file-crypt-cli)
wants window && ui=ON targets+=(rsa-file-crypt minimal_window first_shown_probe)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_BENCH=ON -DFILECRYPT_UI=$ui \
  -DFILECRYPT_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

sizes=1M,64M,1G,4G; big=1G,4G; peak_sizes="1G 4G"; keygen_runs=15; rounds=5
small_sets=1000x64K,10000x1K; speed_seconds=2; spread_runs=30; disk_size=1G; pipe_size=1G; start_rounds=40
window_rounds=30; together_files=100; together_size=16M
disk_small_sets=10000x1K,1000x64K
if [ "$quick" = 2 ]; then
  sizes=1M,64M,1G; big=1G; peak_sizes="1G"; keygen_runs=5; rounds=3; spread_runs=15
fi
if [ "$quick" = 1 ]; then
  sizes=1M,64M; big=64M; peak_sizes="64M 256M"; keygen_runs=3; rounds=3
  small_sets=200x64K,1000x1K; speed_seconds=1; spread_runs=5; disk_size=64M; pipe_size=64M; start_rounds=10
  window_rounds=10; together_files=20; together_size=4M
  disk_small_sets=1000x1K,200x64K
fi
report=(python3 "$root/bench/report.py" --build "$build" --sizes "$sizes" --big "$big" --rounds "$rounds"
        --cli-rounds "$rounds" --peak-sizes "$peak_sizes" --keygen-runs "$keygen_runs")

if [ "$everything" = 1 ]; then
  "${report[@]}"
elif wants cli; then
  "${report[@]}" --only-cli
fi
if wants small; then
  echo; python3 "$root/bench/small_files.py" --build "$build" --sets "$small_sets" --rounds "$rounds" \
    --speed-seconds "$speed_seconds" ${BENCH_BASELINE:+--baseline "$BENCH_BASELINE"}
fi
if wants keygen; then
  echo; python3 "$root/bench/keygen_spread.py" --build "$build" --runs "$spread_runs"
fi
if wants disk; then
  echo; python3 "$root/bench/disk.py" --build "$build" --size "$disk_size" --runs "$rounds" \
    --disk-dir "${BENCH_DISK_DIR:-/var/tmp}"
  echo; python3 "$root/bench/disk_small_files.py" --build "$build" --sets "$disk_small_sets" --rounds "$rounds" \
    --disk-dir "${BENCH_DISK_DIR:-/var/tmp}"
fi
if wants pipes; then
  echo; python3 "$root/bench/pipes.py" --build "$build" --size "$pipe_size" --rounds "$rounds"
fi
if wants start; then
  echo; python3 "$root/bench/start.py" --build "$build" --rounds "$start_rounds"
fi
if wants window; then
  echo; python3 "$root/bench/window.py" --build "$build" --rounds "$window_rounds"
fi
if wants together; then
  echo; python3 "$root/bench/together.py" --build "$build" --files "$together_files" --size "$together_size" \
    --rounds "$rounds" ${BENCH_BASELINE:+--baseline "$BENCH_BASELINE"}
fi
