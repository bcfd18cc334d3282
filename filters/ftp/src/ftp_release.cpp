// The FTP parser's data side: what a download holds, its scans, what it lets go of to the
// client and when (pre-scanning and post-scanning), and the keep-alive bytes of a long scan.
// The control channel (commands and replies) is in ftp_parser.cpp.
#include "ftp_parser.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "win/utf8.h"

namespace FTP {

namespace {

constexpr std::size_t kMaxListing = 1u << 20;  // bytes of a listing kept for the size search
constexpr std::size_t kFilePiece = 1u << 20;   // bytes a file append carries at most

}  // namespace

// ---------------------------------------------------------------------------
// The data side.

void FTPParserImpl::Attach(FTPDataEvents* listener, FTPDataConnection* connection, FTPFileHandler* handler) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  std::lock_guard<std::mutex> k(ka_);
  if (listener) listeners_.insert(listener);
  data_ = connection;
  handler_ = handler;
}

void FTPParserImpl::SetMoreDataExpected(bool more) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  moreData_ = more;
}

bool FTPParserImpl::Complete() const {
  if (streamEnded_) return true;
  if (settings_.enforceModeOn) return !moreData_;
  return held_ == expected_;
}

FTPFileHandler* FTPParserImpl::Handler() {
  if (handler_) return handler_;
  if (!defaultHandler_) defaultHandler_ = std::make_unique<FTPDefaultFileHandlerImpl>();
  return defaultHandler_.get();
}

void FTPParserImpl::Store(const char* data, std::size_t length) {
  bool toFile = false;
  {
    std::lock_guard<std::mutex> lk(ka_);
    if (!fileMode_ && memory_.size() + length >= settings_.maxMemBuffer && settings_.maxMemBuffer > 0) toFile = true;
  }
  FTPFileHandler* h = nullptr;
  if (toFile || fileMode_) h = Handler();
  std::lock_guard<std::mutex> lk(ka_);
  if (toFile) {
    // From here on the download is held in the file: what memory held first.
    h->Create();
    fileCreated_ = true;
    fileMode_ = true;
    for (std::size_t off = 0; off < memory_.size(); off += kFilePiece) {
      const std::size_t n = std::min<std::size_t>(kFilePiece, memory_.size() - off);
      h->Append(memory_.data() + off, static_cast<std::uint32_t>(n));
    }
    memory_.clear();
  }
  if (fileMode_) {
    fileTail_.insert(fileTail_.end(), data, data + length);
    if (fileTail_.size() >= kFilePiece) FlushTailLocked();
  } else {
    memory_.insert(memory_.end(), data, data + length);
  }
  held_ += length;
}

void FTPParserImpl::FlushTailLocked() {
  if (fileTail_.empty()) return;
  std::vector<char> tail;
  tail.swap(fileTail_);
  Handler()->Append(tail.data(), static_cast<std::uint32_t>(tail.size()));
}

bool FTPParserImpl::Scan(bool whole) {
  {
    std::lock_guard<std::mutex> lk(ka_);
    keepAlive_ = true;
  }
  bool clean = true;
  unchecked_ = FTPDataEvents::Unchecked::kNo;
  partUnchecked_ = false;
  uncheckedReason_.clear();
  try {
    const bool incomplete = !whole && held_ != expected_;
    std::string path;
    bool file = false;
    {
      std::lock_guard<std::mutex> lk(ka_);
      file = fileMode_;
      if (file) FlushTailLocked();
    }
    if (file) Handler()->GetFilePath(path);
    if (file && path.empty()) {
      Trace("The held download of " + fileName_ + " has no file: blocked.");
      clean = false;
    }
    for (FTPDataEvents* l : listeners_) {
      if (held_ == 0 || !clean) break;
      clean = file ? l->OnFile(owner_, fileName_, path, held_, incomplete)
                   : l->OnData(owner_, fileName_, memory_.data(), memory_.size(), incomplete);
      if (!clean) {
        unchecked_ = l->LastVerdictUnchecked();
        partUnchecked_ = incomplete && l->LastVerdictPartUnchecked();
        uncheckedReason_ = incomplete ? std::string() : l->LastVerdictUncheckedReason();
        break;
      }
      std::vector<char> cured;
      if (!file && l->TakeCured(&cured)) {
        // The cured download takes the place of the held one; it must keep its length,
        // as what went before the verdict counts in it.
        std::lock_guard<std::mutex> lk(ka_);
        if (cured.size() != memory_.size()) {
          Trace("The cured download of " + fileName_ + " changed its length: blocked.");
          clean = false;
          break;
        }
        std::copy(cured.begin(), cured.end(), memory_.begin());
      }
    }
    if (clean && listeners_.empty() && held_ > 0) {
      Trace("No scanner for the download of " + fileName_ + ": blocked.");
      clean = false;
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lk(ka_);
      keepAlive_ = false;
    }
    StopKeepAliveTimer();
    throw;
  }
  {
    std::lock_guard<std::mutex> lk(ka_);
    keepAlive_ = false;
    if (clean) clean_ = held_;
  }
  StopKeepAliveTimer();
  return clean;
}

void FTPParserImpl::DeliverLocked(std::uint64_t end, bool zeros) {
  if (!data_) return;
  // Never a byte that no clean scan covered (zeros stand for them in silent mode).
  if (!zeros) end = std::min(end, clean_);
  if (fileMode_ && !zeros) FlushTailLocked();
  std::vector<char> piece;
  while (delivered_ < end)
    SendHeldLocked(std::min<std::uint64_t>(settings_.dataChunkSize, end - delivered_), zeros, piece);
}

void FTPParserImpl::SendHeldLocked(std::uint64_t n, bool zeros, std::vector<char>& piece) {
  piece.clear();
  if (zeros) {
    piece.assign(n, '\0');
  } else if (fileMode_) {
    Handler()->ReadFromPos(delivered_, n, piece);
  } else {
    piece.assign(memory_.begin() + static_cast<std::ptrdiff_t>(delivered_),
                 memory_.begin() + static_cast<std::ptrdiff_t>(delivered_ + n));
  }
  data_->SendData(piece.data(), static_cast<std::uint32_t>(piece.size()));
  delivered_ += n;
}

void FTPParserImpl::Flush(bool blocked, bool finish) {
  {
    std::lock_guard<std::mutex> lk(ka_);
    DeliverLocked(held_, blocked);
  }
  if (finish) {
    dataDone_ = true;
    finalBlocked_ = blocked;
    bool now = false;
    {
      std::lock_guard<std::mutex> r(replyMu_);
      now = preliminarySeen_ || serverFinal_;
      if (!now) finalPending_ = true;  // after the server's 1xx
    }
    if (now) SendFinal(blocked);
  }
}

void FTPParserImpl::SendFinal(bool blocked) {
  finalPending_ = false;
  if (ownFinalSent_) return;
  ownFinalSent_ = true;
  if (!keptReply_.empty() && ReplyCode(keptReply_) >= 300) {
    // The server reported a failure of the transfer: that is the answer.
    connection_->SendResponse(keptReply_.data(), static_cast<std::uint32_t>(keptReply_.size()));
  } else if (blocked) {
    const std::string reply = BlockReply("226");
    connection_->SendResponse(reply.data(), static_cast<std::uint32_t>(reply.size()));
  } else {
    connection_->SendResponse(kTransferComplete, std::strlen(kTransferComplete));
  }
  EndDownloadIfDone();
}

bool FTPParserImpl::OnDataChannelData(const char* data, std::size_t length) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  if (state_ == Transfer) {
    if (dataDone_) return false;  // what follows a finished download goes nowhere
    dataSeen_ = true;
    const bool r = ProcessData(data, length);
    std::lock_guard<std::mutex> e(errorLock_);
    if (error_) throw std::runtime_error(errorText_);
    return r;
  }
  if (state_ == ListRequested) {
    // The listing is read for the size only; the client never sees it.
    if (listing_.size() + length > kMaxListing) throw std::runtime_error("FTPParser: The listing is too long.");
    listing_.append(data, length);
    return false;
  }
  if (state_ == Blocked) return false;
  if (state_ == SizeRequested || !listingPending_) {
    // Before the download (its size is still asked) or with no listing asked:
    // these bytes are no file the client has asked for, and would pass unscanned.
    Trace("The server sent " + std::to_string(length) +
          " bytes on the data connection that answer no download or listing: dropped.");
    return false;
  }
  return true;
}

void FTPParserImpl::OnDataStreamEnd() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  if (state_ != Transfer || dataDone_) return;
  dataSeen_ = true;
  streamEnded_ = true;
  FinishAtEnd();
}

void FTPParserImpl::OnPassedTransferEnd() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  if (state_ != Transfer || dataDone_) return;
  dataSeen_ = dataDone_ = true;
  finalPending_ = false;
  if (serverFinal_ && !ownFinalSent_) {
    ownFinalSent_ = true;
    connection_->SendResponse(keptReply_.data(), static_cast<std::uint32_t>(keptReply_.size()));
  }
  EndDownloadIfDone();
}

void FTPParserImpl::ResetDownload() {
  {
    std::lock_guard<std::mutex> lk(ka_);
    memory_.clear();
    fileTail_.clear();
    held_ = delivered_ = clean_ = 0;
    fileMode_ = false;
  }
  uncheckedReason_.clear();
  nextScan_ = env_.firstPrefixScan;
  if (fileCreated_) {
    fileCreated_ = false;
    try {
      Handler()->Remove();
    } catch (const std::exception& e) {
      Trace(e.what());
    }
  }
}

void FTPParserImpl::OnDataConnectionClosed(FTPDataEvents* listener, FTPDataConnection* connection) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  if (listener) listeners_.erase(listener);
  {
    std::lock_guard<std::mutex> k(ka_);
    // A data connection of an earlier transfer changes nothing of the current one.
    if (data_ != connection) return;
    keepAlive_ = false;
    data_ = nullptr;
  }
  if (state_ == ListRequested) {
    listingClosed_ = true;
    if (listing226_) FinishListing();
    return;
  }
  if (state_ == Transfer && dataSeen_ && !dataDone_) {
    // The download was cut off: the client gets the server's own final reply.
    dataDone_ = true;
    finalPending_ = false;
    if (serverFinal_ && !ownFinalSent_) {
      ownFinalSent_ = true;
      connection_->SendResponse(keptReply_.data(), static_cast<std::uint32_t>(keptReply_.size()));
    }
    EndDownloadIfDone();
  }
  ResetDownload();
  {
    std::lock_guard<std::mutex> k(ka_);
    handler_ = nullptr;
  }
  StopKeepAliveTimer();
}

// ---------------------------------------------------------------------------
// Keep-alive.

void FTPParserImpl::StartKeepAliveTimer() {
  std::lock_guard<std::mutex> lk(timerLock_);
  if (timerId_ == 0 && env_.timer) timerId_ = env_.timer->AddListener(this, static_cast<std::int32_t>(settings_.keepAliveTimeout), true);
}

void FTPParserImpl::StopKeepAliveTimer() {
  std::uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lk(timerLock_);
    id = timerId_;
    timerId_ = 0;
  }
  if (id && env_.timer) env_.timer->RemoveListener(id);
}

void FTPParserImpl::OnTimerEvent(std::uint32_t id) {
  if (env_.inlineKeepAlive) {
    bool keep = false;
    {
      std::lock_guard<std::mutex> lk(timerLock_);
      keep = id == timerId_;
    }
    if (keep) {
      OnKeepAlive();
    } else {
      std::lock_guard<std::recursive_mutex> lk(mu_);
      if (id == listingTimer_) {
        listingTimer_ = 0;
        FinishListing();
      }
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lk(queueLock_);
    if (stopping_) return;
    queue_.push_back(id);
  }
  queueCv_.notify_one();
}

void FTPParserImpl::KeepAliveWorker() {
  for (;;) {
    std::uint32_t id = 0;
    {
      std::unique_lock<std::mutex> lk(queueLock_);
      queueCv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      id = queue_.front();
      queue_.pop_front();
    }
    bool keep = false;
    {
      std::lock_guard<std::mutex> lk(timerLock_);
      keep = id != 0 && id == timerId_;
    }
    if (keep) {
      OnKeepAlive();
      continue;
    }
    try {
      std::lock_guard<std::recursive_mutex> lk(mu_);
      if (id != 0 && id == listingTimer_) {
        listingTimer_ = 0;
        Trace("The listing did not end in time; the download goes on without a size.");
        FinishListing();
      }
    } catch (const std::exception& e) {
      Trace(e.what());
    }
  }
}

void FTPParserImpl::OnKeepAlive() {
  try {
    std::lock_guard<std::mutex> lk(ka_);
    if (!keepAlive_ || !data_) return;
    std::uint64_t bound = std::min<std::uint64_t>(KeepAliveBound(), held_);
    if (fileMode_) bound = std::min<std::uint64_t>(bound, held_ - fileTail_.size());
    if (delivered_ >= bound) return;
    const std::uint64_t n = std::min<std::uint64_t>(settings_.keepAliveDataChunk, bound - delivered_);
    if (n == 0) return;
    std::vector<char> piece;
    SendHeldLocked(n, false, piece);
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lk(errorLock_);
      error_ = true;
      errorText_ = e.what();
    }
    StopKeepAliveTimer();
  }
}

// ---------------------------------------------------------------------------
// Pre-scanning: nothing reaches the client before it was scanned.

bool FTPPreParser::ProcessData(const char* data, std::size_t length) {
  StartKeepAliveTimer();
  Store(data, length);
  {
    std::lock_guard<std::mutex> lk(ka_);
    keepAlive_ = true;
  }
  const std::uint64_t now = Now();
  const std::uint64_t accumulation = static_cast<std::uint64_t>(settings_.dataAccumulationTime) * 1000000u;
  if (now - lastScan_ >= accumulation || Complete()) {
    lastScan_ = now;
    const bool complete = Complete();
    const bool clean = Scan(complete);
    // The next window counts from the end of this scan: a scan of a large file takes
    // longer than the window, and counted from its start every next read would scan the
    // whole file again, a few kilobytes further each time (a 4 GB download stalled so
    // past 1.4 GB, one 16 KiB read per scan of 25 s).
    lastScan_ = Now();
    if (clean) {
      Flush(false, complete);
      if (complete) ResetDownload();
      else StartKeepAliveTimer();
    } else if (partUnchecked_) {
      // What has arrived could not be checked as it stands: nothing of it goes out yet.
      StartKeepAliveTimer();
    } else {
      ResetDownload();
      Block();
    }
  }
  return false;
}

void FTPPreParser::FinishAtEnd() {
  lastScan_ = Now();
  StartKeepAliveTimer();
  if (Scan(true)) {
    Flush(false, true);
  } else {
    Block();
  }
  ResetDownload();
}

// ---------------------------------------------------------------------------
// Post-scanning: the first share of the file passes at once, the rest waits for
// the verdict on the whole.

namespace {
// Keep-alive pieces of a clean prefix kept back for the waits that follow its release.
constexpr std::uint64_t kKeepAlivePiecesKept = 12;
}  // namespace

std::uint64_t FTPPostParser::ReleaseCap() const {
  return settings_.enforceModeOn ? ~std::uint64_t(0) : fwdLimit_;
}

std::uint64_t FTPPostParser::KeepAliveBound() { return std::min(clean_, ReleaseCap()); }

// What has arrived is scanned when it reaches nextScan_ (the first prefix size, then
// twice the bytes of the last scan) and KeepAliveTimeout seconds went by since the
// download began or the last such scan ended, so a long download gets a few such scans
// and a quick one none; a clean one lets go of what it covered, up to the release cap and
// less some keep-alive pieces. Nothing else passes before the verdict on the whole file.
bool FTPPostParser::ProcessData(const char* data, std::size_t length) {
  Store(data, length);
  if (Complete()) {
    Finish();
    return false;
  }
  const std::uint64_t cap = ReleaseCap();
  std::uint64_t delivered = 0;
  {
    std::lock_guard<std::mutex> lk(ka_);
    delivered = delivered_;
  }
  if (held_ < nextScan_ || delivered >= cap) return false;
  const std::uint64_t every = static_cast<std::uint64_t>(std::max<std::uint32_t>(settings_.keepAliveTimeout, 1)) * 1000000u;
  if (Now() - lastPrefixScan_ < every) return false;
  nextScan_ = held_ > (~std::uint64_t(0) >> 1) ? ~std::uint64_t(0) : held_ * 2;
  StartKeepAliveTimer();
  const bool clean = Scan(false);
  lastPrefixScan_ = Now();
  // A prefix that could not be checked (a cut archive, a limit reached) lets go of nothing.
  if (!clean && partUnchecked_) return false;
  if (!clean) {
    if (settings_.silentModeOn) {
      // The verdict on the whole gives the rest as zero bytes.
      nextScan_ = ~std::uint64_t(0);
      return false;
    }
    ResetDownload();
    Block();
    return false;
  }
  std::lock_guard<std::mutex> lk(ka_);
  const std::uint64_t kept = static_cast<std::uint64_t>(settings_.keepAliveDataChunk) * kKeepAlivePiecesKept;
  const std::uint64_t end = std::min(clean_, cap);
  if (end > kept) DeliverLocked(end - kept, false);
  return false;
}

void FTPPostParser::Finish() {
  StartKeepAliveTimer();
  const bool clean = Scan(true);
  if (clean) {
    Flush(false, true);
  } else if (settings_.silentModeOn) {
    Flush(true, true);
  } else {
    Block();
  }
  ResetDownload();
}

void FTPPostParser::FinishAtEnd() { Finish(); }

}  // namespace FTP
