#!/usr/bin/env bash
# scripts/check-layers passes the tree as it stands, and fails naming the
# file and line of an include that goes against the layer table: platform/
# reaching up into webview/, an area including one it does not link, one
# media room including the other, the record words reaching into the host,
# a benchmark or product file reaching into the tests, and each of these
# written in angle brackets or relative to the including file.
set -euo pipefail
SOURCE="$1"
CHECK="$SOURCE/scripts/check-layers"
"$CHECK" "$SOURCE"

TREE="$(mktemp -d)"
trap 'rm -rf "$TREE"' EXIT
mkdir -p "$TREE/docs" "$TREE/src/core" "$TREE/src/update" "$TREE/src/power" "$TREE/platform/files" "$TREE/webview" \
  "$TREE/meeting-media-host/lib" "$TREE/meeting-media-host/record" "$TREE/tovrane-meeting-media" "$TREE/bench"
cp "$SOURCE/docs/architecture.md" "$TREE/docs/"
cp "$SOURCE/src/CMakeLists.txt" "$TREE/src/"
printf '#pragma once\n' >"$TREE/webview/window.h"
printf '#include "platform/files/fd.h"\n#include "base/json.h"\n' >"$TREE/platform/files/fd.cpp"
printf '#include "src/core/region.h"\n#include "webview/window.h"\n' >"$TREE/src/update/check.cpp"
printf '#include "meeting-media-host/record/media_record.h"\n#include <gst/gst.h>\n' >"$TREE/tovrane-meeting-media/worker.h"
printf '#include "meeting-media-host/record/media_record.h"\n#include <base/json.h>\n' >"$TREE/meeting-media-host/lib/replies.cpp"
printf '#include "../tests/support/wait.h"\n#include <tovrane-meeting-media/worker.h>\n' >"$TREE/bench/bench.cpp"
"$CHECK" "$TREE"

expect_fault() {  # file, line, include (in quotes unless given with its angle brackets)
  local spelled="\"$3\""
  [[ "$3" == "<"* ]] && spelled="$3"
  printf '#include "base/json.h"\n#include %s\n' "$spelled" >"$TREE/$1"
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
expect_fault meeting-media-host/lib/bad.cpp 2 tovrane-meeting-media/worker.h
expect_fault meeting-media-host/lib/bad.cpp 2 ../../tovrane-meeting-media/worker.h
expect_fault tovrane-meeting-media/bad.cpp 2 meeting-media-host/lib/replies.h
expect_fault meeting-media-host/record/bad.h 2 base/json.h
expect_fault bench/bad.cpp 2 tests/update/update_flow.h
expect_fault src/core/bad.cpp 2 tests/support/wait.h

# The same faults written in angle brackets.
expect_fault meeting-media-host/lib/bad.cpp 2 "<tovrane-meeting-media/worker.h>"
expect_fault platform/files/bad.cpp 2 "<webview/window.h>"
expect_fault tovrane-meeting-media/bad.cpp 2 "<meeting-media-host/lib/replies.h>"
echo ok
