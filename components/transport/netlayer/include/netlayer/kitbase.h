// The reference-counting base of the server-components family (QVN::IBase,
// QVN::CRefCounter) as the transport's interfaces use it.
#pragma once

#if __has_include("qvnkit/refcounter.h")
#include "qvnkit/refcounter.h"
#elif __has_include("qvn/refcounter.h")
#include "qvn/refcounter.h"
#else
#error "the server-components runtime kit (qvnkit) is required"
#endif
