#include "thread_start.h"

#include <pthread.h>

#include <string>
#include <system_error>

#include "fail_fast.h"
#include "sys_error.h"

namespace fgload {

std::thread startThread(const char* name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    });
  } catch (const std::system_error& failed) {
    std::string text = std::string("cannot start thread ") + name + ": " + describeErrno(failed.code().value());
    if (failed.code().value() == EAGAIN) text += " (too many processes or threads for this user: ulimit -u)";
    failFast(text);
  }
}

}  // namespace fgload
