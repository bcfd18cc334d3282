// Arbitrary bytes through the coders: base64 both ways, quoted-printable, encoded words
// and header text; the first byte picks a code page for the text coders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/charset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const UINT kPages[] = {65001, 1252, 1251, 20866, 932, 50220, 54936, 437, 1200, 0};
  // The modulus equals the number of rows in kPages, so a new page needs both changed. A first
  // byte of 0x82 is 130, which gives row 0 (65001), and its high bit selects Body mode below.
  const UINT page = kPages[data[0] % 10];
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string out, back;
  RodOdeda::Base64Encode(out, in.data(), in.size());
  RodOdeda::Base64Decode(back, out.data(), out.size());
  // The decoder skips the line ends and "=" that the encoder adds, so the round trip must give the
  // input back exactly, empty input included.
  if (back != in) std::abort();
  RodOdeda::Base64Decode(back, in.data(), in.size());
  std::string q;
  {
    RodOdeda::QDecoder d(q, (data[0] & 0x80) ? RodOdeda::QDecoder::Mode::Body
                                             : RodOdeda::QDecoder::Mode::EncodedWord);
    for (char c : in) d.Put(c);
    d.Flush();
  }
  std::string pad = in;
  RodOdeda::RepairBase64Padding(pad);
  if (pad.size() % 4) std::abort();

  const std::u16string text = RodOdeda::DecodeHeaderText(in);
  RodOdeda::CodePageFromEncodedWord(in);
  RodOdeda::WideFromCodePage(in, page);
  try {
    const std::string encoded = RodOdeda::EncodeHeaderText(text.c_str(), page);
    // Plain text holds no control characters, so a line feed can come only from the joint between
    // two encoded words.
    for (char c : encoded)
      if (c == '\n' && encoded.find("\r\n\t") == std::string::npos) std::abort();
  } catch (const RodOdeda::win32_exception&) {
  }
  return 0;
}
