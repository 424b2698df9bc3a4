#!/usr/bin/env bash
# Builds README's example host against a fresh install of this build, runs it on the sample flag
# data and compares what it prints with the output README shows. The example is read from README's
# "Using the installed package" section: its first cmake block is the host's CMakeLists.txt, its
# first cpp block main.cpp, its first text block the output. README and the package cannot drift.
#
#   readme-host.sh README BUILD_DIR WORK_DIR DATA_FILE
#
# The compiler and flags come from the environment (CMAKE, GENERATOR, BUILD_TYPE, CXX_COMPILER,
# CXX_FLAGS, EXE_LINKER_FLAGS), as the build that is tested uses them: a sanitized library cannot
# be loaded by an unsanitized program.
set -euo pipefail

readme=$1 build=$2 work=$3 data=$4
cmake=${CMAKE:-cmake}

rm -rf "$work"
mkdir -p "$work/host"
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log"

awk -v dir="$work/host" '
    /^## / { in_section = ($0 == "## Using the installed package"); next }
    !in_section { next }
    block == "" && /^```(cmake|cpp|text)$/ {
        kind = substr($0, 4)
        if (!(kind in seen)) { block = kind; seen[kind] = 1 }
        else block = "skip"
        next
    }
    block != "" && /^```$/ { block = ""; next }
    block == "cmake" { print > (dir "/CMakeLists.txt") }
    block == "cpp" { print > (dir "/main.cpp") }
    block == "text" { print > (dir "/expected.txt") }
' "$readme"
for file in CMakeLists.txt main.cpp expected.txt; do
    [ -s "$work/host/$file" ] || { echo "README has no example for $file" >&2; exit 1; }
done

# The example must be as warning-free for a host as the library is.
"$cmake" -S "$work/host" -B "$work/host/build" -G "${GENERATOR:-Unix Makefiles}" \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-}" -DCMAKE_CXX_COMPILER="${CXX_COMPILER:-c++}" \
    -DCMAKE_CXX_FLAGS="${CXX_FLAGS:-} -Wall -Wextra -Wpedantic -Werror" \
    -DCMAKE_EXE_LINKER_FLAGS="${EXE_LINKER_FLAGS:-}" -DCMAKE_PREFIX_PATH="$work/prefix" \
    >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/host/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

# The installed tree is complete: no library path into the build tree is needed.
env -u LD_LIBRARY_PATH -u LDSTANDIN_FLAG_DATA "$work/host/build/host" "$data" >"$work/output.txt"
if ! diff -u "$work/host/expected.txt" "$work/output.txt"; then
    echo "README's example host printed other than README shows (diff above)" >&2
    exit 1
fi
echo "README's example host built against $work/prefix and printed:"
cat "$work/output.txt"
