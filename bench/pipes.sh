#!/usr/bin/env bash
# Encrypting 1 GiB through pipes, in one run, best of 3 each:
#   pipe     cat f | rsa-file-crypt-cli encrypt -k pub.pem | cat > out
#   files    rsa-file-crypt-cli encrypt -k pub.pem f          (the same work by file names)
#   openssl  cat f | openssl enc -aes-256-cfb -K .. -iv .. | cat > out
#   age      cat f | age -r RECIPIENT | cat > out
# Files are in /dev/shm, so the disk is out of the picture. Prints the times
# and the ratios of the pipe form to the others (above 1: slower).
#   bench/pipes.sh [SIZE]    (SIZE for head -c; default 1G)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=${1:-1G}
"$root/scripts/install-deps.sh" bench
build=$root/build/bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILECRYPT_UI=OFF -DFILECRYPT_TESTS=OFF >/dev/null
cmake --build "$build" --target rsa-file-crypt-cli >/dev/null
cli=$build/cli/rsa-file-crypt-cli

work=$(mktemp -d /dev/shm/filecrypt-pipes-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c "$size" /dev/urandom > f
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out key.pem 2>/dev/null
openssl pkey -in key.pem -pubout -out pub.pem
age-keygen -o age.key 2>/dev/null
recipient=$(age-keygen -y age.key)
aes_key=$(openssl rand -hex 32)
iv=$(openssl rand -hex 16)
export cli recipient aes_key iv

declare -A command=(
  [pipe]='cat f | "$cli" encrypt -k pub.pem | cat > out'
  [files]='"$cli" encrypt -q -k pub.pem f'
  [openssl]='cat f | openssl enc -aes-256-cfb -K "$aes_key" -iv "$iv" | cat > out'
  [age]='cat f | age -r "$recipient" | cat > out'
)
order=(pipe files openssl age)
declare -A best

# Rounds take every form in turn, so that a slow moment of the machine
# touches all of them alike.
for round in 1 2 3; do
  for name in "${order[@]}"; do
    rm -f out f.enc
    start=$(date +%s%N)
    bash -c "set -o pipefail; ${command[$name]}"
    end=$(date +%s%N)
    t=$((end - start))
    if [ -z "${best[$name]:-}" ] || [ "$t" -lt "${best[$name]}" ]; then best[$name]=$t; fi
  done
done

bytes=$(stat -c %s f)
printf '%-8s %9s %10s\n' form seconds 'MiB/s'
for name in "${order[@]}"; do
  awk -v n="$name" -v t="${best[$name]}" -v b="$bytes" \
    'BEGIN { printf "%-8s %9.3f %10.1f\n", n, t / 1e9, b / 1048576 / (t / 1e9) }'
done
echo
for other in files openssl age; do
  awk -v o="$other" -v p="${best[pipe]}" -v t="${best[$other]}" \
    'BEGIN { printf "pipe / %-8s %.2f\n", o, p / t }'
done
