#!/bin/sh
# Tovrane per-user installer: this shell header and, after it, a gzip tar
# archive of the program. Usage: sh THIS.run [/S]   (/S: silent)
# Exit codes: 0 installed; 2 bad arguments; 1 any other failure; a signal
# ends it with 128 + the signal's number.
#
# The archive is unpacked once, straight into a staging folder inside the
# install folder; its own steps (.install/install.sh) check it and move it
# into place. Whatever a failure leaves is removed before the exit, and what
# a kill leaves is removed by the next install or the uninstaller.
umask 022
offset=@OFFSET@
@LAYOUT@
case "$#:${1:-}" in
  0:) ;;
  1:/S) ;;
  *) echo "The installer takes no argument but /S (install silently)." >&2; exit 2 ;;
esac
fail() { echo "Install failed: $*" >&2; exit 1; }
case "${HOME:-}" in
  /*) ;;
  *) fail "HOME is not an absolute path" ;;
esac
# The home folder goes into the menu entry's Exec line and the launcher:
# both need it as one line of UTF-8.
nl='
'
case "$HOME" in
  *"$nl"* | *[[:cntrl:]]*) fail "HOME holds a control character, which a menu entry cannot carry: set HOME to a path without one" ;;
esac
case "$HOME" in
  *[!\ -~]*)
    printf '%s' "$HOME" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 ||
      fail "HOME is not UTF-8 text, which a menu entry cannot carry" ;;
esac
lib="$HOME/$TOVRANE_LIB_HOME"
# The install acts only in a folder of its own: a link there could lead
# its clean-up into somebody else's files.
[ ! -L "$lib" ] || fail "$lib is a symbolic link; the installer only installs into a real folder of its own. Remove the link and run the installer again."
created=false
[ -e "$lib" ] || created=true
mkdir -p "$lib" || fail "cannot create $lib"
[ -d "$lib" ] && [ ! -L "$lib" ] && [ -O "$lib" ] || fail "$lib is not a folder of your own"
stage=""
# A failed install leaves the folder as it found it.
trap 'if [ -n "$stage" ]; then rm -rf "$stage"; fi; if $created; then rmdir "$lib" 2>/dev/null; fi' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# One install at a time: the clean-up below must not take another
# install's staging folder. The lock is held on the folder itself.
exec 9<"$lib" || fail "cannot read $lib"
if command -v flock >/dev/null 2>&1; then
  flock -w 600 9 || fail "another install of Tovrane is still running"
fi

# What earlier killed installs left: their staging and replaced folders
# here, and the unpack folders that older installers made in the temporary
# folder (only this user's).
for stale in "$lib"/.staging.* "$lib"/.replaced.* "$lib"/.current.new.*; do
  if [ -L "$stale" ] || [ -f "$stale" ]; then rm -f "$stale"; elif [ -d "$stale" ]; then rm -rf "$stale"; fi
done
find "${TMPDIR:-/tmp}/" -mindepth 1 -maxdepth 1 -type d -name 'tovrane-install.*' -user "$(id -u)" \
  -exec rm -rf {} + 2>/dev/null

stage="$(mktemp -d "$lib/.staging.XXXXXX")" || fail "cannot write to $lib"
# dd only moves the file's offset past this header (count=0 copies
# nothing); tar reads the archive from there.
if ! { dd bs="$offset" skip=1 count=0 status=none && tar -xzf - -C "$stage"; } < "$0"; then
  fail "the installer is damaged: its files could not be unpacked."
fi
sh "$stage/.install/install.sh" "$stage" "$@"
exit $?
