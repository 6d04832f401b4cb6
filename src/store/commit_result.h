// What one try at a COMMIT came to, on the writer's connection or on the
// index builder's: the writer's one commit loop decides what follows.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace fgload {

enum class CommitOutcome {
  Done,
  Busy,    // a reader kept the file past the busy timeout; the transaction stays open
  Failed,  // `error` says why
};

struct CommitResult {
  CommitOutcome outcome = CommitOutcome::Done;
  std::string error;
};

// Commits by trying `tryCommit` until it is done, waiting for readers
// however long; the error of a try that failed, nothing once committed.
using CommitLoop = std::function<std::optional<std::string>(const std::function<CommitResult()>& tryCommit)>;

}  // namespace fgload
