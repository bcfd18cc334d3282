// The outcome of one install action or pre-install check.
#pragma once

#include "instutils/strings.h"

namespace setup {

enum ActionStatus : int {
  Completed = 0,
  Failed = 1,
  FailedNotCritical = 2,
  CanceledBySetup = 3,
  CanceledByUser = 4,
  NotCalled = 5,
};

struct ActionResult {
  int status = Completed;
  int errorCode = 0;
  wstr errorText;
};

extern const ActionResult kCompletedResult;
extern const ActionResult kFailedNotCriticalResult;
extern const ActionResult kCanceledByUserResult;
extern const ActionResult kNotCalledResult;

// Records the code and text as the last setup error and answers {Failed, code, text}.
ActionResult MakeFailedResult(int error_code, const wstr& error_text);

}  // namespace setup
