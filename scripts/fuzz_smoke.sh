#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzzer.cpp) with clang in build/fuzz and
# runs each for a short time: FUZZ_SECONDS (default 20) per target, starting
# from the seeds in fuzz/corpus/<target>. Exits non-zero when a target finds a
# crash (the input is kept under build/fuzz/artifacts). Skips, saying why, when
# no clang able to build the project is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"

# The fuzz build needs clang 16 or later (libstdc++'s std::expected) and the
# libFuzzer runtime; take the newest clang that has both.
cxx=""
for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  command -v "$candidate" >/dev/null 2>&1 || continue
  major="$("$candidate" -dumpversion | cut -d. -f1)"
  [ "$major" -ge 16 ] || continue
  probe="$(mktemp -d)"
  if echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    "$candidate" -x c++ -fsanitize=fuzzer - -o "$probe/probe" >/dev/null 2>&1; then
    cxx="$candidate"
  fi
  rm -rf "$probe"
  [ -n "$cxx" ] && break
done
if [ -z "$cxx" ]; then
  if command -v clang++ >/dev/null 2>&1; then
    echo "fuzz smoke: SKIPPED: no clang 16 or later with the libFuzzer runtime" \
      "(clang++ is $(clang++ -dumpversion); bootstrap installs clang-16 and libclang-rt-16-dev)"
  else
    echo "fuzz smoke: SKIPPED: clang++ is not installed"
  fi
  exit 0
fi
cc="${cxx/clang++/clang}"
echo "fuzz smoke: building with $cxx ($("$cxx" -dumpversion))"

CC="$cc" CXX="$cxx" cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVOSTREL_FUZZ=ON -DVOSTREL_BUILD_TESTS=OFF -DVOSTREL_BUILD_BENCH=OFF >/dev/null
targets=()
for source in fuzz/*_fuzzer.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build build/fuzz -j 2 --target "${targets[@]}"

mkdir -p build/fuzz/artifacts
for target in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
  echo "fuzz smoke: running $target for ${seconds}s"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$target-" "$corpus" "${seeds[@]}"; then
    echo "fuzz smoke: FAILED: $target found a crash; input under build/fuzz/artifacts/"
    exit 1
  fi
done
echo "fuzz smoke: passed (${#targets[@]} target(s), ${seconds}s each)"
