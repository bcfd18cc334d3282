// The coding codes that the HTTP coding grammars yield (no parser headers here).
#pragma once

#include <cstdint>

// The coding codes. The web engine's message state and checker classes derive from these
// holders, so that their names read CHttpMessageState::teChunked and
// CHttpMessageChecker::ceGzip; the two numberings differ on purpose.
struct CHttpTransferEncodingCodes {
  enum TransferEncoding : std::int32_t {
    teIdentity = 0,
    teChunked = 1,
    teGzip = 2,
    teCompress = 3,
    teDeflate = 4,
  };
};

struct CHttpContentEncodingCodes {
  enum ContentEncoding : std::int32_t {
    ceIdentity = 0,
    ceGzip = 1,
    ceCompress = 2,
    ceDeflate = 3,
    ceXpress = 4,
  };
};
