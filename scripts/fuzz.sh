#!/usr/bin/env bash
# Builds every libFuzzer target (*_fuzzer) with clang, AddressSanitizer and UBSan (the shared
# sanitizer runtime, so that the shared frameworks link too), and runs
# each one briefly on a copy of its seeds (fuzz/**/corpus/<target>/).
# FUZZ_SECONDS (default 20) is the time per target. A crash fails the script and leaves
# the reproducer in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
script=fuzz.sh
usage='usage: scripts/fuzz.sh [--help] [--version]
Builds every libFuzzer target with clang, ASan and UBSan into build/fuzz and runs each one for
FUZZ_SECONDS seconds (default 20) on its seeds. A crash fails; its reproducer is left in
build/fuzz/artifacts/.
'
. scripts/lib/command-line.sh
for arg in "$@"; do
  tarnwick_common_option "$arg"
  tarnwick_bad_usage "unexpected argument $arg"
done
scripts/install-deps.sh
seconds="${FUZZ_SECONDS:-20}"
build=build/fuzz

# The shared sanitizer runtime lives in clang's own folder: the programs and the shared
# frameworks find it there.
runtime_dir=$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.so)")
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined -shared-libsan -Wl,-rpath,$runtime_dir" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined -shared-libsan -Wl,-rpath,$runtime_dir" \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCHMARKS=OFF >/dev/null

mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*_fuzzer\):.*/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets" >&2
  exit 1
fi
cmake --build "$build" --target "${targets[@]}"

mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  while IFS= read -r seeds; do
    cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  done < <(find fuzz -type d -path "*/corpus/$target")
  echo "fuzz: $target for ${seconds}s" >&2
  # Preloaded, the shared runtime comes first in the library list, as ASan requires.
  LD_PRELOAD="$runtime_dir/libclang_rt.asan-x86_64.so" \
  "$binary" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$corpus"
done
