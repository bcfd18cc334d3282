/*
 * Builds Windows version resources, reads them back from a section of an ELF file and answers the
 * Win32 version calls from them. BuildVersionResource writes a tree of nested nodes, where Begin
 * opens a node and End sets its length once the children are in. SizeOf and Fill both load the
 * section through ReadVersionSection, and Fill copies it behind a 4-byte length into the caller's
 * buffer. Query walks that buffer with Find and hands out pointers into it, so the buffer must be
 * filled first and must outlive those pointers.
 */
#include "win/versioninfo.h"

#include "win/codepage.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace vxl {
namespace {

// Upper bound in bytes (1 MiB) for both the name table and the version section, so a damaged size
// field cannot ask for a huge allocation.
constexpr uint32_t kMaxSection = 1u << 20;

// Reads the section headers, loads the table of section names, then looks for the one name. The
// template covers both ELF classes, whose headers differ only in field widths and layout. The
// first section of that name decides the result.
template <class Ehdr, class Shdr>
bool FindSection(std::ifstream& in, std::vector<uint8_t>* out) {
  Ehdr eh{};
  // The caller has already read the identification bytes, and the full header starts with them
  // again.
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
  // The table is read as an array of Shdr, so the entry size must match exactly. The index of the
  // name section must lie inside the table because it is used below without another check.
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096 || eh.e_shstrndx >= eh.e_shnum)
    return false;
  std::vector<Shdr> sh(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Shdr))))
    return false;
  const Shdr& names = sh[eh.e_shstrndx];
  if (names.sh_size > kMaxSection) return false;
  // The extra zero byte ends the last name even if the file does not, which keeps strcmp inside
  // the buffer.
  std::vector<char> strtab(names.sh_size + 1, 0);
  in.seekg(static_cast<std::streamoff>(names.sh_offset));
  if (!in.read(strtab.data(), static_cast<std::streamsize>(names.sh_size))) return false;
  for (const Shdr& s : sh) {
    if (s.sh_name >= names.sh_size) continue;
    if (std::strcmp(strtab.data() + s.sh_name, ".vxlversion") != 0) continue;
    // A NOBITS section takes no bytes in the file, so there would be nothing to read at its
    // offset.
    if (s.sh_type == SHT_NOBITS || s.sh_size == 0 || s.sh_size > kMaxSection) return false;
    out->resize(s.sh_size);
    in.seekg(static_cast<std::streamoff>(s.sh_offset));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(s.sh_size)));
  }
  return false;
}

// Little-endian read byte by byte, so the offset needs no alignment.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Rounds up to a multiple of four: 38 becomes 40, and 40 stays 40.
size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

// One node of the block: [length, value length, type, key, pad, value, pad, children].
struct Node {
  // Positions count from the start of the whole block, not from the parent node; padding is worked
  // out on the same base.
  size_t start = 0, length = 0;
  std::u16string key;
  size_t value = 0, value_length = 0, children = 0;
  uint16_t type = 0;
};

// Decodes the node at an offset and checks that its header, key and value fit. A length below 6 is
// refused, so a walk that steps by length moves forward.
bool ParseNode(const uint8_t* b, size_t size, size_t at, Node* n) {
  if (at + 6 > size) return false;
  n->start = at;
  n->length = U16(b + at);
  n->value_length = U16(b + at + 2);
  n->type = U16(b + at + 4);
  if (n->length < 6 || at + n->length > size) return false;
  size_t p = at + 6;
  n->key.clear();
  for (;;) {
    // Checked before each unit, so a key without a terminator fails at the node's end.
    if (p + 2 > at + n->length) return false;
    uint16_t ch = U16(b + p);
    p += 2;
    if (ch == 0) break;
    n->key.push_back(static_cast<char16_t>(ch));
  }
  n->value = Align4(p);
  // Text nodes (type 1) count their value in UTF-16 units, others in bytes: "1.0" with its NUL is
  // 4 units, so 8 bytes.
  size_t vbytes = n->type == 1 ? n->value_length * 2 : n->value_length;
  if (n->value + vbytes > at + n->length) {
    // A node without a value may end right after its key, before the padding. With a one-letter
    // key it is 10 bytes long while the aligned value offset would be 12, so the value is put at
    // the end and no children are found.
    if (n->value_length == 0) n->value = at + n->length;
    else return false;
  }
  n->children = Align4(n->value + vbytes);
  return true;
}

// Folds ASCII letters only; other characters must match exactly.
bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// Walks the path below the root node; the node found.
bool Find(const uint8_t* b, size_t size, const std::u16string& path, Node* found) {
  // The root's own key is not compared. A path of backslashes alone therefore yields the root, and
  // empty parts between doubled backslashes are skipped.
  Node n;
  if (!ParseNode(b, size, 0, &n)) return false;
  size_t pos = 0;
  while (pos < path.size() && path[pos] == u'\\') ++pos;
  while (pos < path.size()) {
    size_t end = path.find(u'\\', pos);
    std::u16string part = path.substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos);
    pos = end == std::u16string::npos ? path.size() : end + 1;
    if (part.empty()) continue;
    bool hit = false;
    // Searches the direct children of the current node; the first match becomes the node for the
    // next path part.
    for (size_t c = n.children; c + 6 <= n.start + n.length;) {
      Node child;
      if (!ParseNode(b, size, c, &child)) return false;
      if (EqualNoCase(child.key, part)) {
        n = child;
        hit = true;
        break;
      }
      // A node's length leaves out the padding behind it, so the next sibling is at the aligned
      // offset: a child at 40 with length 18 is followed by one at 60.
      c = Align4(c + child.length);
    }
    if (!hit) return false;
  }
  *found = n;
  return true;
}

struct Block {
  uint32_t raw_length;  // then the raw block, then room for narrow values
};

std::u16string Widen(const char* s) {
  std::u16string out;
  // Through unsigned char, byte 0xE9 becomes U+00E9; a signed char would be extended to U+FFE9.
  for (; s && *s; ++s) out.push_back(static_cast<unsigned char>(*s));
  return out;
}

void Put16(std::vector<uint8_t>* o, uint16_t v) {
  o->push_back(static_cast<uint8_t>(v));
  o->push_back(static_cast<uint8_t>(v >> 8));
}

void PadTo4(std::vector<uint8_t>* o) {
  while (o->size() % 4) o->push_back(0);
}

// Appends a node; returns its start so its length can be fixed once the children are in.
size_t Begin(std::vector<uint8_t>* o, uint16_t value_length, uint16_t type, const std::u16string& key) {
  PadTo4(o);
  size_t start = o->size();
  // Placeholder for the length, which End overwrites.
  Put16(o, 0);
  Put16(o, value_length);
  Put16(o, type);
  for (char16_t c : key) Put16(o, static_cast<uint16_t>(c));
  Put16(o, 0);
  PadTo4(o);
  return start;
}

// Must run after the node's value and children are written and before the next Begin, whose
// padding does not belong to this length. Inner nodes are closed first.
void End(std::vector<uint8_t>* o, size_t start) {
  size_t len = o->size() - start;
  (*o)[start] = static_cast<uint8_t>(len);
  (*o)[start + 1] = static_cast<uint8_t>(len >> 8);
}

}  // namespace

bool ReadVersionSection(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  unsigned char ident[EI_NIDENT] = {};
  if (!in.read(reinterpret_cast<char*>(ident), sizeof ident)) return false;
  // Header fields are used just as they are read, so only little-endian files are accepted.
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) return false;
  if (ident[EI_CLASS] == ELFCLASS64) return FindSection<Elf64_Ehdr, Elf64_Shdr>(in, out);
  if (ident[EI_CLASS] == ELFCLASS32) return FindSection<Elf32_Ehdr, Elf32_Shdr>(in, out);
  return false;
}

std::vector<uint8_t> BuildVersionResource(const VersionResource& r) {
  std::vector<uint8_t> o;
  // The value is the 13 32-bit words below, 52 bytes. Header and key take 38 bytes, so it starts
  // at offset 40 and the first child at 92.
  size_t root = Begin(&o, 52, 0, u"VS_VERSION_INFO");
  auto put32 = [&](uint32_t v) {
    Put16(&o, static_cast<uint16_t>(v));
    Put16(&o, static_cast<uint16_t>(v >> 16));
  };
  put32(0xFEEF04BD);  // signature
  put32(0x00010000);  // structure version
  put32((uint32_t(r.file_version[0]) << 16) | r.file_version[1]);
  put32((uint32_t(r.file_version[2]) << 16) | r.file_version[3]);
  put32((uint32_t(r.product_version[0]) << 16) | r.product_version[1]);
  put32((uint32_t(r.product_version[2]) << 16) | r.product_version[3]);
  put32(0x3F);  // flags mask
  put32(0);     // flags
  put32(0x40004);  // NT, Windows 32-bit
  put32(1);     // an application
  put32(0);
  put32(0);
  put32(0);
  size_t sfi = Begin(&o, 0, 1, u"StringFileInfo");
  char table_name[16];
  // The table is named by language and code page in hex: 0x0409 and 1200 give "040904b0".
  std::snprintf(table_name, sizeof table_name, "%04x%04x", r.language, r.codepage);
  size_t table = Begin(&o, 0, 1, Widen(table_name));
  for (auto& kv : r.strings) {
    // The count includes the NUL, so an empty string has length 1 and Query still finds it.
    size_t s = Begin(&o, static_cast<uint16_t>(kv.second.size() + 1), 1, kv.first);
    for (char16_t c : kv.second) Put16(&o, static_cast<uint16_t>(c));
    Put16(&o, 0);
    End(&o, s);
  }
  End(&o, table);
  End(&o, sfi);
  if (r.translation) {
    size_t vfi = Begin(&o, 0, 1, u"VarFileInfo");
    size_t var = Begin(&o, 4, 0, u"Translation");
    Put16(&o, r.language);
    Put16(&o, r.codepage);
    End(&o, var);
    End(&o, vfi);
  }
  End(&o, root);
  return o;
}

}  // namespace vxl

namespace {

DWORD SizeOf(const std::string& path) {
  std::vector<uint8_t> raw;
  if (!vxl::ReadVersionSection(path, &raw)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  // Length word, raw bytes, twice as much again for narrow copies, and 8 spare bytes: a section of
  // 100 bytes needs 312. Fill works out the same sum.
  return static_cast<DWORD>(sizeof(uint32_t) + raw.size() * 3 + 8);
}

BOOL Fill(const std::string& path, DWORD len, LPVOID data) {
  std::vector<uint8_t> raw;
  if (!data || !vxl::ReadVersionSection(path, &raw)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  size_t need = sizeof(uint32_t) + raw.size() * 3 + 8;
  if (len < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* b = static_cast<uint8_t*>(data);
  uint32_t n = static_cast<uint32_t>(raw.size());
  std::memcpy(b, &n, 4);
  std::memcpy(b + 4, raw.data(), raw.size());
  // Clears the room for narrow copies; bytes beyond the needed size stay untouched.
  std::memset(b + 4 + raw.size(), 0, need - 4 - raw.size());
  return TRUE;
}

std::string Utf8(const char16_t* s) {
  std::string out;
  vxl::WideToCodePage(CP_UTF8, s ? std::u16string_view(s) : std::u16string_view(), &out);
  return out;
}

// Text lengths include the terminator, in UTF-16 units for wide callers and bytes for narrow ones;
// binary values are measured in bytes. A narrow text query writes into the block.
BOOL Query(LPVOID block, const std::u16string& sub, LPVOID* out, UINT* len, bool narrow) {
  if (!block || !out) return FALSE;
  auto* b = static_cast<uint8_t*>(block);
  uint32_t raw_len = 0;
  std::memcpy(&raw_len, b, 4);
  const uint8_t* raw = b + 4;
  vxl::Node n;
  if (!vxl::Find(raw, raw_len, sub, &n)) return FALSE;
  if (n.value_length == 0) return FALSE;
  if (n.type == 1) {
    auto* text = reinterpret_cast<const char16_t*>(raw + n.value);
    if (!narrow) {
      *out = const_cast<uint8_t*>(raw + n.value);
      if (len) *len = static_cast<UINT>(n.value_length);
      return TRUE;
    }
    // The narrow copy lives in the block's room behind the raw bytes.
    std::u16string w;
    // Stops at the first NUL, since the stored count normally includes it.
    for (size_t i = 0; i < n.value_length && text[i]; ++i) w.push_back(text[i]);
    // The narrow value in the ANSI code page.
    std::string s;
    vxl::WideToCodePage(CP_ACP, w, &s);
    // Twice the value's offset gives each value its own place, so a later query does not overwrite
    // an earlier answer. A text of L units has 4L bytes there.
    uint8_t* room = b + 4 + raw_len + 2 * n.value;
    std::memcpy(room, s.c_str(), s.size() + 1);
    *out = room;
    if (len) *len = static_cast<UINT>(s.size() + 1);
    return TRUE;
  }
  *out = const_cast<uint8_t*>(raw + n.value);
  if (len) *len = static_cast<UINT>(n.value_length);
  return TRUE;
}

// Widens byte by byte, which leaves an ASCII query path unchanged.
std::u16string FromNarrowPath(LPCSTR s) { return vxl::Widen(s); }

}  // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR name, DWORD* handle) {
  if (handle) *handle = 0;
  return name ? SizeOf(name) : 0;
}
DWORD GetFileVersionInfoSizeW(LPCWSTR name, DWORD* handle) {
  if (handle) *handle = 0;
  // Files are opened by byte path, so the wide name is turned into UTF-8; the narrow call passes
  // its bytes as they are.
  return name ? SizeOf(Utf8(name)) : 0;
}
BOOL GetFileVersionInfoA(LPCSTR name, DWORD, DWORD len, LPVOID data) { return name ? Fill(name, len, data) : FALSE; }
BOOL GetFileVersionInfoW(LPCWSTR name, DWORD, DWORD len, LPVOID data) {
  return name ? Fill(Utf8(name), len, data) : FALSE;
}
BOOL VerQueryValueA(LPVOID block, LPCSTR sub, LPVOID* out, UINT* len) {
  return sub ? Query(block, FromNarrowPath(sub), out, len, true) : FALSE;
}
BOOL VerQueryValueW(LPVOID block, LPCWSTR sub, LPVOID* out, UINT* len) {
  return sub ? Query(block, std::u16string(sub), out, len, false) : FALSE;
}
