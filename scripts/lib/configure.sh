#!/usr/bin/env bash
# configure_build: configures build/ the one way scripts/run and scripts/test
# both use, so that either after the other compiles only what the first did
# not build (different options would make CMake rebuild the whole tree).
#
# Line tables only: backtraces and sanitizer reports keep files and lines,
# and compiling and linking cost a good deal less than with full debug data.
# Line tables need no variable locations, whose tracking took a third of the
# time of an optimised test file. GCC collects its garbage less often: the
# heaviest files compile in a seventh less time, for up to 2.2 GB instead of
# 1.6 at their peak.
# The tests' own code compiles with clang at -O0, the libraries with GCC at
# -O2 (tests/CMakeLists.txt).
# Each test program runs whole, in shards, as in the sanitizer tree: a process
# per test case took the suites twice as long, most of it in starting them.
configure_build() {
  local flags="-O2 -g1 -fno-var-tracking -fno-var-tracking-assignments -DNDEBUG"
  flags+=" --param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" -DTAVRIN_TEST_SHARDS=4 -DTAVRIN_TEST_CXX=clang++-19
}
