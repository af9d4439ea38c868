#!/usr/bin/env bash
# Installs the Debian packages of the given lists (by default scripts/packages.txt) that are not
# installed yet, in one apt call. Safe to run again: it does nothing when everything is present.
#   scripts/setup.sh [LIST...]    for example scripts/setup.sh scripts/packages-fuzz.txt
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- "$here/packages.txt"
mapfile -t wanted < <(grep -h -v -E '^\s*(#|$)' "$@" | awk '{print $1}')
mapfile -t installed < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${wanted[@]}" 2>/dev/null |
                         awk '$1 == "installed" {print $2}')
missing=()
for p in "${wanted[@]}"; do
  [[ " ${installed[*]} " == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  # Only what the list names and what that depends on (no recommended extras), unpacked without
  # a disk sync per file.
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
fi
