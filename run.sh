#!/usr/bin/env bash
# Installs what is missing, builds, and starts Lumaro Rorev.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$root/scripts/setup.sh"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found. To run the app on a virtual display:" >&2
  echo "  xvfb-run -a -s '-screen 0 1920x1080x24' $root/build/lumaro-voice" >&2
  exit 1
fi
exec "$root/build/lumaro-voice"
