// Password values: a text kept as an encrypted record (random filler and the
// text in packet string form, AES-256-CFB128 under a key derived at every use).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace QVN {
namespace KVD {

// What the password key is derived from. An installation has a key of its
// own, made from its secret file (FromSecretFile); records written under one
// seed and salt read back only under the same, except that material with
// `builtInFallback` also reads records written under the built-in material
// (a database written before the installation had its secret).
struct PasswordKeyMaterial {
  std::string seed;                  // at least 8 bytes; the built-in one has 16
  std::array<std::uint8_t, 8> salt;  // EVP_BytesToKey salt
  bool builtInFallback = false;

  static PasswordKeyMaterial BuiltIn();
  bool IsValid() const { return seed.size() >= 8; }

  // Bytes of a secret file: the seed, then the salt.
  static constexpr std::size_t kSecretSize = 40;
  // The material of the installation's secret file at `path`, made at its
  // first use (random bytes, mode 0600, readable by the store's account only;
  // an existing file is narrowed to 0600). The result reads built-in records
  // too. False, with the reason in *error, when the file cannot be made or
  // read or does not hold kSecretSize bytes: it is never replaced, as the
  // records written under it would become unreadable.
  static bool FromSecretFile(const std::string& path, PasswordKeyMaterial* out, std::string* error);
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
// well-formed fields (filler of flag 0, text of flag 1 ending in its zero,
// nothing after them), with the text left empty.
std::uint32_t DecryptPassword(const PasswordKeyMaterial& material, const std::string& record, std::string& text);

}  // namespace KVD
}  // namespace QVN
