/*
 * Turns passwords into encrypted records and back, and loads the installation's key material from
 * a secret file. The seed and salt pass through BuildPassPhrase and BuildPasswordKey to become the
 * key and IV that Crypt uses in both directions. EncryptPassword packs a random filler and then
 * the text as two length-prefixed fields; DecryptPassword takes these apart again. The derivation
 * has no random part, because a later start must reach the same key from the same material.
 */
#include "kvdstore/password.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace QVN {
namespace KVD {

namespace {

// Built-in key material: used unless the store's settings give other values.
const unsigned char kSeed[16] = {'q', '7', 'V', 'n', 'K', 'd', '#', '2', 'x', 'L', 'r', '9', 'w', 'E', '!', 'b'};
const std::uint32_t kSaltHigh = 0x5A3C96E1u;
const std::uint32_t kSaltLow = 0x0F4B7D28u;
const int kShift = 7;

// Moves the first character of each three-character window to the window's end. The windows
// overlap, so each step works on the result of the one before: "abcd" becomes "bcad" and then
// "badc". Strings shorter than three stay as they are.
void RotateWindows(std::string& s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    char c = s[i];
    s[i] = s[i + 1];
    s[i + 1] = s[i + 2];
    s[i + 2] = c;
  }
}

// A field is a four-byte length, high byte first, the flag byte and the bytes, with a closing zero
// when the flag is set. The length counts that zero: "pw" with flag 1 is stored as 0 0 0 3, 1,
// 'p', 'w', 0.
void PutField(std::string& out, const std::string& bytes, std::uint8_t flag) {
  std::uint32_t len = static_cast<std::uint32_t>(bytes.size()) + (flag ? 1 : 0);
  out.push_back(static_cast<char>(len >> 24));
  out.push_back(static_cast<char>(len >> 16));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
  out.push_back(static_cast<char>(flag));
  out.append(bytes);
  if (flag) out.push_back('\0');
}

// Reads one field of the given flag at pos; false when it does not fit in the
// buffer or is not such a field.
bool GetField(const std::vector<unsigned char>& buf, std::size_t& pos, std::uint8_t wantFlag, std::string& bytes) {
  // pos never passes the end of buf, so the subtraction cannot wrap; 5 is the size of the length
  // and flag together.
  if (buf.size() - pos < 5) return false;
  std::uint32_t len = (std::uint32_t(buf[pos]) << 24) | (std::uint32_t(buf[pos + 1]) << 16) |
                      (std::uint32_t(buf[pos + 2]) << 8) | std::uint32_t(buf[pos + 3]);
  std::uint8_t flag = buf[pos + 4];
  pos += 5;
  // len comes from decrypted data and can be any value, so it is compared with the bytes left and
  // not added to pos first.
  if (len > buf.size() - pos || flag != wantFlag) return false;
  if (flag && (len == 0 || buf[pos + len - 1] != 0)) return false;
  const char* p = reinterpret_cast<const char*>(buf.data() + pos);
  if (flag) {
    const void* z = std::memchr(p, 0, len);
    // The check above made sure that the last byte is zero, so a zero is found; the value is cut
    // at the first one.
    bytes.assign(p, z ? static_cast<const char*>(z) - p : len);
  } else {
    bytes.assign(p, len);
  }
  pos += len;
  return true;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool Crypt(const PasswordKeyMaterial& material, const unsigned char* in, std::size_t len,
           std::vector<unsigned char>& out, bool encrypt) {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 16> iv;
  if (!BuildPasswordKey(material, key, iv)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    return false;
  out.assign(len + 32, 0);
  int n = 0, m = 0;
  if (len > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &n, in, static_cast<int>(len)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) return false;
  out.resize(static_cast<std::size_t>(n + m));
  std::fill(key.begin(), key.end(), 0);
  // CFB works as a stream, without padding, so the output has to be exactly as long as the input.
  return out.size() == len;
}

}  // namespace

PasswordKeyMaterial PasswordKeyMaterial::BuiltIn() {
  PasswordKeyMaterial m;
  // The length is given because kSeed has no closing zero.
  m.seed.assign(reinterpret_cast<const char*>(kSeed), sizeof kSeed);
  // The shifts run 24, 16, 8, 0, so both words are stored high byte first whatever the machine's
  // byte order.
  for (int i = 0; i < 4; ++i) {
    m.salt[i] = static_cast<std::uint8_t>(kSaltHigh >> (24 - 8 * i));
    m.salt[4 + i] = static_cast<std::uint8_t>(kSaltLow >> (24 - 8 * i));
  }
  return m;
}

// Five copies of the seed are cut in half, the second half loses its last byte and goes in front,
// and the result is rotated, shifted and rotated again. A 16-byte seed gives 80 bytes, then 40 - 1
// + 40 = 79, cut to 32. A seed of 6 bytes gives only 29, which BuildPasswordKey refuses; 7 bytes
// are enough.
std::string BuildPassPhrase(const std::string& seed) {
  std::string s;
  for (int i = 0; i < 5; ++i) s += seed;
  std::size_t half = s.size() / 2;
  std::string second = s.substr(half);
  if (!second.empty()) second.pop_back();
  s = second + s.substr(0, half);
  RotateWindows(s);
  // The sum is cut back to one byte, so 250 becomes 1.
  for (char& c : s) c = static_cast<char>(static_cast<unsigned char>(c) + kShift);
  RotateWindows(s);
  s.resize(std::min<std::size_t>(s.size(), 32));
  return s;
}

bool BuildPasswordKey(const PasswordKeyMaterial& material, std::array<std::uint8_t, 32>& key,
                      std::array<std::uint8_t, 16>& iv) {
  if (!material.IsValid()) return false;
  std::string phrase = BuildPassPhrase(material.seed);
  if (phrase.size() != 32) return false;
  // Named only for its key and IV lengths, which are those of the CFB cipher in Crypt.
  const EVP_CIPHER* sizes = EVP_aes_256_cbc();
  if (EVP_CIPHER_key_length(sizes) != 32 || EVP_CIPHER_iv_length(sizes) != 16) return false;
  // The digest, the count of 5, the salt and the phrase together decide the key; a change to one
  // of them makes stored records unreadable.
  int n = EVP_BytesToKey(sizes, EVP_sha1(), material.salt.data(), reinterpret_cast<const unsigned char*>(phrase.data()),
                         static_cast<int>(phrase.size()), 5, key.data(), iv.data());
  std::fill(phrase.begin(), phrase.end(), '\0');
  return n == 32;
}

bool EncryptPassword(const PasswordKeyMaterial& material, const std::string& text, std::string& record) {
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return false;
  // The top four bits of the first random byte choose a length from 0 to 15, and the 15 bytes
  // after it supply the filler, so the read stays inside rnd. 0xA7 gives 10 bytes.
  std::string filler(reinterpret_cast<const char*>(rnd + 1), (rnd[0] >> 4) & 0x0F);
  std::string plain;
  PutField(plain, filler, 0);
  PutField(plain, text, 1);
  std::vector<unsigned char> out;
  bool ok = Crypt(material, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out, true);
  std::fill(plain.begin(), plain.end(), '\0');
  if (!ok) return false;
  record.assign(reinterpret_cast<const char*>(out.data()), out.size());
  return true;
}

namespace {

// Decrypting with another key gives other bytes and no error, so a key counts as right only when
// both fields parse and end exactly at the end of the data. text changes only then.
bool DecryptWith(const PasswordKeyMaterial& material, const std::string& record, std::string& text) {
  std::vector<unsigned char> plain;
  if (!Crypt(material, reinterpret_cast<const unsigned char*>(record.data()), record.size(), plain, false))
    return false;
  std::size_t pos = 0;
  std::string filler, value;
  bool ok = GetField(plain, pos, 0, filler) && GetField(plain, pos, 1, value) && pos == plain.size();
  std::fill(plain.begin(), plain.end(), 0);
  if (ok) text.swap(value);
  std::fill(value.begin(), value.end(), '\0');
  return ok;
}

}  // namespace

// An empty record stands for an empty password and returns 0. The result 6 means that no permitted
// key opened the record, and text is then empty.
std::uint32_t DecryptPassword(const PasswordKeyMaterial& material, const std::string& record, std::string& text) {
  text.clear();
  if (record.empty()) return 0;
  if (DecryptWith(material, record, text)) return 0;
  // A record of the time before the installation's own key.
  if (material.builtInFallback && DecryptWith(PasswordKeyMaterial::BuiltIn(), record, text)) return 0;
  return 6;
}

// Reads the seed and salt from a file of exactly kSecretSize bytes, making that file on the first
// start. *out is written only on success, and error may be null.
bool PasswordKeyMaterial::FromSecretFile(const std::string& path, PasswordKeyMaterial* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!out) return fail("no place for the key");
  unsigned char bytes[kSecretSize];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    // First start: a new secret, written whole before it is used.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("no random bytes for a new secret");
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    // O_EXCL needs the name to be free, hence the unlink of a leftover temporary just before.
    const int w = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (w < 0) return fail("cannot create " + temp + ": " + std::strerror(errno));
    // The data is synced before the link gives it its final name, so that name does not appear for
    // a half-written secret.
    const bool written = ::write(w, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) && ::fsync(w) == 0;
    ::close(w);
    // A link never replaces a secret that another start made meanwhile.
    if (!written || ::link(temp.c_str(), path.c_str()) != 0) {
      // Saved first, since the calls that follow may change errno.
      const int e = errno;
      ::unlink(temp.c_str());
      OPENSSL_cleanse(bytes, sizeof bytes);
      // Another start was quicker: its secret is read, so both work with the same key.
      if (written && e == EEXIST) return FromSecretFile(path, out, error);
      return fail("cannot write " + path + ": " + std::strerror(e));
    }
    ::unlink(temp.c_str());
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path + " is not a regular file");
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for; end of file or an error leaves got short, which
  // is refused below.
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  const bool more = got == sizeof bytes && ::read(fd, &extra, 1) > 0;
  ::close(fd);
  if (got != sizeof bytes || more)
    return fail(path + " does not hold a secret of " + std::to_string(kSecretSize) + " bytes");
  PasswordKeyMaterial m;
  m.seed.assign(reinterpret_cast<const char*>(bytes), 32);
  std::copy(bytes + 32, bytes + 40, m.salt.begin());
  // Only DecryptPassword looks at this flag, so older records still open while new ones use the
  // file's key.
  m.builtInFallback = true;
  OPENSSL_cleanse(bytes, sizeof bytes);
  *out = std::move(m);
  return true;
}

}  // namespace KVD
}  // namespace QVN
