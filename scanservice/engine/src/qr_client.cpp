/*
 * Sends quarantine requests to the engine over RPC and collects its listings. Each request runs
 * inside registered(), which puts the client into the callback slot for that time, and request(),
 * which reduces the call's outcome to 0 or -1 with the reason in status(). A listing also needs a
 * session: enumerate opens it and asks for the items, pump reads blocks, and deliver splits them
 * into records for the client's handlers. The session must be stopped before the next listing can
 * start. EngineQuarantine fits all this to the quarantine client's interface.
 */
#include "engine/qr_client.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "quarantineclient/engine_quarantine.h"

namespace vexlor {

namespace {

constexpr int32_t kCancelled = 1223;
constexpr int32_t kTimeout = 1460;
constexpr RPC_STATUS kSlotUnavailable = static_cast<RPC_STATUS>(0x8000400Bu);

std::u16string OrEmpty(const std::u16string& s) { return s; }

}  // namespace

// ---------------------------------------------------------------------------
// The callback session.

qr_callback_target_t::~qr_callback_target_t() { stop(); }

// Claims the session for one listing at a time; false means that another listing has it. True says
// nothing about the open call, so the caller has to check open() and call stop() in either case to
// give up the claim.
bool qr_callback_target_t::start() {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return false;
  started_ = true;
  stop_ = false;
  wire::QrOpenSink a;
  owner_->request([&] {
    a = wire::QrOpenSink{};
    return vxl::rpc::Call(owner_->handle(), QuarantineInterface(), kQrOpenSink, a);
  });
  context_ = a.context;
  return true;
}

// Gives the number of bytes read, 0 when nothing has come, or -1. After -1 the owner's status
// tells a failed call from a refusal in the engine's reply.
int32_t qr_callback_target_t::read(uint8_t* block, uint32_t size) {
  wire::QrReadSink a;
  int32_t r = owner_->request(
      [&] {
        a = wire::QrReadSink{};
        a.context = context_;
        a.size = size;
        return vxl::rpc::Call(owner_->handle(), QuarantineInterface(), kQrReadSink, a);
      },
      true);
  if (r != 0) {
    if (owner_->status() == RPC_S_SERVER_UNAVAILABLE) return 0;  // counts as completed; nothing came
    return -1;
  }
  if (a.result < 0) return -1;
  uint32_t n = static_cast<uint32_t>(a.data.size());
  if (n > size) n = size;
  if (n) std::memcpy(block, a.data.data(), n);
  return static_cast<int32_t>(n);
}

// Reads until a record or a handler ends the listing, the silence lasts too long or a read fails.
// Without any end status the result is kCancelled.
int32_t qr_callback_target_t::pump() {
  using Clock = std::chrono::steady_clock;
  std::vector<uint8_t> block(kBlockSize);
  // timeout() is taken in units of 100 ns: 10,000,000 divided by 10 gives 1,000,000 microseconds,
  // one second.
  const auto window = std::chrono::microseconds(owner_->timeout() / 10);
  auto empty_since = Clock::now();
  bool waiting = false;
  while (!stop_) {
    int32_t n = read(block.data(), kBlockSize);
    if (n < 0) {
      // A read that failed in the call layer ends the listing with its status.
      if (owner_->status() != 0 && owner_->status() != RPC_S_SERVER_UNAVAILABLE) return -1;
      break;
    }
    if (n == 0) {
      // Nothing came: try again a little later, within the client's time-out.
      if (!waiting) {
        waiting = true;
        empty_since = Clock::now();
      } else if (Clock::now() - empty_since >= window) {
        bindings_.set_status_record(kTimeout);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Data came, so the next wait starts anew: the window limits each silent stretch and not the
    // whole listing.
    waiting = false;
    if (deliver(block.data(), static_cast<uint32_t>(n)) != 0) break;
  }
  // Records that ended without the end record are no complete listing.
  if (!bindings_.has_status()) return kCancelled;
  return bindings_.result();
}

// Can be called again without effect, as the context and started_ are reset here. The claim is
// given up even if the close call fails, or no further listing could start.
void qr_callback_target_t::stop() {
  if (context_.id) {
    // A server that is gone has closed the session with the connection.
    owner_->request(
        [&] {
          wire::QrCloseSink a;
          a.context = context_;
          return vxl::rpc::Call(owner_->handle(), QuarantineInterface(), kQrCloseSink, a);
        },
        true);
    context_ = vxl::rpc::ContextHandle{};
  }
  if (started_) {
    started_ = false;
    busy_ = false;
  }
}

// Takes one block apart; 0 asks for more, anything else ends the listing. The reader is new for
// each block, so a record has to lie in it whole. The fields must be read in exactly this order,
// as no length is read that would show where a record ends. For two items and an end record,
// on_item runs twice, the status is stored and 1 is returned.
int32_t qr_callback_target_t::deliver(const uint8_t* data, uint32_t size) {
  try {
    block_reader_t r(data, size);
    int32_t go = 0;
    while (go == 0 && r.remaining() > 0) {
      uint32_t kind = r.u32();
      switch (kind) {
        case kQrRecordItem:
        case kQrRecordItemStatus: {
          const uint8_t* idb = nullptr;
          uint32_t idn = 0;
          r.text(&idb, &idn);
          if (idn != kQrIdField) return 1;  // refused: the delivery stops
          qr_item_t item;
          std::memcpy(item.id, idb, kQrIdField);
          // Makes sure that the copied field ends in a null character, whatever the engine sent.
          item.id[kQrIdField - 1] = 0;
          for (auto& t : item.texts) {
            std::u16string s = r.wtext();
            if (!s.empty()) t = std::move(s);
          }
          item.number = r.u64();
          {
            const uint8_t* b = nullptr;
            uint32_t n = 0;
            r.text(&b, &n);
            if (n) item.data = std::string(reinterpret_cast<const char*>(b), n);
          }
          item.value = r.u32();
          for (auto& x : item.numbers) x = r.u64();
          item.values[0] = r.u32();
          item.enums[0] = r.u32();
          item.enums[1] = r.u32();
          for (auto& blk : item.blocks) {
            const uint8_t* b = nullptr;
            uint32_t n = 0;
            r.text(&b, &n);
            if (n) blk = std::string(reinterpret_cast<const char*>(b), n);
          }
          item.flag = r.u8();
          item.application = r.u32();
          if (kind == kQrRecordItem) {
            go = owner_->on_item(item);
          } else {
            uint32_t status = r.u32();
            go = owner_->on_item_status(item, status);
          }
          break;
        }
        case kQrRecordString: {
          std::string s = r.text();
          go = owner_->on_string(s.c_str());
          break;
        }
        case kQrRecordWString: {
          std::u16string s = r.wtext();
          uint64_t v = r.u64();
          go = owner_->on_wstring(s.c_str(), v);
          break;
        }
        case kQrRecordParam: {
          uint32_t id = r.u32();
          uint32_t type = r.u32();
          const uint8_t* b = nullptr;
          uint32_t n = 0;
          r.text(&b, &n);
          if (!bindings_.set_value(id, type, b, n)) return 1;
          break;
        }
        case kQrRecordEnd:
          bindings_.set_status_record(static_cast<int32_t>(r.u32()));
          return 1;
        default:
          break;  // unknown: the next 32 bits are the next kind
      }
    }
    return go;
  } catch (...) {
    // Data that cannot be read, or an exception from a handler, ends the listing as cancelled;
    // items handed on before that stay delivered.
    bindings_.set_status_record(kCancelled);
    return 1;
  }
}

// ---------------------------------------------------------------------------
// The client.

qr_client_t::qr_client_t(uint32_t timeout_ms, const char* endpoint, const char* protocol,
                         const char* network_address, bool identity_tracking)
    : base_client_t(&QuarantineInterface(), timeout_ms, false, endpoint, protocol, network_address,
                    identity_tracking),
      target_(this, this) {}

// Closes the session while the client is still whole, because stop() sends its request through it.
qr_client_t::~qr_client_t() { target_.stop(); }

int32_t qr_client_t::request(const std::function<RPC_STATUS()>& f, bool unavailable_is_final) {
  return call(f, unavailable_is_final) ? 0 : -1;
}

// Puts this client into the callback slot, runs f and puts the earlier occupant back, also when f
// throws, so nested use unwinds in order. If the slot does not show this client after the
// exchange, f is not run and the result is -1.
int32_t qr_client_t::registered(const std::function<int32_t()>& f) {
  if_quarantine_cb_t* earlier = qr_callback_entry::exchange(this);
  if (qr_callback_entry::current() != this) {
    set_status(kSlotUnavailable);
    return -1;
  }
  int32_t r;
  try {
    r = f();
  } catch (...) {
    qr_callback_entry::exchange(earlier);
    throw;
  }
  qr_callback_entry::exchange(earlier);
  return r;
}

// The path is made absolute on this side, because the engine would resolve a relative one against
// its own folder. An empty path stays empty.
void qr_client_t::translate(const std::u16string& path, std::u16string* native, std::u16string* second) const {
  *native = path.empty() ? path : to_nt_path(MakeAbsolutePath(path));
  second->clear();
}

// Returns -1 if the call failed, with the reason in status(), or else the engine's own result; the
// other requests do the same.
int32_t qr_client_t::put_file(uint32_t application, const std::u16string& path, uint32_t kind,
                              const std::u16string& description, const std::string& block) {
  return registered([&] {
    std::u16string native, second;
    translate(path, &native, &second);
    wire::QrPutFile a;
    int32_t r = request([&] {
      a = wire::QrPutFile{};
      a.application = application;
      a.path = native;
      a.second = second;
      a.kind = kind;
      a.description = OrEmpty(description);
      a.data.Set(block.data(), static_cast<uint32_t>(block.size()));
      return vxl::rpc::Call(handle(), QuarantineInterface(), kQrPutFile, a);
    });
    return r != 0 ? -1 : a.result;
  });
}

int32_t qr_client_t::put_buffer(uint32_t application, const void* data, size_t size, uint32_t kind,
                                const std::u16string& description, const std::string& block) {
  return registered([&] {
    // The size travels as 32 bits, and the cast below would cut off a larger one, so it is refused
    // before any call is made.
    if (size > 0xFFFFFFFFu) {
      set_status(RPC_X_BAD_STUB_DATA);
      return -1;
    }
    wire::QrPutBuffer a;
    int32_t r = request([&] {
      a = wire::QrPutBuffer{};
      a.application = application;
      a.object.Set(data, static_cast<uint32_t>(size));
      a.kind = kind;
      a.description = OrEmpty(description);
      a.data.Set(block.data(), static_cast<uint32_t>(block.size()));
      return vxl::rpc::Call(handle(), QuarantineInterface(), kQrPutBuffer, a);
    });
    return r != 0 ? -1 : a.result;
  });
}

// Unlike put_file, this sends the path as given, without translating it.
int32_t qr_client_t::restore(const std::string& id, const std::u16string& path) {
  return registered([&] {
    wire::QrRestore a;
    int32_t r = request([&] {
      a = wire::QrRestore{};
      a.id = id;
      a.path = path;
      return vxl::rpc::Call(handle(), QuarantineInterface(), kQrRestore, a);
    });
    return r != 0 ? -1 : a.result;
  });
}

int32_t qr_client_t::remove(const std::string& id) {
  return registered([&] {
    wire::QrDelete a;
    int32_t r = request([&] {
      a = wire::QrDelete{};
      a.id = id;
      return vxl::rpc::Call(handle(), QuarantineInterface(), kQrDelete, a);
    });
    return r != 0 ? -1 : a.result;
  });
}

int32_t qr_client_t::remove_all(const std::u16string& text, uint32_t number) {
  return registered([&] {
    wire::QrDeleteAll a;
    int32_t r = request([&] {
      a = wire::QrDeleteAll{};
      a.text = text;
      a.number = number;
      return vxl::rpc::Call(handle(), QuarantineInterface(), kQrDeleteAll, a);
    });
    return r != 0 ? -1 : a.result;
  });
}

// The handlers run on the calling thread inside pump(), so the listing is over when this returns.
// If another listing has the session, it returns -1 without calling stop(), which would end that
// other listing.
int32_t qr_client_t::enumerate(const std::u16string& text, uint32_t flag) {
  return registered([&] {
    if (!target_.start()) return -1;
    if (!target_.open()) {  // the session could not be opened: its status is the reason
      // A failure must not show a good status, so 0 is replaced. The value is kept aside because
      // stop() may change the status.
      RPC_STATUS kept = status() ? status() : RPC_X_SS_IN_NULL_CONTEXT;
      target_.stop();
      set_status(kept);
      return -1;
    }
    // Removes what an earlier listing left, or its end status could make this one look complete.
    target_.bindings().clear();
    target_.bindings().set_result(0);
    wire::QrEnumerate a;
    int32_t r = request([&] {
      a = wire::QrEnumerate{};
      a.context = target_.context();
      a.text = text;
      a.flag = flag;
      return vxl::rpc::Call(handle(), QuarantineInterface(), kQrEnumerate, a);
    });
    int32_t result = r != 0 ? -1 : a.result;
    if (result == 0) result = target_.pump();
    // stop() sends a request of its own and may overwrite the status, so the listing's status is
    // saved and set again after a failure.
    RPC_STATUS kept = status();
    target_.stop();
    if (result == -1) set_status(kept);
    return result;
  });
}

}  // namespace vexlor

// ---------------------------------------------------------------------------
// The quarantine client's interface.

namespace {

// The client one request of the quarantine client builds: a listing hands each
// entry it delivers to the caller's handler.
class EngineQuarantine : public QVN::IQuarantineEngine, private vexlor::qr_client_t {
 public:
  using qr_client_t::qr_client_t;

  int32_t PutFile(uint32_t application, const std::u16string& path, QVN::QuarantineObject kind,
                  const std::u16string& description, const std::string& additional) override {
    return put_file(application, path, static_cast<uint32_t>(kind), description, additional);
  }
  int32_t PutBuffer(uint32_t application, const void* data, size_t size, QVN::QuarantineObject kind,
                    const std::u16string& description, const std::string& additional) override {
    return put_buffer(application, data, size, static_cast<uint32_t>(kind), description, additional);
  }
  int32_t Restore(const std::string& id, const std::u16string& path) override { return restore(id, path); }
  int32_t Delete(const std::string& id) override { return remove(id); }
  int32_t DeleteAll(const std::u16string& text, uint32_t number) override { return remove_all(text, number); }
  int32_t Enumerate(const std::u16string& text, uint32_t flag,
                    const std::function<void(const QVN::QuarantineEntry&)>& on_entry) override {
    // Points to the caller's own function, so it is valid just for this call and cleared
    // afterwards; on_item passes nothing on while it is null.
    on_entry_ = &on_entry;
    int32_t r = enumerate(text, flag);
    on_entry_ = nullptr;
    return r;
  }
  RPC_STATUS Status() const override { return status(); }

  // Returns 0 whatever the handler did, so a handler can end the listing early only by throwing,
  // which deliver() turns into a cancelled one.
  int32_t on_item(const vexlor::qr_item_t& item) override {
    if (!on_entry_) return 0;
    QVN::QuarantineEntry e;
    e.Id = item.identifier();
    e.Application = item.application;
    e.Time = item.time();
    e.Extra = item.extra();
    e.Data = item.data;
    (*on_entry_)(e);
    return 0;
  }

 private:
  const std::function<void(const QVN::QuarantineEntry&)>* on_entry_ = nullptr;
};

// PutFile and PutBuffer cast the one enumeration to the other's numbers, so a change on just one
// side has to fail at compile time.
static_assert(static_cast<uint32_t>(QVN::QuarantineObject::File) == vexlor::kQrObjectFile);
static_assert(static_cast<uint32_t>(QVN::QuarantineObject::Mail) == vexlor::kQrObjectMail);
static_assert(static_cast<uint32_t>(QVN::QuarantineObject::Buffer) == vexlor::kQrObjectBuffer);

}  // namespace

std::unique_ptr<QVN::IQuarantineEngine> QVN::OpenQuarantineEngine(uint32_t timeout_ms, const char* endpoint,
                                                                  const char* protocol) {
  return std::make_unique<EngineQuarantine>(timeout_ms, endpoint, protocol);
}
