/* A small program of the installed rux_io: the CRC-32C of each argument,
 * or of "123456789" without arguments (e3069283). */
#include <rux_io.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc < 2) {
    printf("%08x\n", (unsigned)rux_crc32("123456789", 9));
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const size_t length = strlen(argv[i]);
    if (length > 0x7fffffff) return 1;
    printf("%08x  %s\n", (unsigned)rux_crc32(argv[i], (int)length), argv[i]);
  }
  return 0;
}
