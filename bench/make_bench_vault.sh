#!/usr/bin/env bash
# Builds the indexing benchmark vault from documentation that Debian packages
# ship: LaTeX manuals as PDF (texlive-latex-base-doc), the Git manual as text
# and HTML (git-doc), the Python documentation as HTML and text
# (python3.11-doc) and the SQLite manual as HTML with its images
# (sqlite3-doc). The selection is by sorted path and size only, so the same
# package versions always give the same vault. Files keep their package
# modification times.
#
#   bench/make_bench_vault.sh [destination]   (default /tmp/morvex-bench-vault)
set -euo pipefail
dest=${1:-/tmp/morvex-bench-vault}
packages=(texlive-latex-base-doc git-doc python3.11-doc sqlite3-doc)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

export LC_ALL=C
rm -rf "$dest"
mkdir -p "$dest"

# pick <package> <name pattern> <max bytes> <count> <prefix to strip> <subfolder>
pick() {
  local pkg=$1 pattern=$2 max=$3 count=$4 strip=$5 sub=$6 taken=0 f rel
  while read -r f; do
    [ "$taken" -lt "$count" ] || break
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    [ "$(stat -c %s "$f")" -le "$max" ] || continue
    rel=${f#"$strip"}
    mkdir -p "$dest/$sub/$(dirname "$rel")"
    cp -p "$f" "$dest/$sub/$rel"
    taken=$((taken + 1))
  done < <(dpkg -L "$pkg" | grep -E "$pattern" | sort)
}

pick texlive-latex-base-doc '\.pdf$' 400000 80 /usr/share/doc/texlive-doc/ pdf
pick git-doc '\.(txt|html)$' 262144 1100 /usr/share/doc/git/ git
pick python3.11-doc '/html/.*\.(html|txt)$' 262144 1100 /usr/share/doc/python3.11/html/ python
pick sqlite3-doc '\.(html|gif|jpg|png)$' 262144 900 /usr/share/doc/sqlite3/ sqlite

echo "$(find "$dest" -type f | wc -l) files ($(find "$dest" -type f -name '*.pdf' | wc -l) PDFs)," \
     "$(du -sm "$dest" | cut -f1) MB in $dest"
