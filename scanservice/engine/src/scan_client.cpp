/*
 * Runs file and memory scans on the engine and decodes the stream of records that comes back. A
 * scan takes a context with acquire_context(), sends the scan together with a first fetch, and
 * leaves collect_results() to fetch until a status record ends the stream. feed() cuts the bytes
 * into frames, and dispatch_record() turns a frame into a callback or stores its value in a
 * variable bound beforehand. One context is held at a time under guard_, so release_context() has
 * to follow a successful acquire, on exceptions too.
 */
#include "engine/scan_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/string_helpers.h"

namespace vexlor {

// ---------------------------------------------------------------------------
// Bindings.

void param_bindings_t::bind(uint32_t index, uint32_t type, void* target, uint32_t size) {
  // The table keeps the bare pointer, so the target has to live until the records are in; binding
  // an index again replaces its entry.
  table_[index] = Entry{type, target, size};
}

// Answers false for an unbound index, another type or a size that does not fit, and
// dispatch_record() then stops the stream. A null target accepts the value and drops it, which
// lets callers pass null for outputs they do not want.
bool param_bindings_t::set_value(uint32_t index, uint32_t type, const uint8_t* bytes, uint32_t count) {
  auto it = table_.find(index);
  if (it == table_.end() || it->second.type != type) return false;
  Entry& e = it->second;
  if (!e.target) return true;
  switch (type) {
    case kRaw:
      // A raw value has to match exactly: a 4-byte variable refuses 8 bytes and also 2, which
      // would leave it half written.
      if (count != e.size) return false;
      std::memcpy(e.target, bytes, count);
      return true;
    case kBytes: {
      if (e.size && count > e.size) return false;
      auto* v = static_cast<std::vector<uint8_t>*>(e.target);
      v->assign(bytes, bytes + count);
      return true;
    }
    case kWide: {
      if (e.size && count > e.size) return false;
      auto* s = static_cast<std::u16string*>(e.target);
      s->clear();
      for (uint32_t i = 0; i + 2 <= count; i += 2)
        s->push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
      return true;
    }
    case kAppend: {
      auto* v = static_cast<std::vector<uint8_t>*>(e.target);
      // The size is the most the appended values may add up to (0: no limit).
      if (e.size && v->size() + count > e.size) return false;
      v->insert(v->end(), bytes, bytes + count);
      return true;
    }
    default:
      return false;
  }
}

// Also forgets the last status, so a stream that breaks off cannot return the previous scan's
// result.
void param_bindings_t::clear() {
  table_.clear();
  result_ = 0;
  has_status_ = false;
}

// ---------------------------------------------------------------------------
// Unpacking.

namespace {
[[noreturn]] void Short() { throw std::out_of_range("no enough data to unpack"); }
}  // namespace

CUnpacker& CUnpacker::UnpackUInt32(uint32_t& v) {
  if (left_ < 4) Short();
  v = static_cast<uint32_t>(pos_[0]) | (static_cast<uint32_t>(pos_[1]) << 8) |
      (static_cast<uint32_t>(pos_[2]) << 16) | (static_cast<uint32_t>(pos_[3]) << 24);
  pos_ += 4;
  left_ -= 4;
  return *this;
}

CUnpacker& CUnpacker::UnpackUInt64(uint64_t& v) {
  uint32_t lo = 0, hi = 0;
  if (left_ < 8) Short();
  UnpackUInt32(lo);
  UnpackUInt32(hi);
  v = lo | (static_cast<uint64_t>(hi) << 32);
  return *this;
}

CUnpacker& CUnpacker::UnpackString(const uint8_t*& bytes, uint32_t& count) {
  UnpackUInt32(count);
  if (count > left_) Short();
  bytes = pos_;
  pos_ += count;
  left_ -= count;
  return *this;
}

CUnpacker& CUnpacker::UnpackWString(std::u16string& text) {
  const uint8_t* b = nullptr;
  uint32_t n = 0;
  UnpackString(b, n);
  text.clear();
  text.reserve(n / 2);
  for (uint32_t i = 0; i + 2 <= n; i += 2) text.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
  return *this;
}

// ---------------------------------------------------------------------------
// Context and fetching.

template <class C, class T>
bool cb_client_t<C, T>::acquire_context() {
  // Does not wait: a second scan fails at once while another holds the context. On success guard_
  // stays locked until release_context().
  if (!guard_.try_lock()) return false;
  wire::ScanOpen a;
  bool ok = rpc_->call([&] { return vxl::rpc::Call(rpc_->handle(), ScanInterface(), 0, a); });
  if (ok && a.context.id) {
    context_ = a.context;
    return true;
  }
  if (a.context.id) {
    wire::ScanClose c;
    c.context = a.context;
    // The status of the open is kept, as the close would overwrite it and hide the cause.
    RPC_STATUS keep = rpc_->status();
    rpc_->call([&] { return vxl::rpc::Call(rpc_->handle(), ScanInterface(), 1, c); }, true);
    rpc_->set_status(keep);
  }
  if (ok) rpc_->set_status(RPC_S_INVALID_HANDLE);  // a context the engine did not give
  guard_.unlock();
  return false;
}

template <class C, class T>
void cb_client_t<C, T>::release_context() {
  if (context_.id) {
    wire::ScanClose a;
    a.context = context_;
    // The close's answer changes nothing here (the handle is cleared either way), so
    // the scan does not wait for it: the binding's next call reads and drops it.
    rpc_->call([&] { return vxl::rpc::Post(rpc_->handle(), ScanInterface(), 1, a); }, true);
  }
  context_ = vxl::rpc::ContextHandle{};
  guard_.unlock();
}

// Returns the engine's status, or -1 if the stream ended without one. first, if given, is a fetch
// already answered and is used up before any new one goes out.
template <class C, class T>
int32_t cb_client_t<C, T>::collect_results(uint64_t object_bytes, const wire::ScanFetch* first) {
  using Clock = std::chrono::steady_clock;
  // The time-out is in 100 ns units, hence the / 10; the object's bytes add milliseconds at
  // kQuietBytesPerSecond. Each fetch that brings data starts this span anew, so a long scan that
  // keeps reporting does not run out.
  const auto quiet = std::chrono::microseconds(rpc_->timeout() / 10) +
                     std::chrono::milliseconds(object_bytes / (kQuietBytesPerSecond / 1000));
  auto deadline = Clock::now() + quiet;
  constexpr uint32_t kBuffer = kFetchBytes;
  while (!closing_) {
    if (!context_.id) return -1;
    wire::ScanFetch a;
    if (first) {
      a = *first;  // fetched with the scan call
      first = nullptr;
    } else {
      a.context = context_;
      a.count = kBuffer;
      bool ok = rpc_->call(
          [&] {
            // A repeated attempt has to start with an empty answer, or data of the failed one
            // could remain.
            a.data.clear();
            a.result = 0;
            return vxl::rpc::Call(rpc_->handle(), ScanInterface(), 2, a);
          },
          true);
      if (!ok) return -1;
    }
    if (a.result > kBuffer || a.data.size() != a.result) return -1;
    if (a.result == 0) {
      // An engine that delivers nothing for the client's time-out has failed the scan.
      if (Clock::now() >= deadline) return -1;
      continue;
    }
    deadline = Clock::now() + quiet;
    if (feed(a.data.data(), a.result) != 0) break;
  }
  // Only a status record ends a scan as made; a stream stopped without one failed.
  return has_status() ? result() : -1;
}

template class cb_client_t<scan_callbacks_t, VexlorScan1_sink_traits_t>;

// ---------------------------------------------------------------------------
// Decoding.

int32_t scan_callback_target_t::feed(const uint8_t* data, uint32_t size) {
  carry_.insert(carry_.end(), data, data + size);
  size_t pos = 0;
  int32_t answer = 0;
  while (carry_.size() - pos >= 4) {
    const uint8_t* p = carry_.data() + pos;
    uint32_t len = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                   (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    // Tested before waiting for the rest; otherwise a broken length would keep carry_ growing
    // while it waits for bytes.
    if (len > kMaxFrame) {
      carry_.clear();
      return 1;  // no frame is that long: the stream is broken
    }
    if (carry_.size() - pos - 4 < len) break;  // completed by the next fetch
    // The record still lies in carry_ here, so a callback must not alter that buffer.
    answer = dispatch_record(p + 4, len);
    pos += 4 + static_cast<size_t>(len);
    if (answer != 0) break;
  }
  if (answer != 0)
    carry_.clear();  // the stream ended: what follows belongs to no one
  else
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<long>(pos));
  return answer;
}

// Returns 0 to go on and anything else to stop, which is also how a callback ends a scan. A record
// shorter than its kind needs throws from the unpacker, and the scan method releases the context
// before passing that on. Text pointers are valid only during the callback.
int32_t scan_callback_target_t::dispatch_record(const uint8_t* record, uint32_t size) {
  CUnpacker u(record, size);
  uint32_t version = 0, kind = 0;
  u.UnpackUInt32(version).UnpackUInt32(kind);
  if (version == 0) return 1;
  scan_callbacks_t& cb = *this;
  uint32_t id = 0, a = 0, b = 0, c = 0;
  uint64_t x = 0, y = 0;
  std::u16string text;
  switch (kind) {
    case 0:
      u.UnpackUInt32(id).UnpackWString(text).UnpackUInt64(x).UnpackUInt64(y).UnpackUInt32(a);
      return cb.on_object(id, text.c_str(), x, y, a);
    case 1:
      u.UnpackUInt32(id).UnpackUInt32(a).UnpackUInt32(b);
      return cb.on_result(id, a, b);
    case 2:
      u.UnpackUInt32(id).UnpackUInt32(a).UnpackUInt32(b).UnpackUInt32(c).UnpackUInt64(x);
      return cb.on_kind2(id, a, b, c, x);
    case 3:
    case 4:
    case 6:
    case 12:
      u.UnpackUInt32(id).UnpackUInt32(a).UnpackWString(text).UnpackUInt32(b);
      if (kind == 3) return cb.on_kind3(id, a, text.c_str(), b);
      if (kind == 4) return cb.on_kind4(id, a, text.c_str(), b);
      if (kind == 6) return cb.on_kind6(id, a, text.c_str(), b);
      return cb.on_kind12(id, a, text.c_str(), b);
    case 5:
      u.UnpackUInt32(id).UnpackUInt32(a).UnpackWString(text).UnpackUInt32(b);
      return cb.on_virus(id, a, text.c_str(), b);
    case 7:
      u.UnpackUInt32(id).UnpackUInt32(a);
      return cb.on_kind7(id, a);
    case 8:
      u.UnpackUInt32(id);
      return cb.on_kind8(id);
    case 9:
    case 10:
      u.UnpackUInt32(id).UnpackUInt32(a).UnpackWString(text).UnpackUInt32(b).UnpackUInt32(c);
      return kind == 9 ? cb.on_kind9(id, a, text.c_str(), b, c) : cb.on_kind10(id, a, text.c_str(), b, c);
    case 11:
      u.UnpackUInt32(id).UnpackWString(text);
      return cb.on_kind11(id, text.c_str());
    case kKindValue: {
      const uint8_t* bytes = nullptr;
      uint32_t n = 0;
      u.UnpackUInt32(id).UnpackUInt32(a).UnpackString(bytes, n);
      return set_value(id, a, bytes, n) ? 0 : 1;
    }
    case kKindStatus:
      u.UnpackUInt32(a);
      set_status_record(static_cast<int32_t>(a));
      // 1 is not an error here: it ends the loop, and collect_results() then returns the stored
      // status.
      return 1;
    default:
      // An unknown kind is skipped, as its frame length already tells where the next record
      // starts.
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Scans.

namespace {

// While a scan runs, each of its calls may wait for its reply a second more for every
// kQuietBytesPerSecond of the object, as its fetches do.
struct Allowance {
  rpc_client_t& client;
  Allowance(rpc_client_t& c, uint64_t bytes) : client(c) {
    const uint64_t ms = bytes / (se_client_t::kQuietBytesPerSecond / 1000);
    client.set_allowance_ms(static_cast<uint32_t>(std::min<uint64_t>(ms, 0x7FFFFFFF)));
  }
  ~Allowance() { client.set_allowance_ms(0); }
};

}  // namespace

se_client_t::se_client_t(uint32_t timeout_ms, bool use_endpoint_map, const char* endpoint, const char* protocol,
                         const char* network_address, bool identity_tracking)
    : base_client_t(&ScanInterface(), timeout_ms, use_endpoint_map, endpoint, protocol, network_address,
                    identity_tracking),
      scan_callback_target_t(static_cast<base_client_t*>(this), static_cast<nt_symlink_t*>(this)) {}

se_client_t::~se_client_t() { closing_ = true; }

// Answers from the parameters of the running scan and gives 0 outside one. With fields[8] at
// 0x800, queries 4 and 6 give 1 and query 5 gives 0.
int32_t se_client_t::query_option(int32_t query) {
  if (!current_) return 0;
  const int32_t f = current_->fields[8];
  switch (query) {
    case 4:
      return (f & 0x2) || (f & 0x800) ? 1 : 0;
    case 5:
      return (f & 0x4) ? 1 : 0;
    case 6:
      return (f & 0x800) ? 1 : 0;
    default:
      return 0;
  }
}

namespace {

std::string Narrow(const std::u16string& s) {
  return QVN::StringHelpers::ConvertToNarrow(s, QVN::StringHelpers::GetUtf8Locale());
}

}  // namespace

// The return value is the status of the scan alone; the fetch reports through fetched. fetch is
// rebuilt on entry because call() may repeat the pair.
template <class Args>
RPC_STATUS se_client_t::ScanThenFetch(uint16_t procnum, Args& scan, wire::ScanFetch& fetch, RPC_STATUS* fetched) {
  // The first fetch goes out with the scan: the engine serves a connection's calls in
  // order, so it answers the fetch once the scan call is through, and the records of
  // a scan made within the call come back without another turn.
  fetch = wire::ScanFetch{};
  fetch.context = context_;
  fetch.count = kFetchBytes;
  return vxl::rpc::CallPair(handle(), ScanInterface(), procnum, scan, 2, fetch, fetched);
}

// Gives the engine an NT path made from the normalised name with short names expanded. A device
// path or a remote engine gets the path as it came, and the file is not measured here, so
// object_bytes stays 0 and no extra wait is granted.
int32_t se_client_t::scan_file(const EngineScanParams* params, const char16_t* path, uint32_t* out0, uint64_t* out1,
                               bool pre_read, uint32_t* out2) {
  if (out0) *out0 = 0;
  if (!params || !path) return -1;
  current_ = params;
  const std::u16string given(path);
  std::u16string engine_path;
  uint64_t object_bytes = 0;  // lengthens the wait for the engine's records
  int fd = -1;
  if (IsDevicePath(given) || remote()) {
    engine_path = given;
  } else {
    const std::u16string windows = ExpandShortName(NormalizePath(given));
    engine_path = to_nt_path(windows);
    if (pre_read) {
      // The engine reads the file next: start reading its first 32 KiB now.
      fd = ::open(Narrow(windows).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) ::posix_fadvise(fd, 0, 32768, POSIX_FADV_WILLNEED);
    }
    struct stat st {};
    if (::stat(Narrow(windows).c_str(), &st) == 0 && st.st_size > 0) object_bytes = static_cast<uint64_t>(st.st_size);
  }
  int32_t result = -1;
  auto done = [&] {
    if (fd >= 0) ::close(fd);
    current_ = nullptr;
  };
  if (acquire_context()) {
    try {
      // clear() comes before the binds, as it empties the table, which still points at the last
      // scan's variables.
      clear();
      reset_stream();
      bind(0, kRaw, out0, 4);
      bind(1, kRaw, out1, 8);
      bind(2, kRaw, out2, 4);
      wire::ScanObject a;
      a.context = context_;
      a.params = *params;
      a.path = engine_path;
      wire::ScanFetch fetch;
      // Starts as a failure, so fetch is handed on only if the paired fetch really succeeded;
      // otherwise collect_results() makes the first fetch itself.
      RPC_STATUS fetched = RPC_S_CALL_FAILED_DNE;
      const Allowance allowance(*this, object_bytes);
      bool ok = call([&] { return ScanThenFetch(5, a, fetch, &fetched); });
      result = ok ? collect_results(object_bytes, fetched == RPC_S_OK ? &fetch : nullptr) : -1;
    } catch (...) {
      release_context();
      done();
      throw;
    }
    release_context();
  }
  done();
  return result;
}

// Data changed by the engine is gathered in bytes and handed over only when the status is 0; the
// caller frees it with rpc_free(). A null data pointer is accepted with a length of 0.
int32_t se_client_t::scan_buffer(const EngineScanParams* params, const uint8_t* data, uint32_t length,
                                 uint8_t** changed, uint32_t* changed_length, uint32_t* out32, uint64_t* inout64) {
  if (!params || (!data && length)) return -1;
  if (!acquire_context()) return -1;
  int32_t result = -1;
  try {
    clear();
    reset_stream();
    std::vector<uint8_t> bytes;
    // Changed data is never allowed to grow beyond a multiple of what was sent.
    const uint64_t limit = 4ull * length + (1u << 20);
    // For 1000 bytes the limit is 4000 + 1048576 = 1052576. It is capped because bind() takes 32
    // bits: a length of 1073479680 gives exactly 2^32, which would be cut to 0 and mean no limit.
    bind(0, kAppend, &bytes, static_cast<uint32_t>(limit > 0xFFFFFFFFull ? 0xFFFFFFFFull : limit));
    bind(1, kRaw, out32, 4);
    bind(2, kRaw, inout64, 8);
    if (out32) *out32 = 0;
    if (changed) *changed = nullptr;
    if (changed_length) *changed_length = 0;
    current_ = params;
    wire::ScanMemory a;
    a.context = context_;
    a.params = *params;
    // Only points at the caller's bytes, which must stay in place until the scan call is through.
    a.data.data = data;
    a.data.size = length;
    a.length = length;
    a.value = inout64 ? *inout64 : 0;
    wire::ScanFetch fetch;
    RPC_STATUS fetched = RPC_S_CALL_FAILED_DNE;
    const Allowance allowance(*this, length);
    bool ok = call([&] { return ScanThenFetch(9, a, fetch, &fetched); });
    result = ok ? collect_results(length, fetched == RPC_S_OK ? &fetch : nullptr) : -1;
    if (result == 0) {
      auto* copy = static_cast<uint8_t*>(rpc_allocate(bytes.size()));
      if (!copy) {
        set_status(E_OUTOFMEMORY);
        result = -1;
      } else {
        // With no changed data the copy is still a non-null block, as rpc_allocate(0) asks for 8
        // bytes, and the length is 0.
        if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
        if (changed) *changed = copy;
        else rpc_free(copy);
        if (changed_length) *changed_length = static_cast<uint32_t>(bytes.size());
      }
    }
  } catch (...) {
    release_context();
    current_ = nullptr;
    throw;
  }
  release_context();
  current_ = nullptr;
  return result;
}

}  // namespace vexlor
