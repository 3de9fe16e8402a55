// A scratch folder for one test, removed at its end.
#ifndef SUMMARY_TESTS_SCRATCH_H
#define SUMMARY_TESTS_SCRATCH_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct Scratch {
  std::string dir = testing::TempDir() + "/summary_scratch_" + std::to_string(getpid()) + "_" +
                    testing::UnitTest::GetInstance()->current_test_info()->name();
  Scratch() { std::filesystem::create_directories(dir); }
  ~Scratch() { std::filesystem::remove_all(dir); }
  // Writes the file name (relative to dir) and returns that name.
  std::string Write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return name;
  }
  // The same, returning the file's whole path.
  std::string File(const std::string& name, const std::string& text) const { return dir + "/" + Write(name, text); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

#endif
