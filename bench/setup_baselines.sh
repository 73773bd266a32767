#!/usr/bin/env bash
# Installs the baselines that the benchmarks compare against and that the
# build does not need: numpy in a virtual environment outside the tree (for
# bench_semantic_search) and Recoll's indexer (for bench_indexing; the
# Debian package is listed in scripts/packages/bench.txt).
#
#   bench/setup_baselines.sh     (venv: $MORVEX_BENCH_VENV, default ~/.cache/morvex-bench/venv)
set -euo pipefail
venv=${MORVEX_BENCH_VENV:-${XDG_CACHE_HOME:-$HOME/.cache}/morvex-bench/venv}
if [ ! -x "$venv/bin/python" ]; then
  mkdir -p "$(dirname "$venv")"
  python3 -m venv "$venv"
fi
"$venv/bin/python" -c 'import numpy' 2>/dev/null || "$venv/bin/pip" install -q numpy
if ! command -v recollindex >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends recollcmd >/dev/null
fi
echo "numpy: $("$venv/bin/python" -c 'import numpy; print(numpy.__version__)'); recoll: $(dpkg-query -W -f='${Version}' recollcmd)"
