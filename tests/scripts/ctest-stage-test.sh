#!/usr/bin/env bash
# scripts/ctest-stage on a test folder of two tests: it runs them when at least the floor is
# selected, and fails when a filter selects fewer than the floor or none at all.
set -u
stage=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CTestTestfile.cmake" <<'CMAKE'
add_test(First "true")
add_test(Second "true")
CMAKE
failed=0
expect() {
  local want=$1; shift
  "$stage" "$work" "$@" >"$work/out" 2>&1
  local got=$?
  if { [ "$want" = pass ] && [ $got -ne 0 ]; } || { [ "$want" = fail ] && [ $got -eq 0 ]; }; then
    echo "expected $want, rc $got: ctest-stage $*"; cat "$work/out"; failed=1
  fi
}
expect pass 2
expect pass 1 -R First
expect fail 3
expect fail 2 -R First
expect fail 0 -R NoSuchTest
expect fail 0 -E 'First|Second'
exit $failed
