#!/usr/bin/env bash
# Prints the path of the Python venv that holds the PyTorch reference modules (diffusers and
# transformers), creating it on first use under the dependency cache. PyPI carries torch for
# Linux x86-64 only with its CUDA runtime packages; they install (about 3 GB) and stay unused on
# the CPU.
set -euo pipefail
exec 3>&1 1>&2
cache="${MORAVEL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/moravel-deps}"
pins=(torch==2.9.1 diffusers==0.42.1 transformers==5.23.0 safetensors==0.8.0 numpy==2.4.6)
venv="$cache/venv-reference-$(printf '%s\n' "${pins[@]}" | sha256sum | cut -c1-12)"
if [ ! -e "$venv/.ok" ]; then
  rm -rf "$venv"
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q --disable-pip-version-check --progress-bar off "${pins[@]}"
  "$venv/bin/python" -c 'import torch, diffusers, transformers, safetensors'
  touch "$venv/.ok"
fi
echo "$venv" >&3
