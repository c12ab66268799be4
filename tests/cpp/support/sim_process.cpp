/*
 * Runs the Python simulator as a child process with pipes on its stdin and stdout. A reader thread
 * takes port_ from the first output line and appends the rest to lines_, notifying cv_ under
 * mutex_ after each line. The constructor returns once the port line is read, the output ends, or
 * 30 s pass. The destructor closes stdin so the child exits, reaps it, then joins the reader.
 */
#include "support/sim_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sim_support {

SimProcess::SimProcess(std::vector<std::string> args) {
  const char* src = std::getenv("VX_SOURCE_DIR");
  const char* py = std::getenv("VX_PYTHON");
#ifdef VX_SOURCE_FALLBACK
  std::string source = src ? src : VX_SOURCE_FALLBACK;
#else
  std::string source = src ? src : ".";
#endif
  std::string python = py ? py : "/usr/bin/python3";
  int in[2], out[2];
  // If either pipe fails, the object stays with pid_ -1 and port 0.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  std::string path = source + "/tests";
  std::vector<std::string> argv = {python, "-m", "sim", "--until-stdin-closes"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The child dup2s the pipe ends onto fds 0 and 1, which drops O_CLOEXEC on them, so only those
  // copies survive execv; exit code 127 means exec failed.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::setenv("PYTHONPATH", path.c_str(), 1);
    ::execv(python.c_str(), cargv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  FILE* f = ::fdopen(out[0], "r");
  reader_ = std::thread([this, f] {
    char line[4096];
    while (f && std::fgets(line, sizeof line, f)) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      std::lock_guard lock(mutex_);
      if (!port_known_) {
        // If the first line does not match, port_ stays 0, but the port still counts as known.
        std::sscanf(text.c_str(), "port %hu", &port_);
        port_known_ = true;
      } else {
        lines_.push_back(text);
      }
      cv_.notify_all();
    }
    if (f) std::fclose(f);
    std::lock_guard lock(mutex_);
    // At end of output this also releases a constructor still waiting for a port line.
    port_known_ = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(30), [this] { return port_known_; });
}

SimProcess::~SimProcess() {
  // Closing stdin must come before waitpid, since the child runs until its stdin closes.
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

std::optional<std::string> SimProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Rescans all lines on each wake, so any matching line counts, including one read before the
  // call.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> SimProcess::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace sim_support
