/*
 * Answers the gauge's platform calls from a map of files, a clock variable and a list of lines.
 * Tests change that state through fake_platform; the kvo::platform functions read it and count the
 * looks and reads. The map's keys are full paths, so a file written by its bare name is found
 * under the path BesideModule gives.
 */
#include "fake_platform.h"

#include <map>

#include "gauge/gauge_platform.h"

namespace {
struct File {
  std::string bytes;
  std::uint64_t stamp;
};
std::map<std::wstring, File> gFiles;
std::vector<std::string> gLines;
std::uint64_t gClock = 1000000;
std::uint64_t gNextStamp = 1;
bool gFailReads = false;
int gStampLooks = 0;
int gReads = 0;
}  // namespace

namespace fake_platform {

// The stamp counter is left running, so a file written after a reset never repeats the stamp of an
// earlier one.
void Reset() {
  gFiles.clear();
  gLines.clear();
  gClock = 1000000;
  gFailReads = false;
  gStampLooks = gReads = 0;
}
void WriteFile(const std::wstring& name, const std::string& bytes) {
  gFiles[kModuleFolder + name] = {bytes, gNextStamp++};
}
void RemoveFile(const std::wstring& name) { gFiles.erase(kModuleFolder + name); }
void FailReads(bool fail) { gFailReads = fail; }
void Advance(std::uint64_t ms) { gClock += ms; }
const std::vector<std::string>& Lines() { return gLines; }
void ClearLines() { gLines.clear(); }
int StampLooks() { return gStampLooks; }
int Reads() { return gReads; }

}  // namespace fake_platform

namespace kvo::platform {

void DebugLine(std::string_view line) { gLines.emplace_back(line); }

std::wstring BesideModule(const wchar_t* file_name) { return fake_platform::kModuleFolder + std::wstring(file_name); }

std::string Display(const std::wstring& path) {
  std::string text;
  for (const wchar_t c : path) text += c < 0x80 ? static_cast<char>(c) : '?';
  return text;
}

FileStamp StampOf(const std::wstring& path) {
  ++gStampLooks;
  const auto it = gFiles.find(path);
  if (it == gFiles.end()) return {};
  return {true, it->second.stamp, it->second.bytes.size()};
}

ReadResult ReadWholeFile(const std::wstring& path, std::size_t limit, std::string& bytes) {
  ++gReads;
  bytes.clear();
  const auto it = gFiles.find(path);
  // Tested before gFailReads: a file that is not there is Missing even while reads are set to
  // fail.
  if (it == gFiles.end()) return ReadResult::Missing;
  if (gFailReads) return ReadResult::Failed;
  // A file of exactly limit bytes is still read.
  if (it->second.bytes.size() > limit) return ReadResult::TooLarge;
  bytes = it->second.bytes;
  return ReadResult::Read;
}

std::uint64_t MonotonicMs() { return gClock; }

}  // namespace kvo::platform
