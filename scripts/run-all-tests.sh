#!/usr/bin/env bash
# Builds and runs every test, in every configuration: g++, clang,
# AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer, valgrind
# memcheck, the registry fuzzer for a fixed short time, and the aarch64
# cross build with its tests under qemu-aarch64.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in default clang asan tsan valgrind fuzz aarch64; do
    echo "=== ${preset} ==="
    cmake --workflow --preset "${preset}"
done
