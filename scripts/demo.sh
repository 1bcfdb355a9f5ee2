#!/usr/bin/env bash
# The main job on the emulated machine.
set -euo pipefail
bin="$1/cli/ktx740upd"
"$bin" --backend sim list
