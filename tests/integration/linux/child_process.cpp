/*
 * Runs another program with its standard input and output on pipes, and reaps it. Start must
 * succeed before the other calls mean anything; it fills the two pipe ends and the process id that
 * they share. Output collects in one buffer, from which ReadLine cuts lines and through which
 * ReadAll works. The process id stays positive only while the program is unreaped, and Wait and
 * the destructor both go by that.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace cross {

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& folder) {
  // A program that ended before its input was written answers EPIPE, not a
  // signal that ends the test.
  signal(SIGPIPE, SIG_IGN);
  int input[2], output[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open and never see it end. The dup2 copies on 0 and 1 do not carry the flag.
  if (pipe2(input, O_CLOEXEC) != 0) return error_ = std::strerror(errno), false;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return error_ = std::strerror(errno), false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which must hold at least the program's path.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int r = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  // While this copy of the write end stayed open, reading would never meet the end of the output.
  close(output[1]);
  if (r != 0) {
    close(input[1]);
    close(output[0]);
    // A failed spawn leaves the id unspecified, and the destructor must not kill by it.
    pid_ = -1;
    error_ = "cannot start " + argv[0] + ": " + std::strerror(r);
    return false;
  }
  in_ = input[1];
  out_ = output[0];
  return true;
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (out_ >= 0) close(out_);
  if (pid_ > 0) Wait(std::chrono::milliseconds(0));
  // Only the program this object started, and only while it is unreaped.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool ChildProcess::Write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may take only part of the text, so the next round goes on from there.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const std::size_t newline = pending_.find('\n');
    // Buffered lines are served before the clock is looked at. With "ready\r\nab" pending, this
    // returns "ready" and keeps "ab" for a later call.
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (output_ended_) {
      // A last line without a newline is still handed out, once; after that the answer is nothing.
      if (pending_.empty()) return std::nullopt;
      std::string line;
      line.swap(pending_);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      output_ended_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> ChildProcess::ReadAll(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> lines;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Each line gets only what remains of the whole bound.
    auto line = ReadLine(left);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;  // not ours to wait for, or to kill, any more
      return std::nullopt;
    }
    // Checked after waitpid, so a bound of 0 still reaps a program that has already ended.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace cross
