#pragma once
// Runs the checked examples of one page against the built programs, as a reader would paste them.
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
  std::filesystem::path build;     // the build tree, exported as BUILD (the pages' helpers live in it)
  std::chrono::milliseconds commandLimit{30000};
};

// Runs the steps in page order in one bash session that starts in a fresh, empty scratch directory, as a
// reader who pastes the page's commands into one terminal: each file block is written into the directory,
// each command runs in the session (its standard input on /dev/null), and its standard output, standard
// error (which must stay empty) and exit status are compared. ${NAME} in an expected output stands for the
// value of the session's variable NAME at that point. The failures, in page order; none when every
// example matches. A command that outlives the limit ends the page.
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
