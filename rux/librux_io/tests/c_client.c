/* A plain C client of the installed library. */
#include <rux_io.h>
#include <stdio.h>
#include <string.h>

/* Runs one call or a short sequence from each area of the library as C code, and returns a
   different exit code for each failed check, so the code alone tells which one broke. The order
   matters for crc32_use_sse, which the first checksum call must have settled. */
static int fired;
static void on_timer(void *arg) { *(int *)arg += 1; }

int main(void) {
  const char digits[] = "123456789";
  if (rux_crc32(digits, 9) != 0xE3069283u) return 1;
  if (rux_crc64(0, digits, 9) != 0xE9C6D914C4B8D9CAull) return 2;
  if (strcmp(rux_strerror(RUX_ERR_NOT_FOUND), "Requested object not found") != 0) return 3;
  char *s = rux_asprintf("%s-%d", "rux", 7);
  if (strcmp(s, "rux-7") != 0) return 4;
  rux_free(s);
  char16_t *w = rux_utf8_to_utf16("ab", -1);
  if (w == NULL || w[0] != u'a' || w[2] != 0) return 5;
  rux_free(w);
  rux_timer_tree tree;
  rux_timer t;
  init_timers(&tree);
  init_timer(&tree, &t, on_timer, &fired);
  /* A delay of 0 makes the timer due at once, so a single check_timers must run it exactly once. */
  mod_timer(&t, 0);
  check_timers(&tree);
  if (fired != 1) return 6;
  if (crc32_use_sse == -1) return 7;
  /* LZ4 comes with the header and the package's link line. */
  char packed[64], unpacked[sizeof digits];
  /* sizeof digits counts the terminator, so 10 bytes make the round trip. */
  int n = LZ4_compress_default(digits, packed, (int)sizeof digits, (int)sizeof packed);
  if (n <= 0 || LZ4_decompress_safe(packed, unpacked, n, (int)sizeof unpacked) != (int)sizeof digits) return 8;
  if (memcmp(unpacked, digits, sizeof digits) != 0) return 9;
  rux_config *cfg = rux_create_config();
  rux_config_setint(cfg, "n", 7);
  int8_t v = 0;
  /* The last argument is the size of v in bytes. */
  if (rux_config_getint(cfg, "n", &v, 1) != 0 || v != 7) return 10;
  rux_free_config(cfg);
  rux_log(0, "C client done");
  printf("ok\n");
  return 0;
}
