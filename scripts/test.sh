#!/usr/bin/env bash
# The project's test command: bootstrap, configure, build and run every test
# under AddressSanitizer and UndefinedBehaviorSanitizer (preset dev, or the one
# given). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
scripts/bootstrap.sh
scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
# A short run of every fuzz target (skipped, saying why, without a suitable
# clang).
FUZZ_SECONDS="${FUZZ_SECONDS:-10}" scripts/fuzz_smoke.sh
