// A part of a benchmark in a child process of its own, so that its memory and its globals stay
// apart from the other parts.
#ifndef BENCH_CHILD_H
#define BENCH_CHILD_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// Runs part(r) in a child inside dir, the child's standard output sent to /dev/null (to
// standard error when verbose), and returns the child's r; ok is 0 when the child did not end
// well or r did not come back.
template <class R, class F>
R InChildOf(const char *dir, int verbose, F part, int &ok) {
  R r = {};
  ok = 0;
  int fd[2];
  fflush(stdout);
  if (pipe(fd) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    if (chdir(dir) != 0) _exit(2);
    if (verbose) dup2(2, 1);
    else if (!freopen("/dev/null", "w", stdout)) _exit(2);
    part(r);
    fflush(stdout);
    _exit(write(fd[1], &r, sizeof r) == (ssize_t)sizeof r ? 0 : 2);
  }
  close(fd[1]);
  ok = pid > 0 && read(fd[0], &r, sizeof r) == (ssize_t)sizeof r;
  close(fd[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = 0;
  return r;
}

#endif
