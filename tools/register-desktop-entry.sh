#!/usr/bin/env bash
# Makes the desktop know the application: a desktop entry for the binary
# given, with the two quick actions, and the handler of "quorvel://" links,
# so a link clicked in another program opens in the notebook. Only the
# user's own files are written.
set -euo pipefail

binary="$(realpath "$1")"
id="app.quorvel.notebook"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
config_home="${XDG_CONFIG_HOME:-$HOME/.config}"
mkdir -p "$data_home/applications" "$config_home"

# The web engine refuses its sandbox when run as root.
exec_line="\"$binary\""
if [ "$(id -u)" -eq 0 ]; then exec_line="env QTWEBENGINE_DISABLE_SANDBOX=1 $exec_line"; fi

cat > "$data_home/applications/$id.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=青札
Exec=$exec_line %u
Terminal=false
Categories=Office;Utility;
MimeType=x-scheme-handler/quorvel;
StartupWMClass=quorvel
Actions=capture;notebook;

[Desktop Action capture]
Name=记一笔
Exec=$exec_line

[Desktop Action notebook]
Name=打开青札
Exec=$exec_line quorvel://open
ENTRY

if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default "$id.desktop" x-scheme-handler/quorvel
else
  # What xdg-mime would write: the default handler in mimeapps.list.
  list="$config_home/mimeapps.list"
  touch "$list"
  awk -v entry="x-scheme-handler/quorvel=$id.desktop" '
    /^\[/ { in_defaults = ($0 == "[Default Applications]") }
    in_defaults && /^x-scheme-handler\/quorvel=/ { next }
    { print }
    $0 == "[Default Applications]" { print entry; written = 1 }
    END { if (!written) { print "[Default Applications]"; print entry } }
  ' "$list" > "$list.tmp" && mv "$list.tmp" "$list"
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$data_home/applications" || true
fi
