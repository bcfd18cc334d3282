// Removing transfer and content codings, and the entity walk of the scan.
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine_impl.h"
#include "grammars/http_grammars.h"
#include "grammars/mime_grammars.h"
#include "grammars/parse.h"

namespace http {

namespace {

constexpr std::size_t kBlock = 8192;

// The format must hold exactly one int conversion. The text is cut to 95 characters.
[[noreturn]] void Fail(const char* format, int code) {
  char text[96];
  std::snprintf(text, sizeof text, format, code);
  throw CMessageStorage::decode_exception(text);
}

// Appends decoded bytes to a storage, within the size limit of one body and the budget of
// the whole message; both are decided before the bytes are written.
class Output {
 public:
  // Without a budget only the limit of the single body applies.
  Output(CMessageStorage& to, std::uint64_t limit, DecodeBudget* budget = nullptr)
      : to_(to), limit_(limit), budget_(budget), start_(to.BodySize()) {}
  // Nothing appended yet.
  bool Empty() const { return to_.BodySize() == start_; }
  // The body limit is tested first, so a block refused by it takes nothing from the budget. A
  // refused block is dropped whole, and what was appended before it stays in the storage.
  void Append(const char* data, std::size_t n) {
    if (n == 0) return;
    if (to_.BodySize() + n > limit_)
      throw CMessageStorage::decode_exception("decoded body exceeds the size limit");
    if (budget_ && !budget_->Take(n))
      throw CMessageStorage::decode_exception(std::string("decoded bytes of the message beyond its ") +
                                              budget_->Exceeded() + " limit");
    to_.AppendBody(data, n);
  }

 private:
  CMessageStorage& to_;
  std::uint64_t limit_;
  DecodeBudget* budget_;
  // Body size at construction, which lets Empty() tell whether a decoder has produced anything.
  std::uint64_t start_;
};

// Makes a storage of the source's own kind with the same header block and trailers but an empty
// body. The decoded body therefore begins at Prefix().size(), which the callers use to address it.
std::shared_ptr<CMessageStorage> NewLike(CMessageStorage& source) {
  std::shared_ptr<CMessageStorage> out = source.CreateStorage();
  out->AppendPrefix(source.Prefix().data(), source.Prefix().size());
  out->AppendSuffix(source.Suffix().data(), source.Suffix().size());
  return out;
}

// Inflates a gzip body as the clients do: every member (one after the other), a member in
// zlib framing as well (told by its header), check values not verified, bytes after the
// last member that begin no member ignored. Returns the last result of inflate.
int InflateMembers(CMessageStorage& source, std::uint64_t begin, std::uint64_t end, Output& out, int window) {
  // Zeroed fields make zlib use its own allocators and start without input.
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  int ret = inflateInit2(&zs, window);
  if (ret != Z_OK) Fail("gzip: inflateInit failed, code=%d", ret);
  inflateValidate(&zs, 0);
  char in[kBlock];
  char area[kBlock];
  bool member_ended = false;
  try {
    while (begin < end) {
      const std::size_t n = source.CopyRange(begin, std::min<std::uint64_t>(end, begin + kBlock), in);
      if (n == 0) break;
      zs.next_in = reinterpret_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(n);
      bool stop = false;
      // Input left over means more to decode, and an unended member may still have output inside
      // zlib although its input is used up. A member that ended with the block leaves the loop and
      // lets the next block decide what follows.
      while (zs.avail_in > 0 || !member_ended) {
        if (member_ended) {
          // Another member only when its header begins here; anything else is trailing.
          const unsigned char* next = zs.next_in;
          // When the block ends after one byte, that byte alone has to decide, since the second
          // magic byte is in the next block or does not exist.
          const bool gzip_magic = zs.avail_in < 2 ? next[0] == 0x1F : next[0] == 0x1F && next[1] == 0x8B;
          if (window < 0 || !gzip_magic) {
            stop = true;
            break;
          }
          // Starts the next member with the same settings, without a new allocation.
          inflateReset(&zs);
          member_ended = false;
        }
        zs.next_out = reinterpret_cast<Bytef*>(area);
        zs.avail_out = sizeof area;
        ret = inflate(&zs, Z_NO_FLUSH);
        // Appended before the result is looked at, so bytes produced by a call that then reports
        // an error are kept.
        out.Append(area, sizeof area - zs.avail_out);
        if (ret == Z_STREAM_END) {
          member_ended = true;
          continue;
        }
        // With no input left this result only says that no progress was possible. It comes up when
        // the previous call filled the area exactly and nothing more was pending, so it counts as
        // a wait for the next block.
        if (ret == Z_BUF_ERROR && zs.avail_in == 0) ret = Z_OK;
        if (ret != Z_OK) {
          stop = true;
          break;
        }
        // Free room in the area shows that zlib has handed out all it could; a full area means
        // another call is due even without input.
        if (zs.avail_in == 0 && zs.avail_out != 0) break;  // needs the next block
      }
      begin += n;
      if (stop) break;
    }
  } catch (...) {
    // The z_stream is a plain structure, so its memory must be freed here when Append throws at a
    // limit.
    inflateEnd(&zs);
    throw;
  }
  inflateEnd(&zs);
  // Z_OK here means that the input ran out inside a member, which the callers report as
  // incomplete. An empty range gives Z_OK as well, from the initialisation.
  return member_ended ? Z_STREAM_END : ret;
}

// Like the other coding functions here, returns true when the data ended too early and throws when
// it is corrupt. 15 is the largest zlib window, and adding 32 makes zlib detect gzip or zlib
// framing itself.
bool DecodeGzip(CMessageStorage& source, std::uint64_t begin, std::uint64_t end, Output& out) {
  const int ret = InflateMembers(source, begin, end, out, 15 + 32);
  if (ret != Z_OK && ret != Z_STREAM_END) Fail("gzip: inflate failed, code=%d", ret);
  return ret != Z_STREAM_END;
}

// deflate as the clients read it: zlib framing when the first two bytes are a zlib header,
// else raw deflate data; bytes after the stream ignored.
bool DecodeDeflate(CMessageStorage& source, std::uint64_t begin, std::uint64_t end, Output& out) {
  unsigned char head[2] = {0, 0};
  const std::size_t n = source.CopyRange(begin, std::min<std::uint64_t>(end, begin + 2), reinterpret_cast<char*>(head));
  // The low four bits name the method (8 is deflate), the high four the window size, and the two
  // bytes as one number must divide by 31. For 78 9C: method 8, window 7, and 0x789C = 30876 = 996
  // * 31, so it is a header.
  const bool zlib_header = n == 2 && (head[0] & 0x0F) == 8 && (head[0] >> 4) <= 7 && ((head[0] << 8) | head[1]) % 31 == 0;
  int ret = InflateMembers(source, begin, end, out, zlib_header ? 15 : -15);
  // The second reading is allowed only while nothing was appended; otherwise the output of two
  // different readings would be joined in one body.
  if (zlib_header && ret != Z_OK && ret != Z_STREAM_END && out.Empty()) {
    // Raw data whose first bytes only look like a zlib header, read as the clients then do.
    ret = InflateMembers(source, begin, end, out, -15);
  }
  if (ret != Z_OK && ret != Z_STREAM_END) Fail("deflate: inflate failed, code=%d", ret);
  return ret != Z_STREAM_END;
}

// Decodes one brotli stream and stops at its end, so bytes after it are not looked at. Returns
// true when the input ran out first, an empty range included.
bool DecodeBrotli(CMessageStorage& source, std::uint64_t begin, std::uint64_t end, Output& out) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) throw CMessageStorage::decode_exception("br: no decoder");
  char in[kBlock];
  char area[kBlock];
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  try {
    while (begin < end && r != BROTLI_DECODER_RESULT_SUCCESS) {
      const std::size_t n = source.CopyRange(begin, std::min<std::uint64_t>(end, begin + kBlock), in);
      if (n == 0) break;
      begin += n;
      const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(in);
      std::size_t avail_in = n;
      // One input block can expand to many output areas, so the decoder is called again until it
      // asks for input, ends or fails. Each area is appended at once, which lets the limits stop
      // the expansion early.
      do {
        std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(area);
        std::size_t avail_out = sizeof area;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.Append(area, sizeof area - avail_out);
        if (r == BROTLI_DECODER_RESULT_ERROR) Fail("br: decoding failed, code=%d", BrotliDecoderGetErrorCode(st));
      } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    }
  } catch (...) {
    BrotliDecoderDestroyInstance(st);
    throw;
  }
  BrotliDecoderDestroyInstance(st);
  return r != BROTLI_DECODER_RESULT_SUCCESS;
}

// zstd: every frame, one after the other.
bool DecodeZstd(CMessageStorage& source, std::uint64_t begin, std::uint64_t end, Output& out) {
  ZSTD_DStream* st = ZSTD_createDStream();
  if (!st) throw CMessageStorage::decode_exception("zstd: no decoder");
  char in[kBlock];
  // The size zstd recommends for output, enough for one whole decompressed block.
  std::vector<char> area(ZSTD_DStreamOutSize());
  std::size_t pending = 1;  // a frame begun and not ended (nothing read yet counts as one)
  try {
    ZSTD_initDStream(st);
    // A frame asking for a window beyond 128 MiB is refused: the decoder's memory stays bounded.
    ZSTD_DCtx_setParameter(st, ZSTD_d_windowLogMax, 27);
    while (begin < end) {
      const std::size_t n = source.CopyRange(begin, std::min<std::uint64_t>(end, begin + kBlock), in);
      if (n == 0) break;
      begin += n;
      // The decoder advances pos itself, so one block may hold the end of a frame and the start of
      // the next.
      ZSTD_inBuffer ib{in, n, 0};
      bool full = false;  // output may still be held inside the decoder
      while (ib.pos < ib.size || full) {
        ZSTD_outBuffer ob{area.data(), area.size(), 0};
        pending = ZSTD_decompressStream(st, &ob, &ib);
        if (ZSTD_isError(pending))
          throw CMessageStorage::decode_exception(std::string("zstd: ") + ZSTD_getErrorName(pending));
        out.Append(area.data(), ob.pos);
        full = ob.pos == ob.size;
      }
    }
  } catch (...) {
    ZSTD_freeDStream(st);
    throw;
  }
  ZSTD_freeDStream(st);
  return pending != 0;
}

// The LZW format of the compress program (its 4.2.4 reading of codes).
bool DecodeCompress(CMessageStorage& source, std::uint64_t begin, std::uint64_t end, Output& out) {
  constexpr int kInitBits = 9;
  constexpr std::size_t kIn = 512;
  if (end - begin < 3) return true;
  unsigned char head[3];
  source.CopyRange(begin, begin + 3, reinterpret_cast<char*>(head));
  // The third header byte holds the greatest code width in its low five bits and the block mode in
  // its top bit. 0x90 means 16 bits with block mode.
  const int maxbits = head[2] & 0x1F;
  const bool block_mode = (head[2] & 0x80) != 0;
  if (head[0] != 0x1F || head[1] != 0x9D || maxbits > 16) throw CMessageStorage::decode_exception("decompress() failed");
  const long maxmaxcode = 1L << maxbits;
  // Codes have at most 16 bits, so 65536 entries cover the largest table. An entry is its last
  // character (suffix) and the code of the string before it (prefix); codes below 256 stand for
  // themselves.
  std::vector<unsigned short> prefix(1 << 16, 0);
  std::vector<unsigned char> suffix(1 << 16, 0);
  for (int c = 0; c < 256; ++c) suffix[c] = static_cast<unsigned char>(c);
  int n_bits = kInitBits;
  long maxcode = (1L << n_bits) - 1;
  long bitmask = (1L << n_bits) - 1;
  // In block mode code 256 is the clear code, so the first string entry is 257.
  long free_ent = block_mode ? 257 : 256;
  long oldcode = -1;
  int finchar = 0;

  // Input: a window of the body bytes; bit positions count from the first code byte.
  const std::uint64_t data_begin = begin + 3;
  const std::uint64_t total_bits = (end - data_begin) * 8;
  std::vector<unsigned char> buf;
  std::uint64_t buf_base = 0;  // byte offset (from data_begin) of buf[0]
  std::uint64_t posbits = 0, group_start = 0;
  std::vector<unsigned char> stack;
  std::vector<char> outbuf;
  outbuf.reserve(kIn);
  const auto flush = [&]() {
    out.Append(outbuf.data(), outbuf.size());
    outbuf.clear();
  };
  const auto put = [&](unsigned char c) {
    outbuf.push_back(static_cast<char>(c));
    if (outbuf.size() == kIn) flush();
  };
  const auto byte_at = [&](std::uint64_t off) -> unsigned {
    // Zero stands in for bytes past the end. Three bytes are fetched for each code, and near the
    // end the later ones may not exist; the loop condition has already made sure that the code's
    // own bits do.
    if (off >= end - data_begin) return 0;
    // The window can have moved past the byte wanted now. Reading bytes 510, 511 and 512 reloads
    // it at 512, and the next code may begin in byte 511, so a position before the window needs a
    // reload too.
    if (off < buf_base || off >= buf_base + buf.size()) {
      buf_base = off;
      const std::uint64_t n = std::min<std::uint64_t>(kIn, end - data_begin - off);
      buf.resize(n);
      source.CopyRange(data_begin + off, data_begin + off + n, reinterpret_cast<char*>(buf.data()));
    }
    return buf[off - buf_base];
  };
  // Codes are written in groups of eight, which take n_bits bytes, and a change of width begins on
  // a new group. With 9 bits a group has 72 bits: after 99 used bits the position moves to 144
  // from the group's start.
  const auto align = [&]() {
    const std::uint64_t g = static_cast<std::uint64_t>(n_bits) * 8;
    const std::uint64_t used = posbits - group_start;
    posbits = group_start + (used + g - 1) / g * g;
    group_start = posbits;
  };
  while (posbits + static_cast<std::uint64_t>(n_bits) <= total_bits) {
    // Once the next free entry no longer fits the current width, the codes that follow are one bit
    // wider: when free_ent reaches 512, the width goes from 9 to 10.
    if (free_ent > maxcode) {
      align();
      ++n_bits;
      // At the greatest width the bound becomes maxmaxcode, which free_ent can reach but not
      // exceed, so the width then stays.
      maxcode = n_bits == maxbits ? maxmaxcode : (1L << n_bits) - 1;
      bitmask = (1L << n_bits) - 1;
      continue;
    }
    const std::uint64_t off = posbits >> 3;
    // A code of 16 bits starting at bit 7 of a byte ends at bit 22, so three bytes are enough. The
    // second 9-bit code starts at bit 9: byte 1, shifted right by 1.
    const unsigned long raw = byte_at(off) | (byte_at(off + 1) << 8) | (byte_at(off + 2) << 16);
    long code = static_cast<long>((raw >> (posbits & 7)) & static_cast<unsigned long>(bitmask));
    posbits += static_cast<std::uint64_t>(n_bits);
    // The first code has no string before it, so it must be a plain character and adds no entry.
    if (oldcode == -1) {
      if (code >= 256) throw CMessageStorage::decode_exception("decompress() failed");
      finchar = static_cast<int>(code);
      oldcode = code;
      put(static_cast<unsigned char>(code));
      continue;
    }
    if (code == 256 && block_mode) {
      std::fill(prefix.begin(), prefix.begin() + 256, 0);
      // One below the first usable entry on purpose. The next code still adds an entry built on
      // the string from before the clear; it lands on 256, which is read as the clear code and so
      // is not used as a string.
      free_ent = 256;
      align();
      n_bits = kInitBits;
      maxcode = (1L << n_bits) - 1;
      bitmask = (1L << n_bits) - 1;
      continue;
    }
    const long incode = code;
    stack.clear();
    // A code equal to free_ent names the entry this very step will add: the previous string
    // followed by its own first character. For "aaa" the codes are 97 and 257: the second pushes
    // 'a', expands 97 to another 'a' and so gives "aa". A code beyond free_ent cannot occur in
    // valid data.
    if (code >= free_ent) {
      if (code > free_ent) throw CMessageStorage::decode_exception("decompress() failed");
      stack.push_back(static_cast<unsigned char>(finchar));
      code = oldcode;
    }
    // The chain runs from the last character of the string to its first, so the characters go on a
    // stack and are written in reverse.
    while (code >= 256) {
      stack.push_back(suffix[code]);
      code = prefix[code];
    }
    finchar = suffix[code];
    stack.push_back(static_cast<unsigned char>(finchar));
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) put(*it);
    // A full table is kept as it is, and codes go on being read with it until a clear code comes.
    if (free_ent < maxmaxcode) {
      prefix[free_ent] = static_cast<unsigned short>(oldcode);
      suffix[free_ent] = static_cast<unsigned char>(finchar);
      ++free_ent;
    }
    // The code as it was read, because code itself was changed while the chain was followed.
    oldcode = incode;
  }
  flush();
  return false;
}

}  // namespace

DecodeBudget::DecodeBudget(const CHttpLimits& limits, std::uint64_t received) {
  // The allowance is the smaller of the total limit and the ratio limit, the latter raised to at
  // least the floor. With the default limits, 500 received bytes give 500,000 by ratio, so the
  // floor of 1,048,576 applies; 2,000,000 received bytes give 2,000,000,000, more than the total
  // of 1,073,741,824, so the total applies.
  allowed_ = limits.max_decoded_total;
  if (limits.max_decoded_ratio > 0) {
    const std::uint64_t r = limits.max_decoded_ratio;
    // The division tests for overflow before multiplying, and a product that would not fit becomes
    // the largest value.
    const std::uint64_t by_ratio = received > ~std::uint64_t(0) / r ? ~std::uint64_t(0) : received * r;
    const std::uint64_t ratio_allowed = std::max(by_ratio, limits.ratio_floor);
    if (ratio_allowed < allowed_) {
      allowed_ = ratio_allowed;
      limit_name_ = "ratio";
    }
  }
}

bool DecodeBudget::Take(std::uint64_t n) {
  // A refusal leaves used_ as it was but records the limit's name. That mark stays, and
  // CheckEntity reads it to end the walk.
  if (n > Left()) {
    exceeded_ = limit_name_;
    return false;
  }
  used_ += n;
  return true;
}

std::pair<std::shared_ptr<CMessageStorage>, bool> DecodeBody(
    const std::shared_ptr<CMessageStorage>& source, std::uint64_t begin, std::uint64_t end,
    std::int32_t mode, std::uint64_t max_decoded, DecodeBudget* budget) {
  // A mode outside the decoders' range, such as identity or -1, hands back the source itself as
  // complete. A caller that must tell an unknown coding apart has to test for it beforehand, as
  // CheckEntity does.
  if (mode < bcChunked || mode > bcZstd) return {source, false};
  std::shared_ptr<CMessageStorage> result = NewLike(*source);
  bool incomplete = false;
  try {
    switch (mode) {
      case bcChunked: {
        ChunkedBodyDecoder decoder;
        // Decode returns true for a complete body, the opposite of the other decoders, hence the
        // negation.
        incomplete = !decoder.Decode(*source, begin, end, *result, max_decoded, budget);
        break;
      }
      case bcGzip: {
        Output out(*result, max_decoded, budget);
        incomplete = DecodeGzip(*source, begin, end, out);
        break;
      }
      case bcDeflate: {
        Output out(*result, max_decoded, budget);
        incomplete = DecodeDeflate(*source, begin, end, out);
        break;
      }
      case bcBrotli: {
        Output out(*result, max_decoded, budget);
        incomplete = DecodeBrotli(*source, begin, end, out);
        break;
      }
      case bcZstd: {
        Output out(*result, max_decoded, budget);
        incomplete = DecodeZstd(*source, begin, end, out);
        break;
      }
      case bcCompress: {
        Output out(*result, max_decoded, budget);
        incomplete = DecodeCompress(*source, begin, end, out);
        break;
      }
    }
  } catch (const CMessageStorage::decode_exception& e) {
    // A client that decodes as it reads keeps what came before the failure.
    if (mode != bcChunked && result->BodySize() > 0) throw partial_decode_exception(e.what(), result);
    // Chunked failures and failures before the first decoded byte go on unchanged, with no decoded
    // part for the caller to scan.
    throw;
  }
  return {result, incomplete};
}

// ---- chunked ------------------------------------------------------------------------------

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool Printable(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u <= 0x7F);
}
}  // namespace

// Takes one byte of chunked framing. Digits build the size, an extension is skipped, and size 0
// ends the body: "1A" gives 1, then 1 * 16 + 10 = 26 bytes of data. Decode copies the data bytes
// itself, so from there this sees just the framing.
void ChunkedBodyDecoder::Feed(char c, CMessageStorage& destination) {
  switch (state_) {
    case SizeStart:
      if (HexDigit(c) < 0) throw CMessageStorage::decode_exception("Invalid chunk size");
      value_ = static_cast<std::uint64_t>(HexDigit(c));
      state_ = Size;
      break;
    case Size:
      if (HexDigit(c) >= 0) {
        // With any of the top four bits set, multiplying by 16 would overflow 64 bits and give a
        // false small size.
        if (value_ >> 60) throw CMessageStorage::decode_exception("Invalid chunk size");
        value_ = value_ * 16 + static_cast<std::uint64_t>(HexDigit(c));
      } else if (c == '\r')
        state_ = SizeCR;
      else if (Printable(c))
        state_ = Extension;
      else
        throw CMessageStorage::decode_exception("Invalid chunk size: CTRL character");
      break;
    case Extension:
      if (c == '\r')
        state_ = SizeCR;
      else if (!Printable(c))
        throw CMessageStorage::decode_exception("Invalid chunk extension: CTRL character");
      break;
    case SizeCR:
      if (c != '\n') throw CMessageStorage::decode_exception("Invalid chunk: no LF after size and CR");
      // The body is done right after the line of the zero chunk, so trailers must not be in the
      // range given to Decode.
      state_ = value_ > 0 ? Data : Done;
      break;
    case Data:
      destination.AppendBody(&c, 1);
      if (--value_ == 0) state_ = DataEnd;
      break;
    case DataEnd:
      // After the data either CR LF or a lone LF is accepted, while a size line needs CR LF.
      if (c == '\r')
        state_ = DataCR;
      else if (c == '\n')
        state_ = SizeStart;
      else
        throw CMessageStorage::decode_exception("Invalid chunk: no CR after data");
      break;
    case DataCR:
      if (c != '\n') throw CMessageStorage::decode_exception("Invalid chunk: no LF after data and CR");
      state_ = SizeStart;
      break;
    case Done:
      break;
  }
}

// Returns true when the zero chunk was reached and false when the range ended earlier. The
// position in the framing is kept in state_ and value_, not in local variables, so a new body
// needs a new decoder, as DecodeBody makes one.
bool ChunkedBodyDecoder::Decode(CMessageStorage& source, std::uint64_t begin, std::uint64_t end,
                                CMessageStorage& destination, std::uint64_t max_decoded,
                                DecodeBudget* budget) {
  char buffer[kBlock];
  Output out(destination, max_decoded, budget);
  while (begin < end) {
    // Bytes after the zero chunk are an error here, not ignored as the gzip and brotli decoders
    // do.
    if (state_ == Done) throw CMessageStorage::decode_exception("chunked encoding: unexpected data");
    if (state_ == Data) {
      // Limited by the chunk, the buffer and the range, so a chunk larger than the buffer takes
      // several turns: 20,000 bytes are copied as 8192, 8192 and 3616.
      const std::uint64_t n = std::min<std::uint64_t>({value_, kBlock, end - begin});
      source.CopyRange(begin, begin + n, buffer);
      out.Append(buffer, n);
      begin += n;
      value_ -= n;
      if (value_ == 0) state_ = DataEnd;
      continue;
    }
    Feed(source.ByteAt(begin), destination);
    ++begin;
  }
  return state_ == Done;
}

}  // namespace http

// ---- transfer decoding of a message -------------------------------------------------------

std::pair<std::shared_ptr<CMessageStorage>, bool> CHttpMessageState::GetDecodedMessage() {
  // Without a complete header block the codings are not settled, so the message is returned
  // undecoded and marked incomplete.
  if (parse_state == StartLine) return {storage, true};
  if ((parse_state == Headers || parse_state == HeaderLine) && !multipart_body) return {storage, true};
  bool incomplete = false;
  // A new pass over the message: its decoding and its walk share one budget.
  decode_budget = http::DecodeBudget(engine_.Limits(), storage->BodySize());
  std::shared_ptr<CMessageStorage> current = storage;
  // Codings are listed in the order they were applied, so the last one comes off first: for "gzip,
  // chunked" the chunks are joined and then the result is inflated.
  for (auto it = transfer_codings.rbegin(); it != transfer_codings.rend(); ++it) {
    if (*it == teIdentity) continue;
    if (*it < teChunked || *it > teDeflate) throw http::CHttpProtocolViolation("Unknown TE");
    // Positions count from the start of the header block, so the body's range is worked out again
    // for each new storage.
    const std::uint64_t p = current->Prefix().size();
    // Chunked decoding takes nothing from the budget: it only removes framing, so its result is
    // never larger than its input.
    auto r = http::DecodeBody(current, p, p + current->BodySize(), *it, engine_.Limits().max_decoded_size,
                              *it == teChunked ? nullptr : &decode_budget);
    current = r.first;
    incomplete = incomplete || r.second;
  }
  // A different storage means that a coding was removed, so the header lines naming it no longer
  // hold. They are cut from the copy, and the received storage keeps its own. Going from the last
  // span to the first keeps the earlier offsets valid: cutting 50 to 70 does not move 10 to 30.
  if (current != storage) {
    std::vector<char>& prefix = current->MutablePrefix();
    for (auto it = te_spans.rbegin(); it != te_spans.rend(); ++it)
      if (it->second <= prefix.size() && it->first <= it->second)
        prefix.erase(prefix.begin() + static_cast<std::ptrdiff_t>(it->first),
                     prefix.begin() + static_cast<std::ptrdiff_t>(it->second));
  }
  return {current, incomplete};
}

// ---- the entity walk ----------------------------------------------------------------------

namespace {

// Only a is folded to lower case, so b must be given in lower case.
bool EqualNoCaseV(const std::vector<char>& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The decoder of a content coding by its name (lower case); -1 for one it cannot decode.
std::int32_t CodingOf(const std::string& name) {
  if (name == "identity") return CHttpContentEncodingCodes::ceIdentity;
  if (name == "gzip" || name == "x-gzip") return http::bcGzip;
  if (name == "deflate") return http::bcDeflate;
  if (name == "compress" || name == "x-compress") return http::bcCompress;
  if (name == "br") return http::bcBrotli;
  if (name == "zstd") return http::bcZstd;
  return -1;
}

}  // namespace

// Takes one whole header with its continuation lines already joined, and notes in info what
// decides how the body is treated: its type, its boundary and its codings. Other headers only have
// their names checked.
void CHttpMessageChecker::ProcessEntityHeader(const std::vector<char>& header, EntityInfo& info) {
  const char* first = header.data();
  const char* last = header.data() + header.size();
  std::vector<char> name;
  if (!grammars::ParseHeaderName(first, last, name)) {
    scanner_.MarkNotWellFormed();
    return;
  }
  if (EqualNoCaseV(name, "content-type")) {
    // The first Content-Type decides. The flag is set before parsing, so a malformed first one is
    // not replaced by a later one.
    if (info.content_type_seen) return;
    info.content_type_seen = true;
    grammars::content_type_t ct;
    if (!grammars::ParseContentType(first, last, ct)) {
      scanner_.MarkNotWellFormed();
      return;
    }
    if (EqualNoCaseV(ct.type, "multipart")) {
      const auto p = std::find_if(ct.parameters.begin(), ct.parameters.end(),
                                  [](const grammars::parameter_t& x) { return EqualNoCaseV(x.first, "boundary"); });
      // Returning before the type is stored leaves it empty, so CheckEntity scans the body as a
      // single leaf and does not try to split it.
      if (p == ct.parameters.end()) {
        scanner_.MarkNotWellFormed();
        return;
      }
      info.boundary = p->second;
    }
    info.type = ct.type;
    info.subtype = ct.subtype;
  } else if (EqualNoCaseV(name, "content-encoding")) {
    // Each listed coding, known or not: one that cannot be decoded leaves the body unchecked.
    const char* colon = std::find(header.data(), last, ':');
    std::string token;
    const auto flush = [&]() {
      // Empty list elements are dropped. "GZIP, ,br" gives gzip and brotli, and several such
      // headers add to one list in their order.
      if (!token.empty()) info.codings.push_back(CodingOf(token));
      token.clear();
    };
    for (const char* c = colon == last ? last : colon + 1; c < last; ++c) {
      if (*c == ',') {
        flush();
      } else if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') {
        token += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
      }
    }
    flush();
  }
}

// Checks one entity, headers and body, in [begin, end) of the storage. It gathers the headers,
// takes off the content codings, scans the body and then opens message and multipart bodies, which
// lead back here with a greater depth.
void CHttpMessageChecker::CheckEntity(const std::shared_ptr<CMessageStorage>& storage,
                                      std::uint64_t begin, std::uint64_t end, unsigned depth) {
  if (*budget_.Exceeded() && !limits_.pass_undecodable) return;
  EntityInfo info;
  std::vector<char> header, l;
  std::uint64_t pos = begin;
  std::uint64_t header_bytes = 0;
  bool ended = false;
  while (pos < end) {
    l.clear();
    while (pos < end) {
      const char c = storage->ByteAt(pos++);
      l.push_back(c);
      if (c == '\n') break;
      // Stops one byte past the limit, so an endless line costs no more memory than that before
      // the test below sees it.
      if (l.size() > limits_.max_line) break;
    }
    header_bytes += l.size();
    // The joined header is tested as well, since many short continuation lines could otherwise
    // grow it beyond one line's limit.
    if (l.size() > limits_.max_line || header.size() > limits_.max_line ||
        header_bytes > limits_.max_header_block) {
      // Headers beyond every bound: the entity is scanned as it is.
      scanner_.MarkNotWellFormed();
      scanner_.ScanLeaf(*storage, begin, end);
      return;
    }
    if (l.back() != '\n') break;  // the data ends inside the header block
    if (IsEmptyLine(l)) {
      if (!header.empty()) ProcessEntityHeader(header, info);
      ended = true;
      break;
    }
    // A line starting with a space or tab continues the header before it. That is why a header is
    // processed only when the next one or the empty line arrives.
    if ((l[0] == ' ' || l[0] == '\t') && !header.empty()) {
      header.insert(header.end(), l.begin(), l.end());
      continue;
    }
    if (!header.empty()) ProcessEntityHeader(header, info);
    header.swap(l);
  }
  // Headers without an end, or with nothing after them, leave no body to decode or scan.
  if (!ended || pos >= end) return;

  std::shared_ptr<CMessageStorage> current = storage;
  std::uint64_t body_begin = pos, body_end = end;
  // The codings are taken off in the reverse order of their listing. One that cannot be
  // decoded to its end leaves the body unchecked; what could be read is scanned all the same.
  for (auto it = info.codings.rbegin(); it != info.codings.rend(); ++it) {
    const std::int32_t mode = *it;
    if (mode == ceIdentity) continue;
    if (mode < 0) {
      scanner_.Log("unknown content coding");
      if (!limits_.pass_undecodable) scanner_.MarkUndecodable();
      break;
    }
    try {
      auto r = http::DecodeBody(current, body_begin, body_end, mode, limits_.max_decoded_size, &budget_);
      // The result becomes the input of the next coding, and the range moves with it, because
      // positions in the old storage mean nothing in the new one.
      current = r.first;
      body_begin = current->Prefix().size();
      body_end = body_begin + current->BodySize();
      if (r.second && !limits_.pass_undecodable) scanner_.MarkUndecodable();
    } catch (const http::partial_decode_exception& e) {
      // What was decoded before the failure is what the client keeps: it is scanned, and a
      // threat in it decides before the body counts as one that could not be checked.
      scanner_.Log(e.what());
      const std::shared_ptr<CMessageStorage>& part = e.decoded();
      const std::uint64_t part_begin = part->Prefix().size();
      // current still holds the input of the failed step, so unless the budget ends the walk, the
      // scan below covers that form as well.
      scanner_.ScanLeaf(*part, part_begin, part_begin + part->BodySize());
      if (*budget_.Exceeded()) scanner_.MarkLimit(budget_.Exceeded());
      if (!limits_.pass_undecodable) scanner_.MarkUndecodable();
      break;
    } catch (const CMessageStorage::decode_exception& e) {
      scanner_.Log(e.what());
      if (*budget_.Exceeded()) scanner_.MarkLimit(budget_.Exceeded());
      if (!limits_.pass_undecodable) scanner_.MarkUndecodable();
      break;
    }
  }
  // Past the message's budget and blocked for it: nothing more is worth decoding or scanning.
  if (*budget_.Exceeded() && !limits_.pass_undecodable) return;

  if (EqualNoCaseV(info.type, "message")) {
    // The whole body is scanned before it is opened, so it has been seen even at the nesting
    // limit. With max_nesting 8, a message at depth 8 is scanned but not opened further.
    scanner_.ScanLeaf(*current, body_begin, body_end);
    if (depth < limits_.max_nesting) CheckEntity(current, body_begin, body_end, depth + 1);
  } else if (EqualNoCaseV(info.type, "multipart")) {
    scanner_.ScanLeaf(*current, body_begin, body_end);
    if (depth < limits_.max_nesting) SplitMultipart(current, body_begin, body_end, info.boundary, depth + 1);
  } else {
    scanner_.ScanLeaf(*current, body_begin, body_end);
  }
}

void CHttpMessageChecker::SplitMultipart(const std::shared_ptr<CMessageStorage>& storage,
                                         std::uint64_t begin, std::uint64_t end,
                                         const std::vector<char>& boundary, unsigned depth) {
  // The delimiter is "--" and the boundary. It is matched wherever it occurs in the body, not just
  // at the start of a line.
  std::vector<char> d = {'-', '-'};
  d.insert(d.end(), boundary.begin(), boundary.end());
  // Failure function of the delimiter, for one pass over the body.
  std::vector<std::size_t> fail(d.size() + 1, 0);
  // fail[n] is the length of the longest proper prefix of the delimiter that also ends its first n
  // characters. For "--ab" fail[2] is 1, so in "---ab" the third dash falls back to one matched
  // dash, matches again and the delimiter is still found.
  for (std::size_t i = 1, k = 0; i < d.size(); ++i) {
    while (k > 0 && d[i] != d[k]) k = fail[k];
    if (d[i] == d[k]) ++k;
    fail[i + 1] = k;
  }
  const auto part = [&](std::uint64_t b, std::uint64_t e) {
    // The line break before a delimiter belongs to the delimiter, so one LF or CR LF is taken off
    // the part.
    if (e > b && storage->ByteAt(e - 1) == '\n') {
      --e;
      if (e > b && storage->ByteAt(e - 1) == '\r') --e;
    }
    // Pieces under 20 bytes are not checked as entities of their own; the scan of the whole
    // multipart body has already covered them.
    if (e - b < 20) return;
    CheckEntity(storage, b, e, depth);
  };
  // Text before the first delimiter is handed to part like any other piece.
  std::uint64_t content_begin = begin;
  std::size_t k = 0;
  std::uint64_t pos = begin;
  while (pos < end) {
    const char c = storage->ByteAt(pos++);
    while (k > 0 && c != d[k]) k = fail[k];
    if (c == d[k]) ++k;
    if (k < d.size()) continue;
    // A delimiter ends at pos: the content before it is one part; the rest of its line
    // is skipped.
    part(content_begin, pos - d.size());
    // Matching starts afresh after each delimiter, so the next one lies wholly behind
    // content_begin. Otherwise its start could come before content_begin, and the unsigned length
    // e - b would wrap.
    k = 0;
    while (pos < end && storage->ByteAt(pos++) != '\n') {
    }
    content_begin = pos;
  }
  // What follows the last delimiter is checked too, so a last part without a closing delimiter is
  // not lost.
  if (content_begin < end) part(content_begin, end);
}
