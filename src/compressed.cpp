// A gzip-compressed data file is read as it is: the stream the reader gets gives the
// decompressed bytes, member after member (as gzip -c a b > ab and bgzip write them). Any other
// file is read as before, through its own stream. The checkpoints' hash of the data file is
// of the file's own bytes, compressed or not.
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "quorvel.h"

#define GZBLOCK (1 << 16)

struct Gz {
  FILE *in;
  z_stream z;
  unsigned char buf[GZBLOCK];
  int done;      // no more output: the end, or a fault reported
  int between;   // a member has ended; the next one (if any) has not begun
  const char *name;
};

// One report for the process: the diagnosis of a data file cut short reads it again.
static void Damaged(Gz &g, const char *why) {
  static int said;
  if (!said)
    printf("\nWARNING: The compressed data file %s is damaged or cut short (%s); it is read up to there.\n",
           g.name, why);
  said = 1;
  g.done = 1;
}

static int Fill(Gz &g) {
  size_t got = fread(g.buf, 1, sizeof g.buf, g.in);
  g.z.next_in = g.buf;
  g.z.avail_in = (uInt)got;
  return got > 0;
}

static ssize_t GzRead(void *cookie, char *out, size_t n) {
  Gz &g = *(Gz *)cookie;
  if (n > UINT_MAX) n = UINT_MAX;
  g.z.next_out = (Bytef *)out;
  g.z.avail_out = (uInt)n;
  while (g.z.avail_out > 0 && !g.done) {
    if (g.z.avail_in == 0 && !Fill(g)) {
      if (ferror(g.in)) Damaged(g, "a read failed");
      else if (!g.between) Damaged(g, "it ends inside a member");
      g.done = 1;
      break;
    }
    if (g.between) {  // more bytes after a member: the next member
      if (inflateReset(&g.z) != Z_OK) {
        Damaged(g, "out of memory");
        break;
      }
      g.between = 0;
    }
    int r = inflate(&g.z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) g.between = 1;
    else if (r != Z_OK && r != Z_BUF_ERROR) Damaged(g, g.z.msg ? g.z.msg : "not gzip data");
  }
  return (ssize_t)(n - g.z.avail_out);
}

static int GzClose(void *cookie) {
  Gz *g = (Gz *)cookie;
  inflateEnd(&g->z);
  int r = fclose(g->in);
  delete g;
  return r;
}

[[noreturn]] static void NoMemory(FILE *f) {
  fclose(f);
  printf("Error in assigning memory (not enough space?)\n");
  Kill();
}

// f open at its start: f itself unless it begins with the gzip magic bytes, else a stream of
// the decompressed bytes that owns f.
FILE *Decompressed(FILE *f, const char *name) {
  int c1 = getc(f);
  if (c1 != 0x1f) {
    if (c1 != EOF) ungetc(c1, f);
    return f;
  }
  int c2 = getc(f);
  if (c2 != 0x8b) {  // not gzip: the file from its start again
    if (fseek(f, 0, SEEK_SET) != 0) {
      if (c2 != EOF) ungetc(c2, f);
      ungetc(c1, f);  // a pipe: glibc steps back over the bytes it has just given
    }
    return f;
  }
  Gz *g = new (std::nothrow) Gz;
  if (!g) NoMemory(f);
  memset(&g->z, 0, sizeof g->z);
  g->in = f;
  g->done = g->between = 0;
  g->name = name;
  g->buf[0] = (unsigned char)c1, g->buf[1] = (unsigned char)c2;
  g->z.next_in = g->buf;
  g->z.avail_in = 2;
  if (inflateInit2(&g->z, 16 + MAX_WBITS) != Z_OK) {
    delete g;
    NoMemory(f);
  }
  cookie_io_functions_t io = {GzRead, nullptr, nullptr, GzClose};
  FILE *out = fopencookie(g, "r", io);
  if (!out) {
    inflateEnd(&g->z);
    delete g;
    NoMemory(f);
  }
  return out;
}
