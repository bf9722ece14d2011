#!/usr/bin/env bash
# Build check for test objects compiled once for every variant: fails when one
# of them defines an inline function or template instance that a variant's
# library also defines and whose library copy holds FMA or F16C instructions.
# The linker keeps a single copy, so the library would compute differently in
# its test program than in the shipped one.
# Usage: check-shared-tests.sh NM OBJDUMP OBJECT_DIR LIBRARY...
set -euo pipefail
nm=$1 objdump=$2 object_dir=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

find "$object_dir" -path '*-shared.dir/*' \( -name '*.o' -o -name '*.obj' \) > "$tmp/objects"
if [ ! -s "$tmp/objects" ]; then
  echo "no shared test objects under $object_dir"
  exit 1
fi
xargs "$nm" --defined-only -g < "$tmp/objects" | awk 'NF == 3 { print $3 }' | sort -u > "$tmp/tests"
"$nm" --defined-only -g "$@" | awk 'NF == 3 { print $3 }' | sort -u > "$tmp/libraries"
comm -12 "$tmp/tests" "$tmp/libraries" > "$tmp/common"

# Library functions whose code fuses multiply-adds or converts halves in hardware.
"$objdump" -d --no-show-raw-insn "$@" | awk '
  /^[0-9a-f]+ <[^ ]+>:$/ { name = $2; sub(/^</, "", name); sub(/>:$/, "", name); next }
  name != "" && /\tv(f(n?m(add|sub)|maddsub|msubadd)|cvtph2ps|cvtps2ph)/ { print name }' |
  sort -u > "$tmp/float"
comm -12 "$tmp/common" "$tmp/float" > "$tmp/differing"

echo "$(wc -l < "$tmp/objects") shared test objects; $(wc -l < "$tmp/common") symbols defined in them and in the" \
  "libraries; $(wc -l < "$tmp/differing") of those with FMA or F16C code in the libraries"
if [ -s "$tmp/differing" ]; then
  echo "Keep the tests that define these per variant, or build the library copy without contraction:"
  c++filt < "$tmp/differing"
  exit 1
fi
