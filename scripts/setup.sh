#!/usr/bin/env bash
# Idempotent set-up: Debian packages, a CPython 3.13 venv in .venv, and the
# package with its test dependencies installed into it.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang (with its libFuzzer runtime) builds the saved-model loader fuzzer.
DEB_PACKAGES=(build-essential cmake libeigen3-dev libpcg-cpp-dev libgtest-dev libbenchmark-dev clang-format clang valgrind)

missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python() {
  local candidate
  if candidate=$(command -v python3.13 2>/dev/null) && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    echo "$candidate"; return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    for candidate in "$(pyenv root)"/versions/3.13.*/bin/python3.13; do
      [ -x "$candidate" ] && { echo "$candidate"; return 0; }
    done
  fi
  for candidate in /usr/local/bin/python3.13 /usr/bin/python3.13 "$HOME"/.pyenv/versions/3.13.*/bin/python3.13; do
    [ -x "$candidate" ] && { echo "$candidate"; return 0; }
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  PY=$(find_python) || { echo "setup: CPython 3.13 not found (looked on PATH and under pyenv)" >&2; exit 1; }
  echo "setup: creating .venv with $PY"
  rm -rf .venv
  "$PY" -m venv .venv
fi

VPY=.venv/bin/python
"$VPY" -m pip install -q --upgrade pip
# Build requirements go into the venv so the wheel builds without isolation and
# reuses build/ between runs (incremental rebuilds).
"$VPY" -m pip install -q -r requirements-dev.txt
"$VPY" -m pip install -q --no-build-isolation --no-deps .
echo "setup: done"
