// Transfer packets: the frames a transfer session speaks. Every packet is a
// transport packet whose serialized bytes begin with the frame's own length.
//
// Header of every packet (13 bytes): u32 total size, u8 type, u64 sequence;
// all integers big-endian. Text fields are u32 length (text + NUL), flag 1,
// bytes, NUL; binary fields are u32 length, flag 0, bytes.
#pragma once

#include <cstdint>
#include <string>

#include "netlayer/kitbase.h"
#include "netlayer/tli.h"

namespace QVN {
namespace TRANSFERLIB {

enum PacketType : std::uint8_t {
  kHandshakeRequest = 0,
  kHandshakeResponse = 1,
  kAuthRequest = 2,
  kAuthResponse = 3,
  kDataRequest = 4,
  kDataResponse = 5,
  kSimpleData = 6,
  kKeepAliveRequest = 7,
  kKeepAliveResponse = 8,
};

// Header size and the fixed part of each packet type's size.
constexpr std::uint32_t kPacketHeaderSize = 13;
std::uint32_t FixedPacketSize(std::uint8_t type);

// The bytes of a received frame (length prefix included); not owned.
struct Frame {
  const unsigned char* data;
  std::uint32_t size;
};

class Packet : public QVN::TLI::Packet, public QVN::CRefCounter {
 public:
  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }

  // The serialized bytes (after Save, or the received frame).
  const unsigned char* GetData() override;
  std::uint32_t GetSize() override;

  // Serializes header and body; call once before sending.
  virtual void Save();
  // Reads header and body from the received frame. Throws std::runtime_error
  // ("Load packet error") when the size field differs from the frame's length
  // or a field runs past the end of the frame.
  virtual void Load();
  // The serialized size of this packet.
  virtual std::uint32_t GetPacketSize() const;

  std::uint8_t GetType() const { return type_; }
  std::uint64_t GetSequence() const { return sequence_; }

 protected:
  Packet(std::uint8_t type, std::uint64_t sequence);
  Packet(std::uint8_t type, const Frame& frame);
  void OnFinalRelease() override {}

  // Body writers and readers used by the subclasses.
  virtual void SaveBody() {}
  virtual void LoadBody() {}
  void PutByte(std::uint8_t v);
  void PutU32(std::uint32_t v);
  void PutU64(std::uint64_t v);
  void PutText(const std::string& text);
  void PutBinary(const std::string& bytes);
  std::uint8_t GetByte();
  std::uint32_t GetU32();
  std::uint64_t GetU64();
  // Reads a string field; the flag decides text (up to the first NUL) or binary.
  std::string GetString();

  std::uint8_t type_;
  std::uint64_t sequence_ = 0;

 private:
  std::string stream_;         // serialized bytes
  std::size_t readPos_ = 0;
};

class HandshakeRequestPacket : public Packet {
 public:
  HandshakeRequestPacket(std::uint64_t sequence, std::uint8_t flags, const std::string& name,
                         const std::string& publicKey);
  explicit HandshakeRequestPacket(const Frame& frame);
  std::uint32_t GetPacketSize() const override;
  std::uint8_t GetFlags() const { return flags_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetPublicKey() const { return publicKey_; }

 protected:
  void SaveBody() override;
  void LoadBody() override;

 private:
  std::uint8_t flags_ = 0;
  std::string name_;
  std::string publicKey_;
};

class HandshakeResponsePacket : public Packet {
 public:
  HandshakeResponsePacket(std::uint64_t sequence, const std::string& name,
                          const std::string& publicKey);
  explicit HandshakeResponsePacket(const Frame& frame);
  std::uint32_t GetPacketSize() const override;
  const std::string& GetName() const { return name_; }
  const std::string& GetPublicKey() const { return publicKey_; }

 protected:
  void SaveBody() override;
  void LoadBody() override;

 private:
  std::string name_;
  std::string publicKey_;
};

class AuthRequestPacket : public Packet {
 public:
  AuthRequestPacket(std::uint64_t sequence, const std::string& credentials);
  explicit AuthRequestPacket(const Frame& frame);
  std::uint32_t GetPacketSize() const override;
  const std::string& GetCredentials() const { return credentials_; }

 protected:
  void SaveBody() override;
  void LoadBody() override;

 private:
  std::string credentials_;
};

class AuthResponsePacket : public Packet {
 public:
  AuthResponsePacket(std::uint64_t sequence, std::uint8_t result);
  explicit AuthResponsePacket(const Frame& frame);
  std::uint32_t GetPacketSize() const override;
  std::uint8_t GetResult() const { return result_; }

 protected:
  void SaveBody() override;
  void LoadBody() override;

 private:
  std::uint8_t result_ = 0;
};

// Base of the three data packets: context, name, one fragment of data, the
// last-fragment flag and, on the last fragment only, the message's total size.
class DataPacket : public Packet {
 public:
  std::uint32_t GetPacketSize() const override;
  std::uint64_t GetContext() const { return context_; }
  const std::string& GetName() const { return name_; }
  // The fragment carried by this packet (GetData is the serialized frame).
  const std::string& GetFragment() const { return fragment_; }
  bool IsLastFragment() const { return lastFragment_; }
  std::uint32_t GetTotalSize() const { return totalSize_; }

 protected:
  DataPacket(std::uint8_t type, std::uint64_t sequence, std::uint64_t context,
             const std::string& name, const std::string& fragment, bool lastFragment,
             std::uint32_t totalSize);
  DataPacket(std::uint8_t type, const Frame& frame);
  void SaveBody() override;
  void LoadBody() override;

 private:
  std::uint64_t context_ = 0;
  std::string name_;
  std::string fragment_;
  bool lastFragment_ = false;
  std::uint32_t totalSize_ = 0;
};

class DataRequestPacket : public DataPacket {
 public:
  DataRequestPacket(std::uint64_t sequence, std::uint64_t context, const std::string& name,
                    const std::string& fragment, bool lastFragment, std::uint32_t totalSize,
                    const std::string& requestName);
  explicit DataRequestPacket(const Frame& frame);
  std::uint32_t GetPacketSize() const override;
  const std::string& GetRequestName() const { return requestName_; }

 protected:
  void SaveBody() override;
  void LoadBody() override;

 private:
  std::string requestName_;
};

class DataResponsePacket : public DataPacket {
 public:
  DataResponsePacket(std::uint64_t sequence, std::uint64_t context, const std::string& name,
                     const std::string& fragment, bool lastFragment, std::uint32_t totalSize,
                     std::uint8_t result);
  explicit DataResponsePacket(const Frame& frame);
  std::uint32_t GetPacketSize() const override;
  std::uint8_t GetResult() const { return result_; }

 protected:
  void SaveBody() override;
  void LoadBody() override;

 private:
  std::uint8_t result_ = 0;
};

class SimpleDataPacket : public DataPacket {
 public:
  SimpleDataPacket(std::uint64_t sequence, std::uint64_t context, const std::string& name,
                   const std::string& fragment, bool lastFragment, std::uint32_t totalSize);
  explicit SimpleDataPacket(const Frame& frame);
};

class KeepAliveRequestPacket : public Packet {
 public:
  explicit KeepAliveRequestPacket(std::uint64_t sequence);
  explicit KeepAliveRequestPacket(const Frame& frame);
};

class KeepAliveResponsePacket : public Packet {
 public:
  explicit KeepAliveResponsePacket(std::uint64_t sequence);
  explicit KeepAliveResponsePacket(const Frame& frame);
};

// A new packet (count 1) of the class named by the frame's type byte, built
// from a copy of the frame but not yet loaded; null for frames of 4 bytes or
// fewer and for unknown types.
Packet* CreatePacket(const unsigned char* data, std::uint32_t size);

}  // namespace TRANSFERLIB
}  // namespace QVN
