#!/usr/bin/env bash
# The demo: builds the worker and the development stack, then runs
# `vostrel-devstack demo`: an appliance and an agent on loopback, the worker
# in a sandbox drives root, the sample actions of examples/demo-actions.json
# queued and run in one batch, a table of their outcomes, and the worker
# stopped with SIGTERM. Exits with the demo's code (0 when all went well).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
scripts/bootstrap.sh
scripts/build.sh "$preset" >/dev/null
exec "build/$preset/tools/devstack/vostrel-devstack" demo \
  --worker "build/$preset/vostrel-actions" --actions examples/demo-actions.json
