// The executable's directory, path normalisation against it, and lexical cleaning.
#include "utils/util.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/exec_path.h"

namespace tarvex::utils {
namespace {

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},      // trailing separator goes
      {"/a//b", "/a/b"},      // repeated separators go
      {"/a/./b/.", "/a/b"},   // "." elements go
      {"/a/b/../c", "/a/c"},  // ".." removes the element before it
      {"/a/../../b", "/b"},   // cannot climb above the root
      {"/..", "/"},
      {"a/../..", ".."},  // a relative path keeps the ".." it cannot resolve
      {"../a/./b/..", "../a"},
      {"a/b/../../..", ".."},
      {"abc", "abc"},
      {"/a/...", "/a/..."},  // "..." is an ordinary name
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(NormalizePathFrom, RelativePathsJoinTheBaseAbsoluteOnesStayAsWritten) {
  const std::string base = "/opt/app/bin";
  const std::pair<const char*, const char*> cases[] = {
      {"www", "/opt/app/bin/www"},
      {"../data/www", "/opt/app/data/www"},
      {"./a/../b", "/opt/app/bin/b"},
      {"./config.json", "/opt/app/bin/config.json"},
      {"logs/app.log", "/opt/app/bin/logs/app.log"},
      {"a/", "/opt/app/bin/a"},
      {"", "/opt/app/bin"},  // the empty path is the base itself
      {"/srv/www", "/srv/www"},
      {"/srv/../www", "/srv/../www"},  // absolute: not even cleaned
      {"/srv//www/", "/srv//www/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizePathFrom(base, in), want) << in;
}

TEST(ExecDir, IsTheDirectoryOfTheRunningExecutable) {
  const auto exe = platform::process::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe").string());
  const auto dir = GetExecDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, std::filesystem::path(*exe).parent_path().string());
  EXPECT_EQ(NormalizePath(""), *dir);
  EXPECT_EQ(NormalizePath("./config.json"), *dir + "/config.json");
  EXPECT_EQ(NormalizePath("x/../y"), *dir + "/y");
  EXPECT_EQ(NormalizePath("/srv/../www"), "/srv/../www");
}

}  // namespace
}  // namespace tarvex::utils
