/* Writes the "big" workload's data files into DIRECTORY: about 1 GiB of
 * deterministic content of mixed compressibility, the same bytes on every
 * machine and every run.
 *
 *   gen-big DIRECTORY
 *
 *   text.log     320 MiB  log-like lines: counters and words from a small vocabulary
 *   records.bin  256 MiB  fixed-size binary records: rising ids, small numbers, short names
 *   noise.bin    128 MiB  pseudo-random bytes, incompressible
 *   disk.img     320 MiB  mostly zero, with a pseudo-random 4 KiB block here and there
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each generator opens its file, appends through put into one 1 MiB buffer, and close_file writes
   out the rest; any failed open, write or close exits with status 1. All four files draw from a
   single xorshift64* state with a fixed seed, so the bytes depend on the order of every next()
   call. Changing a call count or the order in main changes all later output. */
#define MIB (1024L * 1024L)

/* Any nonzero seed works; a zero state would stay zero forever. */
static uint64_t state = 0x9E3779B97F4A7C15ull;

static uint64_t next(void) {  /* xorshift64* */
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

static char buffer[1 << 20];
static size_t used;
static FILE *out;

static void flush(void) {
  if (fwrite(buffer, 1, used, out) != used) {
    perror("gen-big: write");
    exit(1);
  }
  used = 0;
}

static void put(const void *data, size_t n) {
  /* Assumes n fits the buffer; callers pass at most 4096 bytes. */
  if (used + n > sizeof(buffer)) flush();
  memcpy(buffer + used, data, n);
  used += n;
}

static void open_file(const char *directory, const char *name) {
  char path[4096];
  snprintf(path, sizeof(path), "%s/%s", directory, name);
  out = fopen(path, "wb");
  if (!out) {
    perror(path);
    exit(1);
  }
}

static void close_file(void) {
  flush();
  if (fclose(out) != 0) {
    perror("gen-big: close");
    exit(1);
  }
}

static const char *const words[] = {
  "request", "served", "client", "upstream", "timeout", "cache", "hit", "miss",
  "GET", "POST", "/api/v1/items", "/static/app.js", "/login", "user", "session",
  "opened", "closed", "retry", "backend", "worker", "queue", "length", "ok",
  "error", "warning", "latency", "bytes", "from", "to", "status", "200", "404",
};

static void text(const char *directory, long size) {
  open_file(directory, "text.log");
  long written = 0;
  uint64_t line = 0;
  char row[512];
  while (written < size) {
    int n = snprintf(row, sizeof(row), "2024-05-%02d %02d:%02d:%02d.%03d [%s] #%llu",
                     (int)(line / 86400000 % 28) + 1, (int)(line / 3600000 % 24),
                     (int)(line / 60000 % 60), (int)(line / 1000 % 60), (int)(line % 1000),
                     (next() % 8) ? "info" : "warn", (unsigned long long)line);
    /* Adds 4 to 12 words, each at most 20 bytes with its value, so a row stays well inside 512
       bytes. */
    int count = 4 + (int)(next() % 9);
    for (int i = 0; i < count; ++i) {
      uint64_t r = next();
      n += snprintf(row + n, sizeof(row) - (size_t)n, " %s", words[r % 32]);
      /* One word in five gets a value from 0 to 9999, taken from the high bits of the same draw. */
      if (r % 5 == 0) n += snprintf(row + n, sizeof(row) - (size_t)n, "=%u", (unsigned)(r >> 40) % 10000);
    }
    row[n++] = '\n';
    /* The last line is cut short so the file is exactly `size` bytes. */
    if (written + n > size) n = (int)(size - written);
    put(row, (size_t)n);
    written += n;
    ++line;
  }
  close_file();
}

static void records(const char *directory, long size) {
  open_file(directory, "records.bin");
  unsigned char record[32];
  /* 32-byte records: id, small, price, then 16 letters from a to f; 256 MiB holds 8388608 of them. */
  for (uint64_t id = 0; (long)(id * sizeof(record)) < size; ++id) {
    uint64_t r = next();
    uint32_t small = (uint32_t)(r % 1000);
    uint32_t price = (uint32_t)(r >> 20) % 100000;
    memcpy(record, &id, 8);
    memcpy(record + 8, &small, 4);
    memcpy(record + 12, &price, 4);
    for (int i = 0; i < 16; ++i) record[16 + i] = (unsigned char)('a' + (next() % 6));
    put(record, sizeof(record));
  }
  close_file();
}

static void noise(const char *directory, long size) {
  open_file(directory, "noise.bin");
  for (long i = 0; i < size; i += 8) {
    uint64_t r = next();
    put(&r, 8);
  }
  close_file();
}

static void disk(const char *directory, long size) {
  open_file(directory, "disk.img");
  static unsigned char block[4096];
  /* One block in ten, on average, is filled with random bytes; every other block is zeroed again. */
  for (long i = 0; i < size; i += (long)sizeof(block)) {
    if (next() % 10 == 0) {
      for (size_t j = 0; j < sizeof(block); j += 8) {
        uint64_t r = next();
        memcpy(block + j, &r, 8);
      }
    } else {
      memset(block, 0, sizeof(block));
    }
    put(block, sizeof(block));
  }
  close_file();
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: gen-big DIRECTORY\n");
    return 2;
  }
  /* Call order is part of the output: each generator continues the previous one's random stream. */
  text(argv[1], 320 * MIB);
  records(argv[1], 256 * MIB);
  noise(argv[1], 128 * MIB);
  disk(argv[1], 320 * MIB);
  return 0;
}
