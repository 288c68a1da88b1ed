// The checked examples of each page of docs/, run against the built programs in one shell per page, in
// page order, from a fresh scratch directory: a page fails when a command's standard output or exit
// status no longer matches what the page shows, or when a command writes to standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "marking.h"
#include "page.h"
#include "process.h"

namespace {

void checkPage(const std::string& name) {
  const std::filesystem::path page = std::filesystem::path(NATIVE_SOURCE_DIR) / "docs" / name;
  ASSERT_TRUE(std::filesystem::is_regular_file(page)) << page << " is missing";
  const auto steps = docs::parsePage(testsupport::readFile(page));
  if (!steps) {
    ADD_FAILURE_AT(page.c_str(), steps.error().line) << "malformed example marking: " << steps.error().text;
    return;
  }
  docs::ProgramDir programs;
  for (const auto& failure : docs::runPage(*steps, {programs.path(), NATIVE_BUILD_DIR})) {
    ADD_FAILURE_AT(page.c_str(), failure.line) << failure.message;
  }
}

TEST(DocsExamples, integration) { checkPage("integration.md"); }
TEST(DocsExamples, json) { checkPage("json.md"); }
TEST(DocsExamples, control) { checkPage("control.md"); }
TEST(DocsExamples, guard) { checkPage("guard.md"); }
TEST(DocsExamples, broker) { checkPage("broker.md"); }

}  // namespace
