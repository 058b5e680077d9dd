#!/usr/bin/env bash
# Builds and runs every test: the default build (g++), clang, and the
# sanitizer builds (AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in default clang asan tsan fuzz; do
    echo "=== ${preset} ==="
    cmake --workflow --preset "${preset}"
done
