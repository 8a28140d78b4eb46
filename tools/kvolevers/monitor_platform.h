// The few services of the operating system that `kvolevers monitor` needs
// around its SimBus session, one definition per platform
// (monitor_platform_win.cpp, monitor_platform_posix.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kvolevers {

// The client takes its endpoint from SimBus.cfg and reads the current
// folder's file last, so that file wins. This is a fresh folder of the
// monitor's own under the temporary folder, holding that file and made the
// current folder for the open only; Leave (or the destructor) restores the
// folder the user was in and removes the file and the folder.
class ConfigFolder {
 public:
  ConfigFolder() = default;
  ~ConfigFolder() { Leave(); }
  ConfigFolder(const ConfigFolder&) = delete;
  ConfigFolder& operator=(const ConfigFolder&) = delete;

  // False with the reason when the folder, the file or the change of folder
  // fails; whatever was made by then is removed again.
  bool Enter(const std::string& configText, std::string& why);
  void Leave();

 private:
  std::filesystem::path folder_;    // empty until made
  std::filesystem::path previous_;  // the user's folder, to go back to
  bool entered_ = false;
};

// What SimBus_Open signals when records arrive (an event on Windows, an
// eventfd on Linux), also signalled by a stop request, so one bounded wait
// covers both.
class LinkWakeup {
 public:
  LinkWakeup() = default;
  ~LinkWakeup();
  LinkWakeup(const LinkWakeup&) = delete;
  LinkWakeup& operator=(const LinkWakeup&) = delete;

  bool Create(std::string& why);
  // SimBus_Open's event argument.
  void* EventArgument() const;
  // True when signalled (the signal is then cleared); false after `ms`.
  bool Wait(unsigned ms);

 private:
  std::intptr_t object_ = -1;
};

// Ctrl-C (and on Linux SIGINT and SIGTERM) from now on only ask the monitor
// to stop, and wake `wakeup`; the link is then closed in the ordinary way.
void InstallStopRequest(LinkWakeup& wakeup);
bool StopRequested();
// The link is closed. Where the system ends the process as soon as the stop
// handler returns (Windows, on closing the console window), the handler
// waits for this first, for a few seconds at most.
void StopFinished();

// True when standard output is a terminal that redraws in place (on Windows
// the console's escape sequences are switched on for it).
bool RedrawingTerminal();

}  // namespace kvolevers
