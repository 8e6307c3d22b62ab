// The include-layering check, run on a small tree of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// status holds the checker's exit code, or -1 when popen fails or the child does not exit
// normally; out holds its stdout and stderr merged.
struct Outcome {
  int status = -1;
  std::string out;
};

// Writes `files` (path, content) under a fresh root next to a small rule table and runs the check on it.
Outcome check_tree(const std::vector<std::pair<std::string, std::string>>& files) {
  // The root is named after the process id, and any leftover tree under that name is removed
  // before the files are written.
  const fs::path root = fs::path(testing::TempDir()) / fmt::format("layering_{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "scripts");
  std::ofstream(root / "scripts/include-layering") << "# the rules\n"
                                                      "tests/*: *\n"
                                                      "high/*_checks.cc: high/ low/ runner/\n"
                                                      "high/*: high/ low/only.h\n"
                                                      "low/*: low/  # a comment\n";
  for (const auto& [path, content] : files) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path) << content;
  }
  Outcome outcome;
  // 2>&1 folds the checker's diagnostics into the captured text that the tests compare line for
  // line.
  const std::string command = fmt::format("'{}/scripts/check-includes' '{}' 2>&1", TRELM_SOURCE_DIR, root.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return outcome;
  }
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    outcome.out.append(buffer.data(), read);
  }
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The tree is removed only after popen succeeded; the early return above leaves it in place.
  fs::remove_all(root);
  return outcome;
}

// Every include here is permitted. high/a_checks.cc may reach runner/, and high/a.cc may reach
// exactly low/only.h. tests/ may include anything, and low/only.h may include another low/ header.
// build/generated.cc goes unreported although no rule in the table covers it.
TEST(IncludeLayering, AllowsWhatTheRulesList) {
  const Outcome outcome = check_tree({
      {"low/only.h", "#pragma once\n#include <vector>\n#include \"low/other.h\"\n"},
      {"high/a.cc", "#include \"high/a.h\"\n#include \"low/only.h\"\n"},
      {"high/a_checks.cc", "#include \"runner/self_check.h\"\n#include \"low/other.h\"\n"},
      {"tests/t.cc", "#include \"anything/at/all.h\"\n"},
      {"build/generated.cc", "#include \"nowhere/x.h\"\n"},
  });
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_EQ(outcome.out, "");
}

TEST(IncludeLayering, ReportsEveryForbiddenIncludeAndUncoveredFile) {
  const Outcome outcome = check_tree({
      {"high/a.cc", "#include \"high/a.h\"\n#include \"low/other.h\"\n#include \"runner/self_check.h\"\n"},
      {"low/b.h", "// up the layers\n  #  include \"high/a.h\"\n"},
      {"middle/c.cc", "int c;\n"},
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "high/a.cc:2: #include \"low/other.h\"\n"
            "    high/* may include only: high/ low/only.h\n"
            "high/a.cc:3: #include \"runner/self_check.h\"\n"
            "    high/* may include only: high/ low/only.h\n"
            "low/b.h:2:   #  include \"high/a.h\"\n"
            "    low/* may include only: low/\n"
            "middle/c.cc: no rule of scripts/include-layering covers this file\n"
            "include layering: 4 fault(s)\n");
}

}  // namespace
