#!/bin/sh
# Fails when the library exports anything but its C interface: no C++ names,
# no internal helpers, no C library functions of its own.
set -eu
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
[ -n "$syms" ] || { echo "no exported symbols in $lib"; exit 1; }
bad=0
for s in $syms; do
  case $s in
    RUX_IO_7) ;;
    _Z*) echo "C++ symbol exported: $s"; bad=1 ;;
    fsync|ftruncate|strndup|gettimeofday|malloc|free|realloc|calloc)
      echo "C library function exported: $s"; bad=1 ;;
    ruxi_*|platform*) echo "internal symbol exported: $s"; bad=1 ;;
    bufqueue_*|__bufqueue_*) ;;
    rux_*|__rux_*|trace_list|crc32_use_sse|show_trace|fast_adler32|lz4_*|rb_*|cd_list_sort) ;;
    init_timers|init_timer|mod_timer|del_timer_sync|timer_pending|check_timers) ;;
    get_abs_time_us|get_abs_time_ms|normalize_abs_time_us|get_real_time_ms|get_real_time_us) ;;
    filetime2ns|ns2filetime|is_root|set_user_if_root|is_dir_user_valid) ;;
    *) echo "unexpected export: $s"; bad=1 ;;
  esac
done
for want in rux_log trace_list crc32_use_sse rux_crc32up __rux_malloc mod_timer; do
  echo "$syms" | grep -qx "$want" || { echo "missing export: $want"; bad=1; }
done
exit $bad
