/* Prints the C library's text for each error number given, one per line:
 *   quobix-errtext 2 13   ->   "No such file or directory\nPermission denied\n"
 * It is built with every toolchain the launcher is built with, so that the
 * tests, which run on the host, can learn the texts a launcher built for
 * another C library prints for strerror and perror. Exits 1 on a malformed
 * argument. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* end = NULL;
    long code = strtol(argv[i], &end, 10);
    if (argv[i][0] == '\0' || *end != '\0' || code < 0 || code > 4095) {
      fprintf(stderr, "quobix-errtext: not an error number: '%s'\n", argv[i]);
      return 1;
    }
    printf("%s\n", strerror((int)code));
  }
  return 0;
}
