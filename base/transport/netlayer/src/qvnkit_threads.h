// The queue thread, message and event of the server-components runtime kit.
#pragma once

#include "qvn/kit.h"
