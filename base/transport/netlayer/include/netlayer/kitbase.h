// The reference-counting base of the server-components family (QVN::IBase,
// QVN::CRefCounter) as the transport's interfaces use it.
#pragma once

#include "qvn/refcounter.h"
