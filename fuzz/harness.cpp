// Shared pieces of the fuzz targets: working directory, input parts, reset, guarded call.
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "quorvel.h"

namespace fs = std::filesystem;

// Runs one fuzz input at a time inside a private temporary directory. FuzzSetup must come first,
// because it fills DIR and HOME, which RunInput relies on. RunInput then writes the parts to
// files, resets the globals, enters DIR, calls the target through Guarded and goes back to HOME.
static std::string DIR;
static int HOME = -1;  // the working directory libFuzzer started in

static void RemoveDir() {
  std::error_code ec;
  if (!DIR.empty()) fs::remove_all(DIR, ec);
}

void FuzzSetup() {
  std::string tmpl = (fs::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
  HOME = open(".", O_RDONLY | O_DIRECTORY);
  if (!mkdtemp(tmpl.data()) || HOME < 0) {
    perror("fuzz setup");
    exit(1);
  }
  // mkdtemp has replaced the X's inside tmpl itself, so DIR now names the directory it created.
  DIR = tmpl;
  atexit(RemoveDir);
  const char *keep = getenv("QUORVEL_FUZZ_STDOUT");
  if (!(keep && *keep == '1') && !freopen("/dev/null", "w", stdout)) exit(1);
}

std::vector<std::string> SplitInput(const uint8_t *data, size_t size) {
  std::string s(reinterpret_cast<const char *>(data), size), sep = FUZZ_SEP;
  std::vector<std::string> parts;
  size_t start = 0;
  // Two cuts at most, so a third separator stays in the last part: a, b, c and d joined by
  // separators give a, b and "c, separator, d". Empty input gives one empty part.
  while (parts.size() < 2) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(s.substr(start));
  return parts;
}

static void WriteInputs(const std::vector<std::string> &parts) {
  static const char *names[3] = {"mainparams", "extraparams", "data"};
  std::error_code ec;
  // Files of the previous input must go, or a part this input lacks would be read from the old
  // one.
  for (const auto &e : fs::directory_iterator(DIR, ec)) fs::remove_all(e.path(), ec);
  for (size_t i = 0; i < parts.size() && i < 3; i++) {
    std::string path = DIR + "/" + names[i];
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(parts[i].data(), 1, parts[i].size(), f) != parts[i].size() || fclose(f)) {
      perror(names[i]);
      exit(1);
    }
  }
}

static void ResetGlobals() {
  PresetValues();
  ECHODATA = NUMSIMSTATS = NUMPHENS = POOLFREQ = LOCUSxONLY = 0;
  EMERROR = 0.0;
  ORIGMISSING = MAXALLELES = NOALPHA = 0;
}

static void CloseFiles() {
  if (PARAMS) fclose(PARAMS);
  if (INPUT) fclose(INPUT);
  // Nulled so that a later stop does not close the same stream twice.
  PARAMS = INPUT = nullptr;
}

static int Guarded(void (*fn)()) {
  KILLARMED = 1;
  try {
    fn();
  } catch (const KillStop &) {
    KILLARMED = 0;
    CloseFiles();
    return 0;
  }
  KILLARMED = 0;
  return 1;
}

int RunInput(const std::vector<std::string> &parts, void (*fn)()) {
  WriteInputs(parts);
  ResetGlobals();
  if (chdir(DIR.c_str()) != 0) exit(1);
  int done = Guarded(fn);
  fflush(stdout);
  if (fchdir(HOME) != 0) exit(1);
  return done;
}
