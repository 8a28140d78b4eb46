// A folder of the build tree for one test, with the environment and the
// current directory the configuration is read from pointed into it, all
// put back when the test ends. Nothing outside the build tree is read or
// written: HOME points into the folder too.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace posixtest {

class TestFolder {
 public:
  TestFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    start_ = std::filesystem::current_path();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = start_ / "posix_test_folders" / name;
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "cwd");
    std::filesystem::create_directories(root_ / "home");
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "SIMBUS_PORT", "SIMBUS_DEBUG"}) {
      const char* value = std::getenv(variable);
      saved_[variable] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    Set("HOME", Home().string());
    Unset("XDG_CONFIG_HOME");
    Unset("SIMBUS_PORT");
    Set("SIMBUS_DEBUG", "1");
    std::filesystem::current_path(root_ / "cwd");
  }
  ~TestFolder() {
    std::filesystem::current_path(start_);
    for (const auto& [variable, value] : saved_) {
      if (value)
        ::setenv(variable.c_str(), value->c_str(), 1);
      else
        ::unsetenv(variable.c_str());
    }
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  std::filesystem::path Root() const { return root_; }
  std::filesystem::path Cwd() const { return root_ / "cwd"; }
  std::filesystem::path Home() const { return root_ / "home"; }

  static void Set(const std::string& variable, const std::string& value) {
    ::setenv(variable.c_str(), value.c_str(), 1);
  }
  static void Unset(const std::string& variable) { ::unsetenv(variable.c_str()); }

  // Writes a file (its folders made first).
  static void Write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

 private:
  std::filesystem::path start_;
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace posixtest
