// Arbitrary bytes as a mail message through the model, the checks and the rebuild, under
// a scanner whose verdicts come from the input: the first 16 bytes are the script.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mail/message.h"

namespace {

// Each check takes the next script byte, so the verdicts depend on the order of the calls, and a
// script that runs out starts over.
class ScriptScanner : public mime::IMIMEScanner {
 public:
  ScriptScanner(const std::uint8_t* script, std::size_t n) : script_(script), n_(n) {}

  bool CheckForSpmAndFlt(const char*, std::uint64_t, std::u16string& subject,
                         std::u16string& rate, std::u16string& reason, std::u16string& version,
                         std::int32_t& result, std::int32_t& action) override {
    std::uint8_t b = Next();
    if (b == 0xFF) return false;
    static const std::int32_t kResults[] = {0, 6, 7, 1};
    // A byte of 0x46 gives row 2 (result 7), action 17 % 6 = 5 and, by its 0x40 bit, a new subject
    // with a line break in it.
    result = kResults[b & 3];
    action = (b >> 2) % 6;
    if (b & 0x40) subject = u"[x] \u0416\r\n=?";
    rate = u"1";
    reason = u"a\r\nb";
    version = u"v";
    return true;
  }

  bool CheckForVrsAndFlt(const char* data, std::uint64_t length, std::u16string& name,
                         std::vector<char>& changed, std::int32_t& result,
                         std::int32_t& action) override {
    std::uint8_t b = Next();
    if (b == 0xFF) return false;
    result = (b & 1) ? 1 : 0;
    action = (b >> 1) % 6;
    if (b & 0x80) name = u"n\u00E9\"";
    changed.assign(data, data + (length < 7 ? length : 7));
    return true;
  }

 private:
  // An empty script yields 0, which also keeps the modulus from dividing by zero.
  std::uint8_t Next() { return n_ ? script_[i_++ % n_] : 0; }
  const std::uint8_t* script_;
  std::size_t n_;
  std::size_t i_ = 0;
};

void CheckRanges(const Mail::CMessageIndex& e, std::uint64_t size) {
  const auto inside = [size](const Mail::Range& r) {
    // The first test keeps size - r.first from wrapping, and the second avoids a sum that could
    // overflow. With size 10, (8, 3) aborts because 3 > 2.
    if (r.first > size || r.second > size - r.first) std::abort();
  };
  inside(e.entity_range());
  inside(e.header_range());
  inside(e.body_range());
  // Header offsets count from the start of their entity, so the entity's offset is added to get a
  // position in the message.
  for (const auto& h : e.headers())
    inside(Mail::Range(e.offset() + h.offset, h.length));
  for (const auto& p : e.parts()) {
    inside(p.delimiter);
    CheckRanges(*p.index, size);
  }
  if (e.enclosed()) CheckRanges(*e.enclosed(), size);
  e.GetFrom();
  e.GetTo();
  e.GetCc();
  e.GetBcc();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input of up to 16 bytes is all script and leaves an empty message.
  const std::size_t script = size < 16 ? size : 16;
  ScriptScanner scanner(data, script);
  mime::CMimeMsg msg(reinterpret_cast<const char*>(data + script), size - script, &scanner);
  CheckRanges(msg.message()->index(), msg.message()->data().size());
  msg.message()->HasNamedAttachment(msg.message()->index());
  if (msg.CheckSpam() && msg.CheckParts()) {
    msg.message()->ApplyChanges();
    // ApplyChanges invalidates the earlier index, so it is fetched anew and the rebuilt bytes get
    // the same range test.
    CheckRanges(msg.message()->index(), msg.message()->data().size());
  }
  return 0;
}
