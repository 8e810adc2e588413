#!/usr/bin/env bash
# Prints the path of a working CPython X.Y interpreter on this machine, or nothing:
# python X.Y on PATH first, then the newest pyenv installation of X.Y (PYENV_ROOT or
# ~/.pyenv). A candidate counts only if it runs and reports that version (a pyenv shim
# for a version that is not selected does not).
set -u
version="$1"
root="${PYENV_ROOT:-$HOME/.pyenv}"
for candidate in $(command -v "python$version" 2>/dev/null) \
                 $(ls -d "$root"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -rV); do
  if "$candidate" -c "import sys; sys.exit(f'{sys.version_info[0]}.{sys.version_info[1]}' != '$version')" 2>/dev/null; then
    echo "$candidate"
    exit 0
  fi
done
exit 0
