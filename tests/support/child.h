// A forked child that runs a piece of the test, and memory it shares with
// the parent.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <stdexcept>

namespace fgtest {

// A `T` in memory mapped MAP_SHARED before the fork: what the child stores
// there, the parent reads.
template <typename T>
class SharedMap {
 public:
  SharedMap() {
    void* raw = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::runtime_error("mmap failed");
    value_ = new (raw) T;
  }
  ~SharedMap() { ::munmap(value_, sizeof(T)); }
  SharedMap(const SharedMap&) = delete;
  SharedMap& operator=(const SharedMap&) = delete;
  // A fresh `T` for the next child.
  T* reset() { return value_ = new (value_) T; }
  T* get() const { return value_; }

 private:
  T* value_;
};

// Forks a child that runs `body` and exits 0 when it returns (no atexit, no
// destructors of the parent's objects). Start it before any thread starts
// in the child.
inline pid_t startChild(const std::function<void()>& body) {
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    body();
    ::_exit(0);
  }
  return child;
}

// The child's wait status once it has ended.
inline int waitForChild(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Runs `body` in a child process; its wait status.
inline int inChild(const std::function<void()>& body) { return waitForChild(startChild(body)); }

inline bool killedBy(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
inline bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace fgtest
