/* A plain C client of the installed library. */
#include <rux_io.h>
#include <stdio.h>
#include <string.h>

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
  mod_timer(&t, 0);
  check_timers(&tree);
  if (fired != 1) return 6;
  if (crc32_use_sse == -1) return 7;
  rux_log(0, "C client done");
  printf("ok\n");
  return 0;
}
