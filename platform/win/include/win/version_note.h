// The version note of a program or library: an allocated ELF note (section
// ".note.vxl.version", so it survives strip) that vxl_version_info() puts beside the
// version resource. Name "VXL", type 1, descriptor: the file version and then the
// product version, four 16-bit little-endian numbers each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxl {

constexpr uint32_t kVersionNoteType = 1;

struct VersionNote {
  uint16_t file_version[4] = {0, 0, 0, 0};
  uint16_t product_version[4] = {0, 0, 0, 0};
};

// Reads the note from any file (32- or 64-bit ELF, either byte order) with bounded
// reads; false when the file is no ELF file or carries no such note.
bool ReadVersionNote(const std::string& path, VersionNote* out);
// The same over an ELF image in memory.
bool ParseVersionNote(const uint8_t* data, size_t size, VersionNote* out);

}  // namespace vxl
