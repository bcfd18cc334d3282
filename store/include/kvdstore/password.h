// Password values: a text kept as an encrypted record (random filler and the
// text in packet string form, AES-256-CFB128 under a key derived at every use).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace QVN {
namespace KVD {

// What the password key is derived from. The store's settings may replace the
// built-in seed and salt so that an installation has a key of its own; records
// written under one seed and salt read back only under the same.
struct PasswordKeyMaterial {
  std::string seed;                  // at least 8 bytes; the built-in one has 16
  std::array<std::uint8_t, 8> salt;  // EVP_BytesToKey salt

  static PasswordKeyMaterial BuiltIn();
  bool IsValid() const { return seed.size() >= 8; }
};

// Builds the 32-byte pass phrase from the seed and derives key and IV.
bool BuildPasswordKey(const PasswordKeyMaterial& material, std::array<std::uint8_t, 32>& key,
                      std::array<std::uint8_t, 16>& iv);

// The 32-character pass phrase itself (exposed for tests of its stability).
std::string BuildPassPhrase(const std::string& seed);

// Makes a new encrypted record for the text. False when the crypto layer fails.
bool EncryptPassword(const PasswordKeyMaterial& material, const std::string& text, std::string& record);

// Reads the text back from a record: 0 and the text; an empty record is the
// empty text. 6 (invalid operation) for a record that does not decrypt into two
// well-formed fields, with the text left empty.
std::uint32_t DecryptPassword(const PasswordKeyMaterial& material, const std::string& record, std::string& text);

}  // namespace KVD
}  // namespace QVN
