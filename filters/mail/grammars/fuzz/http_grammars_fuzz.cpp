// Arbitrary bytes through the HTTP grammars: the first byte picks the grammar.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "grammars/http_grammars.h"
#include "grammars/parse.h"

// Feeds the bytes after the first to one of the HTTP parsers, each writing into a fresh local
// result that is then dropped. Parse failures are accepted; a cursor outside the input aborts the
// run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const char* begin = reinterpret_cast<const char*>(data + 1);
  const char* end = begin + (size - 1);
  const char* first = begin;
  // The remainder spreads all 256 selector values evenly, 32 to each grammar: byte 10 gives 2, the
  // content range.
  switch (data[0] % 8) {
    case 0: {
      grammars::transfer_codings_t v;
      grammars::ParseTransferCodings(first, end, v);
      break;
    }
    case 1: {
      grammars::content_codings_t v;
      grammars::ParseContentCodings(first, end, v);
      break;
    }
    case 2: {
      grammars::byte_range_t v;
      grammars::ParseContentRange(first, end, v);
      break;
    }
    case 3: {
      std::uint64_t v;
      grammars::ParseContentLength(first, end, v);
      break;
    }
    case 4: {
      std::uint64_t v;
      grammars::ParseChunkSizeLine(first, end, v);
      break;
    }
    case 5: {
      std::vector<char> v;
      grammars::ParsePrintableValue(first, end, v);
      break;
    }
    case 6: {
      grammars::request_line_t v;
      // This parse and the status line one are given begin rather than the cursor, so first keeps
      // its starting value.
      grammars::ParseRequestLine(begin, end, v);
      break;
    }
    default: {
      grammars::status_line_t v;
      grammars::ParseStatusLine(begin, end, v);
      break;
    }
  }
  if (first < begin || first > end) std::abort();
  return 0;
}
