#pragma once
// Runs the checked examples of one page against the built programs.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "marking.h"
#include "process.h"

namespace docs {

struct Failure {
  int line = 0;  // page line of the command, marker or block at fault
  std::string message;
};

struct PageOptions {
  std::filesystem::path programs;  // directory put first on PATH
  std::chrono::milliseconds commandLimit{30000};
};

// Runs the steps in page order in a fresh scratch directory: writes each file block, starts the fixtures
// the page names before its first step, runs each command with /bin/sh -c and compares its standard
// output and exit status. The failures, in page order; none when every example matches.
std::vector<Failure> runPage(const std::vector<Step>& steps, const PageOptions& options);

// A directory holding links named control, guard and broker to the programs under test.
class ProgramDir {
 public:
  ProgramDir();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

}  // namespace docs
