#!/usr/bin/env bash
# Installs the pinned npm "ws" into bench/relay/node_modules for the reference relay and the
# load client.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -f node_modules/ws/package.json ] \
   || [ "$(node -p 'require("./node_modules/ws/package.json").version')" != 8.23.0 ]; then
    npm install --no-audit --no-fund --no-package-lock --silent
fi
