// Messages on standard error, and every file the summary writes, each write checked. The
// summary is written into a temporary folder beside OUT and swapped in for OUT at the end, so
// that OUT is always the whole of one summary: a failure or a signal removes the temporary
// folder and leaves an earlier summary as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "summary.h"

namespace fs = std::filesystem;

static std::string TEMPDIR, OUTDIR;  // the folder being written and the OUT it becomes
static char SIGDIR[PATH_MAX];        // TEMPDIR for the signal handler; empty: nothing to remove

// A path below the temporary folder as it will be named below OUT.
static std::string Shown(const std::string& path) {
  if (TEMPDIR.empty() || path.compare(0, TEMPDIR.size(), TEMPDIR) != 0) return path;
  return OUTDIR + path.substr(TEMPDIR.size());
}

static void RemoveTemp() {
  if (TEMPDIR.empty()) return;
  std::error_code ec;
  fs::remove_all(TEMPDIR, ec);
}

void Fail(const std::string& msg) {
  std::cerr << "quorvel-summary: error: " << msg << "\n";
  RemoveTemp();
  std::exit(1);
}

void Warn(const std::string& msg) { std::cerr << "quorvel-summary: warning: " << msg << "\n"; }

void SaveFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail("cannot create " + Shown(path) + ": " + std::strerror(errno));
  size_t put = std::fwrite(bytes.data(), 1, bytes.size(), f);
  int err = put == bytes.size() ? 0 : errno;
  if (std::fflush(f) != 0 && !err) err = errno;
  if (std::fclose(f) != 0 && !err) err = errno;
  if (put != bytes.size() || err) Fail("cannot write " + Shown(path) + ": " + std::strerror(err ? err : EIO));
}

// A file written piece by piece, for tables too large to be held whole.
OutFile::OutFile(const std::string& path) : path(path), f(std::fopen(path.c_str(), "wb")) {
  if (!f) Fail("cannot create " + Shown(path) + ": " + std::strerror(errno));
}

void OutFile::Put(const std::string& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    Fail("cannot write " + Shown(path) + ": " + std::strerror(errno ? errno : EIO));
}

void OutFile::Close() {
  int err = std::fflush(f) != 0 ? errno : 0;
  if (std::fclose(f) != 0 && !err) err = errno;
  if (err) Fail("cannot write " + Shown(path) + ": " + std::strerror(err));
}

// A directory, made when missing; anything else of that name is an error.
void MakeDir(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  if (fs::exists(path, ec)) Fail(Shown(path) + " exists and is not a directory");
  fs::create_directories(path, ec);
  if (ec) Fail("cannot create the directory " + Shown(path) + ": " + ec.message());
}

// ---- the temporary folder and the swap -------------------------------------------------

// Removes name below the directory parent and everything in it, with system calls alone, as
// a signal handler may. A pass that removed something reads the directory again.
static void RemoveTree(int parent, const char* name, int depth) {
  if (unlinkat(parent, name, 0) == 0 || depth > 16) return;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct Entry {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buf[8192];
  for (bool again = true; again;) {
    again = false;
    lseek(fd, 0, SEEK_SET);
    for (long n; (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;)
      for (long at = 0; at < n;) {
        const Entry* e = reinterpret_cast<const Entry*>(buf + at);
        at += e->reclen;
        const char* s = e->name;
        if (s[0] == '.' && (s[1] == '\0' || (s[1] == '.' && s[2] == '\0'))) continue;
        RemoveTree(fd, s, depth + 1);
        again = true;
      }
  }
  close(fd);
  unlinkat(parent, name, AT_REMOVEDIR);
}

static void OnSignal(int sig) {
  if (SIGDIR[0]) RemoveTree(AT_FDCWD, SIGDIR, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Sets the folder that a failure or a signal removes, with every signal held off meanwhile.
static void Register(const std::string& dir) {
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  TEMPDIR = dir;
  std::snprintf(SIGDIR, sizeof SIGDIR, "%s", dir.c_str());
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

static bool Empty(const fs::path& dir) {
  std::error_code ec;
  return fs::directory_iterator(dir, ec) == fs::directory_iterator();
}

// Checks OUT, then makes the temporary folder beside it and returns its name. OUT may be
// missing, empty or an earlier summary (it holds report.html, runs.tsv or settings.tsv): that
// is replaced as a whole at the end. A folder of other files, and one that holds the runs,
// are refused.
std::string BeginOutput(const std::string& out, const std::string& runsdir) {
  std::error_code ec;
  fs::path o = fs::path(out).lexically_normal();
  if (o.has_filename() == false && o.has_parent_path()) o = o.parent_path();  // "out/" is out
  if (fs::is_symlink(o, ec) && fs::is_directory(o, ec)) o = fs::canonical(o, ec);  // replaced in its target
  if (fs::exists(o, ec) && !fs::is_directory(o, ec)) Fail(out + " exists and is not a directory");
  fs::path whole = fs::weakly_canonical(fs::absolute(o), ec);
  auto inside = [&](const fs::path& p) {
    auto rel = fs::weakly_canonical(p, ec).lexically_relative(whole);
    return !rel.empty() && *rel.begin() != "..";
  };
  if (inside(runsdir)) Fail(out + " holds the runs folder " + runsdir + "; give another folder for the summary");
  if (inside(fs::current_path(ec))) Fail(out + " holds the current folder; give another folder for the summary");
  if (fs::is_directory(o, ec) && !Empty(o)) {
    bool summary = false;
    for (const char* mark : {"report.html", "runs.tsv", "settings.tsv"}) summary = summary || fs::exists(o / mark, ec);
    if (!summary) {
      std::string first = fs::directory_iterator(o, ec)->path().filename().string();
      Fail(out + " holds files that are not of a summary (" + first +
           "); give a new or empty folder, or the folder of an earlier summary, which is replaced");
    }
  }
  fs::path parent = o.has_parent_path() ? o.parent_path() : fs::path(".");
  MakeDir(parent.string());
  std::string pattern = (parent / ("." + o.filename().string() + ".tmp-XXXXXX")).string();
  struct sigaction sa;  // in place before the folder is made, so that no signal can leave it
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  bool made = mkdtemp(pattern.data()) != nullptr;
  int err = errno;
  if (made) Register(pattern);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (!made) Fail("cannot create a folder beside " + out + ": " + std::strerror(err));
  mode_t mask = umask(0);
  umask(mask);
  chmod(pattern.c_str(), 0777 & ~mask);  // mkdtemp makes it private
  OUTDIR = o.string();
  return pattern;
}

// Puts the finished temporary folder in the place of OUT in one step (the old summary then
// sits in the temporary folder's place and is removed); where the file system cannot
// exchange two names, OUT is moved aside first, with signals held off between the moves.
void FinishOutput() {
  std::string tmp = TEMPDIR, out = OUTDIR;
  std::error_code ec;
  if (!fs::exists(out, ec)) {
    if (std::rename(tmp.c_str(), out.c_str()) != 0) Fail("cannot rename the summary to " + out + ": " + std::strerror(errno));
  } else if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE) != 0) {
    std::string aside = (fs::path(tmp).parent_path() / ("." + fs::path(out).filename().string() + ".old-XXXXXX")).string();
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    bool made = mkdtemp(aside.data()) != nullptr, ok = made && std::rename(out.c_str(), aside.c_str()) == 0;
    int err = errno;
    if (made && !ok) rmdir(aside.c_str());
    if (ok && std::rename(tmp.c_str(), out.c_str()) != 0) {
      err = errno;
      std::rename(aside.c_str(), out.c_str());  // put the old one back
      ok = false;
    }
    if (ok) Register(aside);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!ok) Fail("cannot put the summary in the place of " + out + ": " + std::strerror(err));
  }
  RemoveTemp();  // the earlier summary, now in the temporary place
  Register("");
}
