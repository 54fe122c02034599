#!/usr/bin/env bash
# scripts/check-test-waits passes the tests as they stand, and fails naming
# the file and line of a sleep inside a loop, whatever the loop's form; a
# sleep outside a loop, one in a comment or a text, and the helpers in
# tests/support pass.
set -euo pipefail
SOURCE="$1"
CHECK="$SOURCE/scripts/check-test-waits"
"$CHECK" "$SOURCE"

TREE="$(mktemp -d)"
trap 'rm -rf "$TREE"' EXIT
mkdir -p "$TREE/tests/support" "$TREE/tests/node"
cat >"$TREE/tests/support/wait.h" <<'CPP'
inline bool wait_until(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(20ms);
    return true;
}
CPP
cat >"$TREE/tests/node/fine_test.cpp" <<'CPP'
// while (true) std::this_thread::sleep_for(1s);  -- only a comment
TEST(Fine, Waits) {
    std::this_thread::sleep_for(100ms);  // one hold, not a loop
    const char* text = "for (;;) usleep(1);";
    for (int i = 0; i < 3; ++i) poke(i);
    ASSERT_TRUE(wait_until([] { return done(); }));
}
CPP
"$CHECK" "$TREE"

expect_fault() {  # line of the sleep, then the file's text
  printf '%s\n' "$2" >"$TREE/tests/node/bad_test.cpp"
  set +e
  out="$("$CHECK" "$TREE" 2>&1)"
  rc=$?
  set -e
  rm "$TREE/tests/node/bad_test.cpp"
  if [ "$rc" -ne 1 ] || ! grep -qF "tests/node/bad_test.cpp:$1:" <<<"$out"; then
    echo "expected exit 1 naming tests/node/bad_test.cpp:$1, got $rc: $out" >&2
    exit 1
  fi
}
expect_fault 3 $'TEST(A, B) {\n    while (!ready()) {\n        std::this_thread::sleep_for(20ms);\n    }\n}'
expect_fault 2 $'void f() {\n    for (int i = 0; i < 50 && !ready(); ++i) usleep(1000);\n}'
expect_fault 4 $'void f() {\n    do {\n        poke();\n        ::sleep(1);\n    } while (!ready());\n}'
expect_fault 4 $'void f() {\n    for (;;)\n        if (ready()) break;\n        else std::this_thread::sleep_until(next());\n}'
expect_fault 3 $'void f() {\n    while (!ready()) {\n        std::thread([] { std::this_thread::sleep_for(1ms); }).join();\n    }\n}'
echo ok
