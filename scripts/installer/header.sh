#!/bin/sh
# Tovrane per-user installer: this shell header and, after it, a gzip tar
# archive of the program. Usage: sh THIS.run [/S]   (/S: silent)
# Exit codes: 0 installed; 2 bad arguments; 1 any other failure; a signal
# ends it with 128 + the signal's number.
umask 022
offset=@OFFSET@
tmp="$(mktemp -d "${TMPDIR:-/tmp}/tovrane-install.XXXXXX")" || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
chmod 700 "$tmp" || exit 1
if ! tail -c "+$offset" "$0" | tar -xzf - -C "$tmp"; then
  echo "The installer is damaged: its files could not be unpacked." >&2
  exit 1
fi
sh "$tmp/install.sh" "$@"
exit $?
