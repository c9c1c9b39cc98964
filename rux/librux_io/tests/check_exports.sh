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
# The library's own calls to its exported functions bind inside it: no
# relocation through the PLT or GOT names one of them (the exported data may
# be interposed, as C data always is).
funcs=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWi]$/ {print $3}' | sed 's/@.*//' | sort -u)
relocs=$(readelf -rW "$lib" | awk '/JUMP_SLOT|GLOB_DAT/ {print $5}' | sed 's/@.*//' | sort -u)
for s in $relocs; do
  if echo "$funcs" | grep -qx "$s"; then
    echo "own function called through the PLT: $s"
    bad=1
  fi
done
exit $bad
