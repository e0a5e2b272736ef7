#!/usr/bin/env bash
# A short run of every fuzz target, for scripts/test: builds them with clang in build/fuzz and
# runs each over its seed corpus plus 20000 executions or 10 s, whichever ends first. Exits
# non-zero on a finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
exec "$root/scripts/fuzz" --runs 20000 --time 10 "$@"
