// Messages on standard error: fatal errors, progress and the summary.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "convert.h"

static std::string TEMPDIR;  // removed when the run fails, so nothing half-written stays

void RemoveOnFail(const std::string &dir) { TEMPDIR = dir; }

static void Say(const char *prefix, const char *fmt, va_list ap) {
  fprintf(stderr, "quorvel-convert: %s", prefix);
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
}

void Fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Say("error: ", fmt, ap);
  va_end(ap);
  if (!TEMPDIR.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(TEMPDIR, ec);
  }
  exit(1);
}

void Note(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Say("", fmt, ap);
  va_end(ap);
}
