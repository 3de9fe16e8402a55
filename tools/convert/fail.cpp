// Messages on standard error: fatal errors, progress and the summary; the removal of the
// half-written output when the run fails or is stopped by a signal.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
  // A closed pipe on standard error (`2>&1 | head`) stops the run as the others do.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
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

// What a library writes on standard error while it reads ("[E::function] text" lines of
// htslib): held in a temporary file, so that an error of ours can say it in its own line and
// its warnings come out as ours. Our own messages go to the real standard error meanwhile.
static FILE *MSG;              // our messages' stream while held; standard error otherwise
static FILE *HELD;             // the library's messages
static int SAVEDERR = -1;

void HoldLibraryMessages() {
  fflush(stderr);
  FILE *held = tmpfile();
  int saved = held ? dup(STDERR_FILENO) : -1;
  FILE *msg = saved >= 0 ? fdopen(saved, "w") : nullptr;
  if (!msg || dup2(fileno(held), STDERR_FILENO) < 0) {
    if (msg) fclose(msg);
    else if (saved >= 0) close(saved);
    if (held) fclose(held);
    return;
  }
  setvbuf(msg, nullptr, _IONBF, 0);
  HELD = held, MSG = msg, SAVEDERR = saved;
}

// The lines held so far, the "[X::function] " of each cut off, with their kind (E, W, ...).
static std::vector<std::pair<char, std::string>> HeldLines() {
  std::vector<std::pair<char, std::string>> lines;
  if (!HELD) return lines;
  fflush(stderr);
  long end = lseek(STDERR_FILENO, 0, SEEK_CUR);
  std::string text(end > 0 ? (size_t)end : 0, '\0');
  if (end > 0 && pread(fileno(HELD), text.data(), text.size(), 0) != end) text.clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    char kind = 'E';
    if (line.size() > 4 && line[0] == '[' && line[2] == ':' && line[3] == ':') {
      kind = line[1];
      size_t close = line.find("] ");
      if (close != std::string::npos) line.erase(0, close + 2);
    }
    if (!line.empty()) lines.push_back({kind, line});
  }
  return lines;
}

void DropLibraryMessages() {
  if (HELD) ftruncate(fileno(HELD), 0), lseek(STDERR_FILENO, 0, SEEK_SET);
}

// The library's last error, or "" when it gave none.
static std::string LibraryError() {
  std::string last;
  for (auto &[kind, text] : HeldLines())
    if (kind == 'E') last = text;
  return last;
}

void ReleaseLibraryMessages() {
  if (!HELD) return;
  std::vector<std::pair<char, std::string>> lines = HeldLines();
  fflush(stderr);
  dup2(SAVEDERR, STDERR_FILENO);
  fclose(MSG);
  fclose(HELD);
  MSG = HELD = nullptr;
  SAVEDERR = -1;
  // Each warning once, with the number of times it was given.
  std::vector<std::pair<std::string, int>> seen;
  for (auto &[kind, text] : lines) {
    if (kind == 'E') continue;
    auto it = std::find_if(seen.begin(), seen.end(), [&](auto &p) { return p.first == text; });
    if (it == seen.end()) seen.push_back({text, 1});
    else it->second++;
  }
  for (auto &[text, n] : seen)
    Note(n > 1 ? "warning: htslib: %s (%d times)" : "warning: htslib: %s", text.c_str(), n);
}

static void Say(const char *prefix, const char *fmt, va_list ap) {
  FILE *out = MSG ? MSG : stderr;
  fprintf(out, "quorvel-convert: %s", prefix);
  vfprintf(out, fmt, ap);
}

void Fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Say("error: ", fmt, ap);
  va_end(ap);
  std::string why = LibraryError();  // the library's reason, in the same line
  fprintf(MSG ? MSG : stderr, "%s%s\n", why.empty() ? "" : ": ", why.c_str());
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
  fputc('\n', MSG ? MSG : stderr);
}
