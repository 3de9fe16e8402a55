// Messages on standard error, and every file the summary writes, each write checked.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "summary.h"

void Fail(const std::string& msg) {
  std::cerr << "quorvel-summary: error: " << msg << "\n";
  std::exit(1);
}

void Warn(const std::string& msg) { std::cerr << "quorvel-summary: warning: " << msg << "\n"; }

void SaveFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail("cannot create " + path + ": " + std::strerror(errno));
  size_t put = std::fwrite(bytes.data(), 1, bytes.size(), f);
  int err = put == bytes.size() ? 0 : errno;
  if (std::fflush(f) != 0 && !err) err = errno;
  if (std::fclose(f) != 0 && !err) err = errno;
  if (put != bytes.size() || err) Fail("cannot write " + path + ": " + std::strerror(err ? err : EIO));
}

// A directory, made when missing; anything else of that name is an error.
void MakeDir(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  if (std::filesystem::exists(path, ec)) Fail(path + " exists and is not a directory");
  std::filesystem::create_directories(path, ec);
  if (ec) Fail("cannot create the directory " + path + ": " + ec.message());
}
