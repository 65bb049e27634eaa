#!/usr/bin/env bash
# Runs the quorvel desktop application.
set -euo pipefail
echo "quorvel: the desktop application does not exist yet; only the storage core is built so far." >&2
echo "Run the tests instead: bash tools/test.sh" >&2
exit 1
