#!/usr/bin/env bash
# Brings a machine to the point where the project builds: Debian packages,
# a .venv with CPython 3.13 and the PyPI packages. Each step is skipped when
# what it makes is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBS="libeigen3-dev libpcg-cpp-dev libgtest-dev"
need_debs=0
[ -f /usr/include/eigen3/Eigen/Dense ] || need_debs=1
[ -f /usr/include/pcg_random.hpp ] || need_debs=1
[ -f /usr/include/gtest/gtest.h ] || need_debs=1
if [ "$need_debs" = 1 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "bootstrap: installing $DEBS"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq $DEBS >/dev/null
  else
    echo "bootstrap: missing Debian packages; install them with:" >&2
    echo "  sudo apt-get install $DEBS" >&2
    exit 1
  fi
fi

find_python() {
  local c
  for c in "$(command -v python3.13 2>/dev/null || true)" \
           "$HOME/.pyenv/versions/3.13.0/bin/python3.13" \
           "$(PYENV_VERSION=3.13.0 pyenv which python3.13 2>/dev/null || true)"; do
    if [ -n "$c" ] && [ -x "$c" ] && \
       PYENV_VERSION=3.13.0 "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}

REQS=requirements-dev.txt
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
  py=$(find_python) || {
    echo "bootstrap: CPython 3.13 not found; install it (for example 'pyenv install 3.13.0')" >&2
    exit 1
  }
  echo "bootstrap: creating .venv with $py"
  rm -rf .venv
  PYENV_VERSION=3.13.0 "$py" -m venv .venv
  rm -f .venv/.reqs-stamp
fi
if [ ! -f .venv/.reqs-stamp ] || [ "$REQS" -nt .venv/.reqs-stamp ]; then
  echo "bootstrap: installing PyPI packages into .venv"
  .venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
  .venv/bin/python -m pip install -q --disable-pip-version-check -r "$REQS"
  touch .venv/.reqs-stamp
fi
