#!/bin/sh
# Installs the unpacked program for the current user; the installer's
# header runs it with the staging folder it unpacked into, inside the lib
# folder, under the install lock. The staging folder becomes the version's
# folder by one rename, the link "current" turns to it by another, and the
# launcher, menu entry and icons are replaced by rename too: a running older
# version keeps its files, and the launcher starts a whole program at every
# instant.
#
#   sh install.sh STAGE [/S]
set -eu

stage="$1"
shift
quiet=false
[ "${1:-}" != "/S" ] || quiet=true
here="$stage/.install"
. "$here/layout.sh"
say() { if ! $quiet; then printf '%s\n' "$*"; fi; }
fail() { echo "Install failed: $*" >&2; exit 1; }

# The programs' libraries must load on this machine before anything
# changes; the one line that names what is missing is the failure.
if ! missing="$(sh "$here/check-libraries" "$here/libraries" "$stage")"; then
  fail "$missing"
fi

read -r version < "$stage/$TOVRANE_VERSION_MARKER"
lib="$HOME/$TOVRANE_LIB_HOME"
launcher="$HOME/$TOVRANE_LAUNCHER_HOME"
case "${XDG_DATA_HOME:-}" in
  /*) data="$XDG_DATA_HOME" ;;
  *) data="$HOME/$TOVRANE_DATA_HOME_DEFAULT" ;;
esac
entry="$data/$TOVRANE_ENTRY_DATA"
icons="$data/$TOVRANE_ICONS_DATA"
current="$lib/$TOVRANE_CURRENT_LINK"

# Puts `from` in place as `to` by rename, from a file beside `to`.
place() {
  cp "$1" "$2.new.$$" && mv -f "$2.new.$$" "$2" || { rm -f "$2.new.$$"; fail "cannot write $2"; }
}

# A folder name of its own: the version, or the version with a count when
# a folder of that version is there (a reinstall; it may be running).
name="$version"
n=1
while [ -e "$lib/$name" ] || [ -L "$lib/$name" ]; do
  n=$((n + 1))
  name="$version-$n"
done
previous="$(readlink "$current" 2>/dev/null || true)"
mv "$stage" "$lib/$name" || fail "cannot put the program in $lib/$name"
target="$lib/$name"
here="$target/.install"
say "Installed Tovrane $version in $target"

# The menu entry is written by the program (the one writer of our desktop
# entries); it starts now and is waited for below, so that its start-up
# overlaps the steps in between.
mkdir -p "${launcher%/*}" "${entry%/*}" || fail "cannot create ${launcher%/*} or ${entry%/*}"
"$target/tovrane" --print-menu-entry "$launcher" > "$entry.new.$$" &
entry_job=$!

place "$target/.install/uninstall" "$lib/$TOVRANE_UNINSTALLER"

# The switch: one rename of the link, which names a folder that is whole.
ln -s "$name" "$lib/.current.new.$$" && mv -Tf "$lib/.current.new.$$" "$current" || fail "cannot write $current"

# The stable launcher: a small script that starts the current version and
# leaves a loader's failure in the start-up log.
case "$lib" in
  *\'*) quoted_lib="'$(printf '%s' "$lib" | sed "s/'/'\\\\''/g")'" ;;
  *) quoted_lib="'$lib'" ;;
esac
{ printf '#!/bin/sh\nlib=%s\n' "$quoted_lib" && cat "$here/launcher"; } > "$launcher.new.$$" &&
  chmod 755 "$launcher.new.$$" && mv -f "$launcher.new.$$" "$launcher" || { rm -f "$launcher.new.$$"; fail "cannot write $launcher"; }
say "Launcher: $launcher"

# Icons go only into folders of the theme that are real folders: the
# uninstaller removes what lies there, and must never do it through a link.
if [ ! -L "$data" ] && [ ! -L "${icons%/*}" ] && [ ! -L "$icons" ]; then
  sizes=""
  for dir in "$here"/icons/*x*; do
    size="${dir##*/}"
    [ ! -L "$icons/$size" ] && [ ! -L "$icons/$size/apps" ] && sizes="$sizes $size"
  done
  set --
  for size in $sizes; do set -- "$@" "$icons/$size/apps"; done
  [ "$#" -eq 0 ] || mkdir -p "$@" || fail "cannot create the icon folders in $icons"
  for size in $sizes; do
    place "$here/icons/$size/tovrane.png" "$icons/$size/apps/tovrane.png"
  done
  say "Icons: $icons/{32..512}/apps/tovrane.png"
fi

# The menu entry is the one entry that claims the program's scheme; an
# older install's separate handler entry goes.
wait "$entry_job" && mv -f "$entry.new.$$" "$entry" || { rm -f "$entry.new.$$"; fail "cannot write $entry"; }
rm -f "${entry%/*}/tovrane-handler.desktop"
if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database -q "${entry%/*}" 2>/dev/null || true; fi
say "Menu entry: $entry"

# Older versions go, but not the one the launcher started until now: it
# may be running (its own first start of the new version removes it).
# Only folders that carry the program's version marker are removed.
for dir in "$lib"/*/; do
  dir="${dir%/}"
  base="${dir##*/}"
  [ "$base" = "$name" ] || [ "$base" = "$previous" ] || [ -L "$dir" ] && continue
  [ -f "$dir/$TOVRANE_VERSION_MARKER" ] && [ ! -L "$dir/$TOVRANE_VERSION_MARKER" ] || continue
  # Renamed first, so that a removal cut short leaves a name the next
  # install knows to take away.
  gone="$lib/.replaced.$base.$$"
  mv "$dir" "$gone" && rm -rf "$gone"
done
# Files that a killed install left half-written beside their places.
rm -f "$lib/$TOVRANE_UNINSTALLER".new.* "$launcher".new.* "$entry".new.* "$icons"/*/apps/tovrane.png.new.*
say "Uninstall with: $lib/$TOVRANE_UNINSTALLER"
exit 0
