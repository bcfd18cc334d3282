// The text helpers of the FTP parser on arbitrary bytes: the size search in a
// listing, the HELP reply rewrite and the address parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ftp_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\0');
  const std::string listing = text.substr(0, cut);
  const std::string name = cut == std::string::npos ? std::string("a.bin") : text.substr(cut + 1);
  try {
    FTP::FindSizeInListing(listing, name);
  } catch (const std::exception&) {
  }
  try {
    FTP::FilterHelpReply(text);
  } catch (const std::exception&) {
  }
  try {
    std::string address;
    std::uint32_t port = 0;
    FTP::ParseAddress(text, &address, &port);
  } catch (const std::exception&) {
  }
  return 0;
}
