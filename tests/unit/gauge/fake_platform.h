// The gauge's system side for its unit tests: files held in memory with
// stamps the test sets, a clock the test moves, and the debug lines kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_platform {

// The folder BesideModule answers with.
inline constexpr const wchar_t* kModuleFolder = L"C:\\Panel\\";

// Forgets every file and line; the clock back at 1000000 ms.
void Reset();
// Writes (or rewrites) a file in the module's folder; each write gets a new
// time stamp.
void WriteFile(const std::wstring& name, const std::string& bytes);
void RemoveFile(const std::wstring& name);
// Reading the file fails as if the system refused it.
void FailReads(bool fail);
void Advance(std::uint64_t ms);
const std::vector<std::string>& Lines();
void ClearLines();
// How many times the gauge looked at a stamp or read a file.
int StampLooks();
int Reads();

}  // namespace fake_platform
