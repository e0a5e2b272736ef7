#!/usr/bin/env bash
# Runs "$@" with the locale a service, a container or CI gives the helper: no locale
# variables at all, as under a service manager that passes none on.
#     with-service-locale.sh <command> [args...]
set -euo pipefail
exec env -u LANG -u LANGUAGE -u LC_ALL -u LC_COLLATE -u LC_CTYPE -u LC_MESSAGES "$@"
