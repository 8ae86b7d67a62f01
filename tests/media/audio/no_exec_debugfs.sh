#!/bin/sh
# The debug counters reach debugfs without starting any process: runs the
# counter test under strace and expects the test binary's own execve only.
# usage: no_exec_debugfs.sh TEST_BINARY
set -e
command -v strace >/dev/null || { echo "strace is needed (scripts/setup installs it)"; exit 1; }
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
# The leak checker of a sanitizer build cannot run under ptrace; the same
# test is leak-checked in the ordinary run of the binary.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  strace -f -qq -e trace=execve -o "$trace" "$1" --gtest_filter=AlsaDebug.DebugCountersReachTheDebugfsNode
execs=$(grep -c 'execve(' "$trace" || true)
if [ "$execs" -ne 1 ]; then
  echo "processes started while writing the counters:"; cat "$trace"; exit 1
fi
echo "no process started"
