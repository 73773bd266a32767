#!/usr/bin/env bash
# Registers morvex-desktop for this user as the handler of morvex:// links:
# a desktop entry with the scheme's MIME type, its icon, the desktop
# database, and the default handler. Safe to run again.
#   scripts/install-desktop-entry.sh [path to morvex-desktop]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build/morvex-desktop}")
data=${XDG_DATA_HOME:-$HOME/.local/share}
apps=$data/applications
icons=$data/icons/hicolor/128x128/apps
mkdir -p "$apps" "$icons"
install -m 644 "$root/config/icons/128x128.png" "$icons/io.morvex.desktop.png"

# The Exec key quotes its program; the desktop entry format escapes these.
quoted=$(printf '%s' "$exe" | sed -e 's/\\/\\\\\\\\/g' -e 's/"/\\\\"/g' -e 's/`/\\\\`/g' -e 's/\$/\\\\$/g')
cat > "$apps/io.morvex.desktop.desktop.tmp" <<EOF
[Desktop Entry]
Type=Application
Name=Morvex
Comment=Private local knowledge vault
Exec="$quoted" %u
Icon=io.morvex.desktop
Terminal=false
Categories=Utility;
MimeType=x-scheme-handler/morvex;
EOF
mv "$apps/io.morvex.desktop.desktop.tmp" "$apps/io.morvex.desktop.desktop"
update-desktop-database "$apps" >/dev/null 2>&1 || true
xdg-mime default io.morvex.desktop.desktop x-scheme-handler/morvex
