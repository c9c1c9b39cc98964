#!/bin/sh
# Installs rux_io into a temporary prefix, builds a plain C program with the
# pkg-config line the README shows, and runs it.
set -eu
build=$1 prog=$2 extra=${3:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component rux_io >/dev/null
pcdir=$(dirname "$(find "$prefix" -name rux_io.pc | head -n1)")
export PKG_CONFIG_PATH=$pcdir
test -f "$prefix/include/rux_io.h"
test -n "$(find "$prefix" -name rux_io-config.cmake)"
# shellcheck disable=SC2046,SC2086
gcc -std=c11 -Wall -Wextra -Wpedantic -Werror $extra "$prog" -o "$prefix/prog" $(pkg-config --cflags --libs rux_io)
LD_LIBRARY_PATH=$(pkg-config --variable=libdir rux_io) "$prefix/prog"

# The CMake package: find_package(rux_io) and link rux_io::rux_io.
mkdir -p "$prefix/consumer"
cp "$prog" "$prefix/consumer/prog.c"
cat > "$prefix/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(rux_io 7 CONFIG REQUIRED)
add_executable(prog prog.c)
set_target_properties(prog PROPERTIES C_STANDARD 11)
target_link_libraries(prog PRIVATE rux_io::rux_io)
CMAKE
cmake -S "$prefix/consumer" -B "$prefix/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$prefix/consumer/build" >/dev/null
"$prefix/consumer/build/prog"
