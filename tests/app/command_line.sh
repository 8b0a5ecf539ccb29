#!/usr/bin/env bash
# kelvora-installer from a terminal: --help prints the usage without opening
# a window, and without a display the program says so in one line instead of
# aborting with a crash report.
set -u
program=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

for arg in --help -h; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" "$arg" 2>&1); rc=$?
  [ "$rc" -eq 0 ] || fail "$arg: exit $rc: $out"
  grep -q '^Usage: kelvora-installer \[SITE\]' <<<"$out" || fail "$arg printed: $out"
done

out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" http://127.0.0.1:9/ 2>&1); rc=$?
[ "$rc" -eq 1 ] || fail "without a display: exit $rc: $out"
[ "$(wc -l <<<"$out")" -le 2 ] || fail "without a display it printed more than its message: $out"
grep -q 'no display' <<<"$out" || fail "without a display it printed: $out"
echo "ok"
