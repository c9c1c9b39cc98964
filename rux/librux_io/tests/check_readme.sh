#!/bin/sh
# Runs the README's "rux_io from a plain C program" block as written, from a
# fresh tree that mirrors the repository (its top-level entries linked), with
# /opt/rux turned into a temporary prefix: configure, build, install, compile
# the example through pkg-config and run it, leaving nothing in the checkout
# outside build/.
set -eu
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for entry in "$repo"/* "$repo"/.[!.]*; do
  [ -e "$entry" ] || continue
  case ${entry##*/} in build|.git) continue ;; esac
  ln -s "$entry" "$work/${entry##*/}"
done
awk '/^## rux_io from a plain C program/ { section = 1; next }
     section && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$repo/README.md" | sed "s|/opt/rux|$work/opt/rux|g" >"$work/block.sh"
test -s "$work/block.sh"
echo "--- the block:"
cat "$work/block.sh"
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$work"
fi
# A clean environment for pkg-config: only what the block sets.
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR LD_LIBRARY_PATH
(cd "$work" && sh -eu block.sh) >"$work/output"
out=$(tail -n 1 "$work/output")
echo "--- its last line: $out"
test "$out" = e3069283
# Nothing lands in the checkout beside the build trees and the prefix.
stray=$(cd "$work" && for entry in * .[!.]*; do
  [ -e "$entry" ] && [ ! -L "$entry" ] || continue
  case $entry in build|opt|block.sh|output) ;; *) echo "$entry" ;; esac
done)
if [ -n "$stray" ]; then
  echo "--- the block left in the checkout: $stray"
  exit 1
fi
