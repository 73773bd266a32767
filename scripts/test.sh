#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: first a normal build,
# then the unit tests again under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
bash scripts/with-test-session.sh ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
bash scripts/build.sh build-asan -DMORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1 \
  bash scripts/with-test-session.sh ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 900 -L 'core|desktop'
