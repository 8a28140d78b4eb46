/*
 * Gives the monitor a throwaway folder holding its SimBus.cfg, an eventfd to sleep on, and a stop
 * request raised by SIGINT or SIGTERM. The signal handler and the waiting code share two globals,
 * the stop flag and the descriptor to write to. Create has to succeed before InstallStopRequest,
 * which copies the descriptor into its global; without one a signal still sets the flag. When
 * Enter fails after making the folder, it records the reason first and then cleans up through
 * Leave.
 */
#include "tools/kvolevers/monitor_platform.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace kvolevers {

namespace {
volatile sig_atomic_t gStop = 0;
std::atomic<int> gWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read inside a signal handler");

void OnStopSignal(int) {
  gStop = 1;
  const int fd = gWakeFd.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    // The interrupted code may be about to read errno from its own failed call, so the write must
    // not change it.
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
    errno = saved;
  }
}
}  // namespace

bool ConfigFolder::Enter(const std::string& configText, std::string& why) {
  Leave();
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/kvolevers-monitor-XXXXXX";
  // mkdtemp makes a new folder only the user can enter, under a name no
  // one else could have taken first.
  if (mkdtemp(pattern.data()) == nullptr) {
    why = "cannot make a folder under " + pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(errno);
    return false;
  }
  // Recorded before the file is written, so that Leave can remove the folder after any later
  // failure.
  folder_ = pattern;
  const std::string file = (folder_ / "SimBus.cfg").string();
  FILE* out = std::fopen(file.c_str(), "wbx");
  const bool written = out != nullptr && std::fwrite(configText.data(), 1, configText.size(), out) == configText.size();
  // Buffered bytes may reach the disk only in fclose, so a full disk can show up here; clearing
  // out turns that into the failure below.
  if (out != nullptr && std::fclose(out) != 0) out = nullptr;
  if (!written || out == nullptr) {
    why = "cannot write " + file + ": " + std::strerror(errno);
    Leave();
    return false;
  }
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) {
    why = std::string("cannot tell the current folder: ") + std::strerror(errno);
    Leave();
    return false;
  }
  previous_ = here;
  if (chdir(folder_.c_str()) != 0) {
    why = "cannot enter " + folder_.string() + ": " + std::strerror(errno);
    Leave();
    return false;
  }
  entered_ = true;
  return true;
}

void ConfigFolder::Leave() {
  if (entered_ && chdir(previous_.c_str()) != 0)
    std::fprintf(stderr, "kvolevers: cannot go back to %s: %s\n", previous_.c_str(), std::strerror(errno));
  entered_ = false;
  if (folder_.empty()) return;
  // The file may not exist when Enter failed early, so the result is ignored; rmdir reports a
  // folder that is still not empty.
  unlink((folder_ / "SimBus.cfg").c_str());
  if (rmdir(folder_.c_str()) != 0)
    std::fprintf(stderr, "kvolevers: cannot remove %s: %s\n", folder_.c_str(), std::strerror(errno));
  folder_.clear();
}

LinkWakeup::~LinkWakeup() {
  if (object_ < 0) return;
  // The handler must not write to a descriptor that may be reused.
  int expected = static_cast<int>(object_);
  // Withdraws only this object's descriptor; one installed since by another LinkWakeup stays in
  // place.
  gWakeFd.compare_exchange_strong(expected, -1);
  close(static_cast<int>(object_));
}

bool LinkWakeup::Create(std::string& why) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot make an eventfd: ") + std::strerror(errno);
    return false;
  }
  object_ = fd;
  return true;
}

void* LinkWakeup::EventArgument() const { return reinterpret_cast<void*>(object_); }

bool LinkWakeup::Wait(unsigned ms) {
  pollfd p{static_cast<int>(object_), POLLIN, 0};
  // A stop signal during the wait ends it early (EINTR) or signals the fd.
  if (poll(&p, 1, static_cast<int>(ms)) <= 0 || (p.revents & POLLIN) == 0) return gStop != 0;
  std::uint64_t count = 0;
  // Reading the eventfd returns its whole count and resets it to zero, so three signals before the
  // read cost one wakeup. After a stop the result stays true, so the caller needs StopRequested to
  // tell a stop from records.
  return read(static_cast<int>(object_), &count, sizeof count) == sizeof count || gStop != 0;
}

void InstallStopRequest(LinkWakeup& wakeup) {
  gWakeFd.store(static_cast<int>(reinterpret_cast<std::intptr_t>(wakeup.EventArgument())));
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return gStop != 0; }

// A signal's handler does not hold the process: nothing to wait for.
void StopFinished() {}

bool RedrawingTerminal() {
  if (!isatty(STDOUT_FILENO)) return false;
  const char* term = getenv("TERM");
  // An unset TERM still counts as a terminal that redraws.
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace kvolevers
