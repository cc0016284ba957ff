#!/usr/bin/env bash
# Installs what is missing, builds, and runs every suite: C++ and scripts
# through CTest, then the page's lint, unit and browser tests.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$root"

"$root/scripts/setup.sh" || { echo "set-up failed" >&2; exit 1; }

failed=()
# One C++ style for the whole tree (.clang-format).
git ls-files -z '*.cpp' '*.h' ':!ui/' | xargs -0 clang-format --dry-run --Werror 2>/dev/null ||
  { echo "C++ files differ from .clang-format: run clang-format -i on them" >&2; failed+=("C++ format"); }
ctest --test-dir build --output-on-failure --parallel 2 || failed+=("ctest")
# Overlapping bridge calls once more, in the real window of a sanitizer build
# (its page is the one the main build made).
{ cmake --preset asan -DLUMARO_BUILD_UI=OFF >/dev/null &&
  cmake --build build-asan --target lumaro-voice-e2e -j2 >/dev/null &&
  ctest --test-dir build-asan -R native_window_overlapping_calls --output-on-failure; } || failed+=("sanitizer window test")
if [ -f ui/package.json ]; then
  (cd ui && npm run --silent lint) || failed+=("ui lint")
  (cd ui && npm run --silent test) || failed+=("ui unit tests")
  (cd ui && npm run --silent test:browser) || failed+=("ui browser tests")
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "All suites passed."
