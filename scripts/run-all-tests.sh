#!/usr/bin/env bash
# Builds and runs every test, in every configuration: g++, clang,
# AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer, valgrind
# memcheck, and the registry fuzzer for a fixed short time.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in default clang asan tsan valgrind fuzz; do
    echo "=== ${preset} ==="
    cmake --workflow --preset "${preset}"
done
