// Arbitrary bytes through the header grammars: the first byte picks the grammar.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <vector>

#include "grammars/address_grammars.h"
#include "grammars/parse.h"

// Feeds the bytes after the first to one of the mail header parsers and aborts if the cursor ends
// up outside the input. Whether a parse succeeds does not matter.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, and size - 1 would wrap. One byte alone gives an empty
  // range.
  if (size < 1) return 0;
  const char* begin = reinterpret_cast<const char*>(data + 1);
  const char* end = begin + (size - 1);
  const char* first = begin;
  switch (data[0] % 6) {
    case 0: {
      std::vector<char> name, value;
      // The value is parsed from where the name parse left the cursor, as in a real header field.
      if (grammars::ParseHeaderName(first, end, name)) grammars::ParseHeaderValue(first, end, value);
      break;
    }
    case 1: {
      std::vector<char> value;
      grammars::ParseHeaderValue(first, end, value);
      break;
    }
    case 2: {
      grammars::content_type_t ct;
      grammars::ParseContentType(first, end, ct);
      break;
    }
    case 3: {
      std::vector<std::pair<std::vector<char>, std::vector<char>>> params;
      grammars::ParseParameters(first, end, params);
      break;
    }
    case 4: {
      std::list<rfc2822::address_t> out;
      grammars::ParseMailboxList(first, end, out);
      break;
    }
    // Takes remainder 5, for example selector bytes 5 and 11.
    default: {
      std::list<rfc2822::address_t> out;
      grammars::ParseAddressList(first, end, out);
      break;
    }
  }
  if (first < begin || first > end) std::abort();
  return 0;
}
