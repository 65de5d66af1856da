/* exec PROGRAM [ARG...]: replaces itself with PROGRAM, these arguments and
 * this environment. The least a launcher pays that starts the program in its
 * own place, as a cached start does. */
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  execv(argv[1], argv + 1);
  return 127;
}
