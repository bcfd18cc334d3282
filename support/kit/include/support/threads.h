// The threading kit of the scanning-side processes. Both families share one
// implementation of it (library qvnkit), so there is exactly one QVN::CQueueThread,
// QVN::CTimerThread, ... in any process that links both.
#pragma once

#include "qvn/kit.h"
