// Messages on standard error: fatal errors, progress and the summary; the removal of the
// half-written output when the run fails or is stopped by a signal.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "convert.h"

static std::string TEMPDIR;  // removed when the run fails, so nothing half-written stays

// The same for a signal handler, which may only unlink and rmdir: the directory and the
// files that can be in it, as plain character arrays.
#define MAXFILES 8
static char SIGDIR[PATH_MAX], SIGFILES[MAXFILES][PATH_MAX];
static int NSIGFILES;

static void OnSignal(int sig) {
  for (int i = 0; i < NSIGFILES; i++) unlink(SIGFILES[i]);
  if (SIGDIR[0]) rmdir(SIGDIR);
  signal(sig, SIG_DFL);
  raise(sig);
}

void CatchSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Registers dir and its files for removal, with every signal held off meanwhile.
static void Register(const std::string &dir, const std::vector<std::string> &files) {
  TEMPDIR = dir;
  snprintf(SIGDIR, sizeof SIGDIR, "%s", dir.c_str());
  NSIGFILES = 0;
  for (size_t i = 0; i < files.size() && i < MAXFILES && !dir.empty(); i++)
    snprintf(SIGFILES[NSIGFILES++], PATH_MAX, "%s/%s", dir.c_str(), files[i].c_str());
}

// A new directory from the mkdtemp pattern dir (changed in place), removed with the files
// named when the run fails or is stopped; a signal that comes while it is made waits until it
// is registered, so that it cannot be left behind.
bool MakeRemovableDir(std::string &dir, const std::vector<std::string> &files) {
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  bool made = mkdtemp(dir.data()) != nullptr;
  if (made) Register(dir, files);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return made;
}

void KeepDir() {
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  Register("", {});
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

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
