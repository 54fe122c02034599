#!/usr/bin/env bash
# scripts/check-layers passes the tree as it stands, and fails naming the
# file and line of an include that goes against the layer table: platform/
# reaching up into webview/, and an area including one it does not link.
set -euo pipefail
SOURCE="$1"
CHECK="$SOURCE/scripts/check-layers"
"$CHECK" "$SOURCE"

TREE="$(mktemp -d)"
trap 'rm -rf "$TREE"' EXIT
mkdir -p "$TREE/docs" "$TREE/src/core" "$TREE/src/update" "$TREE/src/power" "$TREE/platform/files" "$TREE/webview"
cp "$SOURCE/docs/architecture.md" "$TREE/docs/"
cp "$SOURCE/src/CMakeLists.txt" "$TREE/src/"
printf '#pragma once\n' >"$TREE/webview/window.h"
printf '#include "platform/files/fd.h"\n#include "base/json.h"\n' >"$TREE/platform/files/fd.cpp"
printf '#include "src/core/region.h"\n#include "webview/window.h"\n' >"$TREE/src/update/check.cpp"
"$CHECK" "$TREE"

expect_fault() {  # file, line, include
  printf '#include "base/json.h"\n#include "%s"\n' "$3" >"$TREE/$1"
  set +e
  out="$("$CHECK" "$TREE" 2>&1)"
  rc=$?
  set -e
  rm "$TREE/$1"
  if [ "$rc" -ne 1 ] || ! grep -qF "$1:$2:" <<<"$out"; then
    echo "expected exit 1 naming $1:$2, got $rc: $out" >&2
    exit 1
  fi
}
expect_fault platform/files/bad.cpp 2 webview/window.h
expect_fault src/core/bad.cpp 2 src/update/check.h
expect_fault src/update/bad.cpp 2 src/power/sleep.h
expect_fault webview/bad.h 2 config/context.h
echo ok
