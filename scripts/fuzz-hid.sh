#!/usr/bin/env bash
# Builds the HID report descriptor fuzz target with clang (libFuzzer + ASan + UBSan)
# and runs it for a while (FUZZ_SECONDS, default 20) on the captured descriptors as
# seed corpus. Exits non-zero when the fuzzer finds a crash, a leak or a failed
# check; the reproducer is left in build/fuzz-hid/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
script=fuzz-hid.sh
usage='usage: scripts/fuzz-hid.sh [--help] [--version]
Builds the HID report descriptor fuzz target with clang (libFuzzer, ASan, UBSan) into
build/fuzz-hid and runs it for FUZZ_SECONDS seconds (default 20) on the captured descriptors.
A crash, a leak or a failed check fails; the reproducer is left in build/fuzz-hid/artifacts/.
'
. scripts/lib/command-line.sh
for arg in "$@"; do
  tarnwick_common_option "$arg"
  tarnwick_bad_usage "unexpected argument $arg"
done
scripts/install-deps.sh
build=build/fuzz-hid
seconds="${FUZZ_SECONDS:-20}"
cc="${CC_FUZZ:-clang}"
cxx="${CXX_FUZZ:-clang++}"

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DTARNWICK_FUZZ=ON -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target hid_report_descriptor_fuzz

# Seed corpus: the fixtures are hex text; the fuzzer wants their bytes.
seeds="$build/seeds"
corpus="$build/corpus"
mkdir -p "$seeds" "$corpus" "$build/artifacts"
for f in tests/data/hid/*.hex; do
  perl -0777 -ne 's/\s+//g; print pack("H*", $_)' "$f" >"$seeds/$(basename "$f" .hex).bin"
done

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
"$build/fuzz/hid_report_descriptor_fuzz" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/artifacts/" \
  "$corpus" "$seeds"
