#!/usr/bin/env bash
# A short run of every fuzz target, for scripts/test: runs the targets of its clang build
# (build/sanitize, where the libraries already carry the fuzzing hooks, so nothing is compiled
# a second time) over each seed corpus plus 20000 executions or 10 s, whichever ends first.
# Exits non-zero on a finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
exec "$root/scripts/fuzz" --build "$root/build/sanitize" --runs 20000 --time 10 "$@"
