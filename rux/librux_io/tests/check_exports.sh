#!/bin/sh
# Fails when the library exports anything but its C interface: every export
# must match a name of the version script (rux_io.map), and no C++ name,
# internal helper or C library function may appear.
set -euf  # no globbing: the patterns are matched, not expanded
lib=$1
map=$2
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
[ -n "$syms" ] || { echo "no exported symbols in $lib"; exit 1; }
patterns=$(sed -n '/global:/,/local:/p' "$map" | grep -v -e 'global:' -e 'local:' | tr -d ' ;' | grep -v '^$')
bad=0
for s in $syms; do
  case $s in
    RUX_IO_*) continue ;;
    _Z*) echo "C++ symbol exported: $s"; bad=1; continue ;;
    fsync|ftruncate|strndup|gettimeofday|malloc|free|realloc|calloc)
      echo "C library function exported: $s"; bad=1; continue ;;
    ruxi_*|platform*) echo "internal symbol exported: $s"; bad=1; continue ;;
  esac
  ok=0
  for p in $patterns; do
    # shellcheck disable=SC2254
    case $s in $p) ok=1; break ;; esac
  done
  [ $ok = 1 ] || { echo "unexpected export: $s"; bad=1; }
done
for want in rux_log trace_list crc32_use_sse rux_crc32up __rux_malloc mod_timer show_trace; do
  echo "$syms" | grep -qx "$want" || { echo "missing export: $want"; bad=1; }
done
exit $bad
