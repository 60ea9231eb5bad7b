#!/bin/sh
# Runs the browser tests; exits 77 (skipped) when there is no browser to drive.
chromium="${CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "browser tests skipped: $chromium not found (apt-get install chromium)"
  exit 77
fi
cd "$(dirname "$0")/../.." && exec npx --no-install vitest run -c vitest.e2e.config.ts
