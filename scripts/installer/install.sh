#!/bin/sh
# Installs the unpacked program for the current user (run by the installer's
# header from its private folder). Each version gets a folder of its own
# under ~/.local/lib/tovrane/; the launcher ~/.local/bin/tovrane, the desktop
# entry and the icons are replaced by rename, so a running older version
# keeps its files and the new one is whole from the first moment.
set -eu

quiet=false
case "$#:${1:-}" in
  0:) ;;
  1:/S) quiet=true ;;
  *) echo "The installer takes no argument but /S (install silently)." >&2; exit 2 ;;
esac
say() { if ! $quiet; then printf '%s\n' "$*"; fi; }
fail() { echo "Install failed: $*" >&2; exit 1; }

case "${HOME:-}" in
  /*) ;;
  *) fail "HOME is not an absolute path" ;;
esac
here="$(cd "$(dirname "$0")" && pwd)"
version="$(cat "$here/version")"
lib="$HOME/.local/lib/tovrane"
bin="$HOME/.local/bin"
apps="$HOME/.local/share/applications"
icons="$HOME/.local/share/icons/hicolor"
launcher="$bin/tovrane"
mkdir -p "$lib" "$bin" "$apps" || fail "cannot create the folders under $HOME/.local"

# Puts `from` in place as `to` by rename, from a file beside `to`.
place() {
  cp -p "$1" "$2.new.$$" && mv -f "$2.new.$$" "$2" || fail "cannot write $2"
}

# The program's files, staged beside their place and renamed into it. A
# reinstall of the same version moves the old folder aside first.
stage="$(mktemp -d "$lib/.staging.XXXXXX")" || fail "cannot write to $lib"
cp -R "$here/app/." "$stage/" || fail "cannot copy the program into $lib"
chmod 755 "$stage"
target="$lib/$version"
previous="$(readlink "$launcher" 2>/dev/null || true)"
replaced=""
if [ -e "$target" ]; then
  replaced="$lib/.replaced.$$"
  mv "$target" "$replaced" || fail "cannot replace $target"
fi
mv "$stage" "$target" || fail "cannot put the program in $target"
say "Installed Tovrane $version in $target"

place "$here/uninstall" "$lib/uninstall"
chmod 755 "$lib/uninstall"

# The stable launcher, turned to this version in one rename.
ln -s "$target/tovrane" "$launcher.new.$$" && mv -Tf "$launcher.new.$$" "$launcher" || fail "cannot write $launcher"
say "Launcher: $launcher"

for dir in "$here"/icons/*x*; do
  size="$(basename "$dir")"
  mkdir -p "$icons/$size/apps" || fail "cannot create $icons/$size/apps"
  place "$dir/tovrane.png" "$icons/$size/apps/tovrane.png"
done
say "Icons: $icons/{32..512}/apps/tovrane.png"

# Exec holds the launcher as it is unless a character in it is reserved by
# the desktop entry rules; then it goes in double quotes with `"`, `` ` ``,
# `$` and `\` escaped, and every backslash doubled once more for the key's
# string escaping. `%` is always doubled.
exec_field() {
  if printf '%s' "$1" | grep -q '[[:space:]"'"'"'\\><~|&;$*?#`()]'; then
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/%/%%/g' -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g')"
  else
    printf '%s' "$1" | sed -e 's/%/%%/g'
  fi
}
entry="$apps/tovrane.desktop"
cat > "$entry.new.$$" <<ENTRY || fail "cannot write $entry"
[Desktop Entry]
Type=Application
Name=Tovrane
Comment=Desktop AI assistant
Exec=$(exec_field "$launcher") %U
Icon=tovrane
Terminal=false
StartupWMClass=tovrane
Categories=Utility;
MimeType=x-scheme-handler/tovrane;
ENTRY
mv -f "$entry.new.$$" "$entry" || fail "cannot write $entry"
if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database -q "$apps" 2>/dev/null || true; fi
say "Menu entry: $entry"

# What a running older version still uses stays: the version the launcher
# named before. Older folders go.
[ -z "$replaced" ] || rm -rf "$replaced"
keep="$(dirname "$previous")"
for dir in "$lib"/*/; do
  dir="${dir%/}"
  [ "$dir" = "$target" ] || [ "$dir" = "$keep" ] || rm -rf "$dir"
done
say "Uninstall with: $lib/uninstall"
exit 0
