// The signed-data reader and both signature forms over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "instutils/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup::DerCursor c{data, data + size};
  setup::ContentInfo ci;
  setup::read_content_info(&c, &ci);
  setup::verify_signature_bytes(data, size);
  // The same bytes as a PE file's first certificate-table entry.
  if (size > 0) {
    std::vector<uint8_t> pe(0x200 + size + 8, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[60] = 0x80;
    pe[0x80] = 'P';
    pe[0x81] = 'E';
    pe[0x98] = 0x0B;
    pe[0x99] = 0x01;
    pe[0x80 + 84] = 0x00;
    pe[0x80 + 85] = 0x01;
    pe[0x80 + 116] = 16;
    uint32_t off = 0x200, len = static_cast<uint32_t>(size + 8);
    for (int i = 0; i < 4; ++i) {
      pe[0x80 + 152 + i] = static_cast<uint8_t>(off >> (8 * i));
      pe[0x80 + 156 + i] = static_cast<uint8_t>(len >> (8 * i));
      pe[0x200 + i] = static_cast<uint8_t>(len >> (8 * i));
    }
    pe[0x204] = 0x00;
    pe[0x205] = 0x02;
    pe[0x206] = 0x02;
    for (size_t i = 0; i < size; ++i) pe[0x208 + i] = data[i];
    setup::verify_signature_bytes(pe.data(), pe.size());
  }
  return 0;
}
