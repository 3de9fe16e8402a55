// When quorvel is installed (beside the converter, else on PATH), it is asked how it reads the
// parameter files just written; without it the conversion goes on unchecked.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "convert.h"

static std::string FindQuorvel() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::vector<std::string> dirs;
  if (n > 0) {
    std::string s(self, n);
    dirs.push_back(s.substr(0, s.rfind('/')));
  }
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "");
  for (std::string d; std::getline(path, d, ':');)
    if (!d.empty()) dirs.push_back(d);
  for (const std::string &d : dirs)
    if (access((d + "/quorvel").c_str(), X_OK) == 0) return d + "/quorvel";
  return "";
}

// The standard output of prog run with one argument in dir (standard input and error on
// /dev/null); status as waitpid gives it, -1 when it could not be run.
static std::string Capture(const std::string &prog, const char *arg, const std::string &dir, int &status) {
  int fd[2];
  status = -1;
  if (pipe(fd) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 2), dup2(fd[1], 1);
    close(fd[0]), close(fd[1]);
    if (chdir(dir.c_str()) == 0) execl(prog.c_str(), prog.c_str(), arg, (char *)nullptr);
    _exit(127);
  }
  close(fd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t got; pid > 0 && ((got = read(fd[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR));)
    if (got > 0) out.append(buf, got);
  close(fd[0]);
  if (pid > 0) waitpid(pid, &status, 0);
  return out;
}

// A quorvel that knows its options says its version; one older than them would start a run,
// so it is asked in an empty directory, where it would stop for want of parameter files.
static bool HasOptions(const std::string &quorvel) {
  const char *t = getenv("TMPDIR");
  std::string empty = std::string(t && *t ? t : "/tmp") + "/quorvel-convertXXXXXX";
  if (!mkdtemp(empty.data())) return false;
  int status;
  std::string v = Capture(quorvel, "--version", empty, status);
  rmdir(empty.c_str());
  return status == 0 && v.rfind("quorvel ", 0) == 0;
}

void CheckParams(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &want) {
  std::string quorvel = FindQuorvel();
  if (quorvel.empty() || !HasOptions(quorvel)) return;
  int status;
  std::istringstream table(Capture(quorvel, "--print-params", dir, status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("%s --print-params refuses the parameter files written (status %d)", quorvel.c_str(),
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::vector<std::pair<std::string, std::string>> got;
  for (std::string line; std::getline(table, line);) {
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a != std::string::npos) got.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1)});
  }
  for (auto &[key, value] : want) {
    std::string seen = "(nothing)";
    for (auto &kv : got)
      if (kv.first == key) seen = "'" + kv.second + "'";
    if (seen != "'" + value + "'")
      Fail("%s reads %s from the parameter files written as %s, not '%s'", quorvel.c_str(), key.c_str(), seen.c_str(),
           value.c_str());
  }
  Note("checked with %s --print-params", quorvel.c_str());
}
