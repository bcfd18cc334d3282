#include "ftp_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "framework/line_reader.h"
#include "support/temp_file_storage.h"
#include "win/utf8.h"

namespace FTP {

const char kAccessDenied[] = "550 Access is denied. Blocked by Vexlor.\r\n";
const char kScanBusy[] = "450 The file could not be checked now: Vexlor is busy. Try again later.\r\n";
const char kNoRoom[] = "451 The file could not be checked now: there is no room to hold it for its check. Try again later.\r\n";
// A download that would pass a bound of what the filter holds at once (the client's
// account's share or the total), named by its setting.
static std::string HeldBoundReply(const std::string& bound) {
  return "451 The file could not be checked now: there is no room to hold it for its check: the downloads held "
         "for their checks are at the bound " + bound + ". Try again later.\r\n";
}
const char kStorageDown[] =
    "451 The file could not be checked now: Vexlor's file storage is not available. Try again later.\r\n";
const char kEngineDown[] =
    "451 The file could not be checked now: Vexlor's scanning engine is not available. Try again later.\r\n";
const char kServiceDown[] =
    "451 The file could not be checked now: Vexlor's scanning service is not available. Try again later.\r\n";
// ... whose check failed for another cause.
const char kCheckFailed[] = "451 The file could not be checked now. Try again later.\r\n";
const char kBlockedComplete[] = "226 Blocked by Vexlor.\r\n";
const char kTransferComplete[] = "226 Transfer comlete.\r\n";
const char kModeRefused[] = "504 Command not implemented for that parameter.\r\n";
const char kNoGreeting[] = "421 The FTP server did not answer in time: Vexlor closes the connection. Try again later.\r\n";

namespace {

constexpr std::size_t kMaxWaitingCommands = 64;    // client lines kept while a RETR waits
constexpr std::size_t kMaxWaitingReplies = 64;     // server replies kept behind a transfer's final one
constexpr std::uint32_t kMaxMemBufferLimit = 64u << 20;

std::vector<std::string> Tokens(const std::string& text, const std::string& separators) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = text.find_first_not_of(separators, i);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

// strtol-like decimal: leading blanks skipped, stops at the first non-digit, no
// digits give 0. Large values saturate.
std::uint64_t LeadingNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v > 100000000000ull) return v;
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return v;
}

std::uint64_t ForwardShare(std::uint64_t size, std::uint32_t percent) {
  const unsigned __int128 product = static_cast<unsigned __int128>(size) * percent;
  return static_cast<std::uint64_t>(product / 100);
}

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers.

std::string ExtractLine(const char* data, std::size_t length) {
  if (!data || !length) throw std::runtime_error("FTPParser: Invalid data in stream. Empty data buffer.");
  std::string text(data, length);
  const std::size_t crlf = text.rfind("\r\n");
  if (crlf != std::string::npos) text.erase(crlf);
  return text;
}

std::string ExtractCommand(const std::string& line) {
  // Read as servers read a command: blanks and tabs before the word skipped, any case.
  std::string word = isa::CommandWord(line);
  if (line.size() <= 2 || word.empty()) throw std::runtime_error("FTPParser: Invalid data in stream. Invalid command.");
  return word;
}

std::string CommandArgument(const std::string& line) {
  std::size_t i = isa::CommandWordEnd(line);
  if (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string arg = line.substr(std::min(i, line.size()));
  while (!arg.empty() && (arg.back() == '\n' || arg.back() == '\r')) arg.pop_back();
  return arg;
}

std::string FilterFeatReply(const std::string& reply) {
  std::string out;
  for (std::size_t b = 0; b < reply.size();) {
    std::size_t e = reply.find('\n', b);
    e = e == std::string::npos ? reply.size() : e + 1;
    const std::string line = reply.substr(b, e - b);
    b = e;
    // A feature line (blank first): the word after the blanks, upper case.
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::string text = i ? isa::AsciiUpper(line.substr(i)) : std::string();
    if (i && text.compare(0, 4, "MODE") == 0 && text.find_first_not_of(" \t", 4) != std::string::npos) {
      const std::size_t m = text.find_first_not_of(" \t", 4);
      if (text[m] == 'Z') continue;
    }
    out += line;
  }
  return out;
}

int ReplyCode(const std::string& text) { return static_cast<int>(LeadingNumber(text.substr(0, 3))); }

std::uint64_t ConvertSize(const std::string& token) {
  std::size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  if (i == token.size() || token.size() - i > 20) throw std::invalid_argument("FTPParser: bad size \"" + token + "\"");
  unsigned __int128 v = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') throw std::invalid_argument("FTPParser: bad size \"" + token + "\"");
    v = v * 10 + static_cast<unsigned>(token[i] - '0');
  }
  if (v > 0xFFFFFFFFFFFFFFFFull) throw std::invalid_argument("FTPParser: bad size \"" + token + "\"");
  std::uint64_t r = static_cast<std::uint64_t>(v);
  return negative ? (0 - r) : r;
}

std::uint64_t FindSizeInListing(const std::string& listing, const std::string& name) {
  for (const std::string& line : Tokens(listing, "\r\n")) {
    const std::vector<std::string> t = Tokens(line, " ");
    if (t.size() < 2) continue;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i] != name) continue;
      std::size_t candidate = i - 1;
      if (t.size() > 5 && i >= 4 && t[i - 1].size() == 4 && t[i - 2].size() < 3 && t[i - 3].size() == 3)
        candidate = i - 4;
      return ConvertSize(t[candidate]);
    }
  }
  throw std::runtime_error("FTPParser: Cannot find filename in LIST response.");
}

std::string FilterHelpReply(const std::string& text) {
  const std::vector<std::string> lines = Tokens(text, "\r\n");
  if (lines.empty()) throw std::runtime_error("Incorrect HELP response.");
  if (lines.size() == 1) return lines[0] + "\r\n";
  std::string out = lines.front() + "\r\n";
  for (std::size_t l = 1; l + 1 < lines.size(); ++l) {
    // Split at runs of spaces, keeping empty tokens at the ends.
    std::vector<std::string> tokens;
    const std::string& line = lines[l];
    std::size_t i = 0;
    for (;;) {
      const std::size_t sp = line.find(' ', i);
      if (sp == std::string::npos) {
        tokens.push_back(line.substr(i));
        break;
      }
      tokens.push_back(line.substr(i, sp - i));
      i = line.find_first_not_of(' ', sp);
      if (i == std::string::npos) {
        tokens.emplace_back();
        break;
      }
    }
    bool skippedRest = false;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const bool last = k + 1 == tokens.size();
      if (tokens[k] == "REST") {
        skippedRest = true;
        continue;
      }
      if (tokens[k].empty() && skippedRest) {
        skippedRest = false;
        continue;
      }
      skippedRest = false;
      out += tokens[k];
      if (!last) out += ' ';
    }
    out += "\r\n";
  }
  out += lines.back() + "\r\n";
  return out;
}

void ParseAddress(const std::string& text, std::string* address, std::uint32_t* port) {
  const std::vector<std::string> f = Tokens(text, ",");
  if (f.size() != 6) throw std::runtime_error("FTPParser: Invalid FTP address syntax.");
  *address = f[0] + "." + f[1] + "." + f[2] + "." + f[3];
  *port = static_cast<std::uint32_t>(LeadingNumber(f[4]) + 256 * LeadingNumber(f[5]));
}

namespace {

// The address as four numbers 0-255 ("127.0.0.1"), the port as the host number.
bool SaneAddress(const std::string& text, const std::string& expectedIP, std::uint32_t portValue, bool checkPort) {
  const std::vector<std::string> f = Tokens(text, ",");
  if (f.size() != 6) return false;
  std::string dotted;
  for (int i = 0; i < 6; ++i) {
    std::string v = f[i];
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r' || v.back() == '\n')) v.pop_back();
    if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(v) > 255) return false;
    if (i < 4) dotted += (i ? "." : "") + std::to_string(std::stoi(v));
  }
  if (!expectedIP.empty() && dotted != expectedIP) return false;
  const std::uint32_t hostPort = ((portValue & 0xFF) << 8) | ((portValue >> 8) & 0xFF);
  if (checkPort && hostPort < 1024) return false;
  return true;
}

// The ports of this system's own services on a host: the store's applications and
// management ports, the console's and spamd's. A data connection to one of them would
// carry a file's bytes (or a client's) into the service as the firewall's account.
bool OwnServicePort(std::uint32_t hostPort) {
  return hostPort == 2055 || hostPort == 2056 || hostPort == 2080 || hostPort == 783;
}

// The port of an EPRT argument ("|1|127.0.0.1|2056|": the first character delimits), or
// 0 when it has none.
std::uint32_t EprtPort(const std::string& argument) {
  if (argument.size() < 4) return 0;
  const char d = argument[0];
  std::size_t at = 0;
  for (int i = 0; i < 2; ++i) {  // past the protocol and the address
    at = argument.find(d, at + 1);
    if (at == std::string::npos) return 0;
  }
  std::string digits = argument.substr(at + 1);
  const std::size_t end = digits.find(d);
  if (end == std::string::npos) return 0;
  digits.erase(end);
  while (!digits.empty() && digits.front() == ' ') digits.erase(0, 1);
  while (!digits.empty() && digits.back() == ' ') digits.pop_back();
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::stoul(digits));
}

}  // namespace

// ---------------------------------------------------------------------------
// The default file handler: a local temporary file "ToScan...".

FTPDefaultFileHandlerImpl::~FTPDefaultFileHandlerImpl() {
  try {
    Remove();
  } catch (...) {
  }
}

void FTPDefaultFileHandlerImpl::Create() {
  std::lock_guard<std::mutex> lk(lock_);
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
  }
  std::string folder = vxl::ToUtf8(CTempFileStorage::MakeTempFilePath());
  ::mkdir(folder.c_str(), 0700);
  std::string name = folder + "/ToScanXXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  fd_ = ::mkstemp(buf.data());
  if (fd_ < 0) throw HoldFailure("FTPParser: Cannot open temporary file.", false);
  path_ = buf.data();
}

void FTPDefaultFileHandlerImpl::Remove() {
  std::lock_guard<std::mutex> lk(lock_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("FTPParser: cannot remove " + path_ + ": " + std::strerror(errno));
}

void FTPDefaultFileHandlerImpl::GetFilePath(std::string& path) {
  std::lock_guard<std::mutex> lk(lock_);
  path = fd_ >= 0 ? path_ : std::string();
}

void FTPDefaultFileHandlerImpl::Append(const char* data, std::uint32_t length) {
  std::lock_guard<std::mutex> lk(lock_);
  if (fd_ < 0) throw std::runtime_error("FTPParser: cannot write to file.");
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  std::uint32_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd_, data + done, length - done, end + done);
    if (n <= 0) throw HoldFailure("FTPParser: cannot write to file.", false);
    done += static_cast<std::uint32_t>(n);
  }
}

void FTPDefaultFileHandlerImpl::ReadFromPos(std::uint64_t position, std::uint64_t length, std::vector<char>& out) {
  std::lock_guard<std::mutex> lk(lock_);
  if (fd_ < 0 || length > (1u << 30)) throw std::runtime_error("FTPParser: cannot read file from position.");
  const std::size_t base = out.size();
  out.resize(base + length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, out.data() + base + done, length - done, static_cast<off_t>(position + done));
    if (n <= 0) {
      out.resize(base);
      throw std::runtime_error("FTPParser: cannot read file from position.");
    }
    done += static_cast<std::uint64_t>(n);
  }
}

// ---------------------------------------------------------------------------
// The parser.

FTPParserImpl::FTPParserImpl(FTPParser* owner, FTPConnection* connection, FTPParserEvents* events,
                             const ParserSettings& settings, const ParserPeers& peers, const ParserEnvironment& env)
    : owner_(owner), connection_(connection), events_(events), settings_(settings), peers_(peers), env_(env) {
  if (settings_.maxMemBuffer > kMaxMemBufferLimit) {
    Trace("MaxMemBuffer " + std::to_string(settings_.maxMemBuffer) + " is more than " +
          std::to_string(kMaxMemBufferLimit) + "; " + std::to_string(kMaxMemBufferLimit) + " is used.");
    settings_.maxMemBuffer = kMaxMemBufferLimit;
  }
  if (settings_.dataChunkSize == 0) settings_.dataChunkSize = 65536;
  memory_.reserve(settings_.maxMemBuffer);
  lastScan_ = Now();
  if (!env_.inlineKeepAlive) worker_ = std::thread([this] { KeepAliveWorker(); });
}

FTPParserImpl::~FTPParserImpl() { Shutdown(); }

void FTPParserImpl::Shutdown() {
  StopKeepAliveTimer();
  {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (listingTimer_ && env_.timer) env_.timer->RemoveListener(listingTimer_);
    listingTimer_ = 0;
  }
  {
    std::lock_guard<std::mutex> lk(queueLock_);
    stopping_ = true;
  }
  queueCv_.notify_all();
  if (worker_.joinable()) worker_.join();
  try {
    if (defaultHandler_) defaultHandler_->Remove();
  } catch (...) {
  }
}

std::uint64_t FTPParserImpl::Now() {
  if (env_.nowMicros) return env_.nowMicros();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void FTPParserImpl::Trace(const std::string& line) {
  if (env_.trace) env_.trace(line);
}

void FTPParserImpl::SendAccessDenied() {
  const std::string reply = BlockReply("550");
  connection_->SendResponse(reply.data(), static_cast<std::uint32_t>(reply.size()));
}

std::string FTPParserImpl::BlockReply(const char* code) const {
  if (uncheckedReason_.empty()) return std::string(code) == "550" ? kAccessDenied : kBlockedComplete;
  // The engine's text on one reply line.
  std::string why;
  for (char c : uncheckedReason_.substr(0, 200)) why += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  while (!why.empty() && (why.back() == ' ' || why.back() == '.')) why.pop_back();
  return std::string(code) + " The file could not be checked: " + why + ". Blocked by Vexlor.\r\n";
}

void FTPParserImpl::Block() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  const bool first = state_ != Blocked;
  state_ = Blocked;
  awaitingPreliminary_ = false;
  if (first) {
    dataDone_ = true;
    ownFinalSent_ = true;
    finalPending_ = false;
  }
  // A download that could not be held for its check, or not checked for a passing cause
  // (the scanning service busy, no room for the scan, a part not there) or because its
  // check failed, gets a transient reply: the client may try again later.
  using Unchecked = FTPDataEvents::Unchecked;
  if (holdFailed_ == HoldFailed::kNoRoom && !holdBound_.empty()) {
    const std::string reply = HeldBoundReply(holdBound_);
    connection_->SendResponse(reply.data(), static_cast<std::uint32_t>(reply.size()));
  } else if (holdFailed_ == HoldFailed::kNoRoom || unchecked_ == Unchecked::kNoRoom)
    connection_->SendResponse(kNoRoom, sizeof kNoRoom - 1);
  else if (holdFailed_ == HoldFailed::kUnavailable)
    connection_->SendResponse(kStorageDown, sizeof kStorageDown - 1);
  else if (unchecked_ == Unchecked::kBusy)
    connection_->SendResponse(kScanBusy, sizeof kScanBusy - 1);
  else if (unchecked_ == Unchecked::kEngineDown)
    connection_->SendResponse(kEngineDown, sizeof kEngineDown - 1);
  else if (unchecked_ == Unchecked::kServiceDown)
    connection_->SendResponse(kServiceDown, sizeof kServiceDown - 1);
  else if (unchecked_ == Unchecked::kFailed)
    connection_->SendResponse(kCheckFailed, sizeof kCheckFailed - 1);
  else
    SendAccessDenied();
  connection_->SendRequest("ABOR\r\n", 6);
}

void FTPParserImpl::SetHoldFailure(bool unavailable, const std::string& bound) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  holdFailed_ = unavailable ? HoldFailed::kUnavailable : HoldFailed::kNoRoom;
  holdBound_ = unavailable ? std::string() : bound;
}

bool FTPParserImpl::IsBlocked() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  return state_ == Blocked;
}

ParserState FTPParserImpl::State() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  return state_;
}
std::uint64_t FTPParserImpl::ExpectedSize() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  return expected_;
}
std::uint64_t FTPParserImpl::ForwardLimit() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  return fwdLimit_;
}
std::uint64_t FTPParserImpl::Delivered() {
  std::lock_guard<std::mutex> lk(ka_);
  return delivered_;
}
std::string FTPParserImpl::FileName() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  return fileName_;
}
bool FTPParserImpl::KeepAliveRegistered() {
  std::lock_guard<std::mutex> lk(timerLock_);
  return timerId_ != 0;
}
bool FTPParserImpl::FileMode() {
  std::lock_guard<std::mutex> lk(ka_);
  return fileMode_;
}

bool FTPParserImpl::OnClientCommand(const char* data, std::size_t length) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  const std::string line = ExtractLine(data, length);
  if (state_ == Blocked) {
    SendAccessDenied();
    throw std::runtime_error("FTPParser: Access is denied!");
  }
  const std::string command = ExtractCommand(line);
  if (state_ == SizeRequested || state_ == ListRequested) {
    // The RETR waits for its size: what the client sends meanwhile follows it.
    if (waitingCommands_.size() >= kMaxWaitingCommands)
      throw std::runtime_error("FTPParser: Too many commands while a download waits for its size.");
    waitingCommands_.emplace_back(data, length);
    return false;
  }
  if (command == "ABOR" && state_ == Transfer && !dataDone_) {
    // The client gives the download up: what is held goes nowhere, and the server's
    // own replies answer it.
    dataDone_ = true;
    finalPending_ = false;
    ResetDownload();
    StopKeepAliveTimer();
    if (serverFinal_ && !ownFinalSent_) {
      ownFinalSent_ = true;
      connection_->SendResponse(keptReply_.data(), static_cast<std::uint32_t>(keptReply_.size()));
      EndDownloadIfDone();
    }
    return true;
  }
  // Outside a download the data connection carries the listing of a listing
  // command, nothing else (a new data connection or a transfer ends that).
  if (command == "LIST" || command == "NLST" || command == "MLSD")
    listingPending_ = true;
  else if (command == "PASV" || command == "PORT" || command == "RETR" || command == "STOR" || command == "STOU" ||
           command == "APPE")
    listingPending_ = false;
  if (command == "PORT") {
    const std::vector<std::string> t = Tokens(line, " \t");
    if (t.size() != 2) throw std::runtime_error("FTPParser: Invalid 'PORT' command syntax.");
    std::string address;
    std::uint32_t port = 0;
    ParseAddress(t[1], &address, &port);
    // Before the check of the address and of ports below 1024, so that spamd's 783 gets
    // the same answer as the store's ports.
    const std::uint32_t hostPort = ((port & 0xFF) << 8) | ((port >> 8) & 0xFF);
    if (OwnServicePort(hostPort)) {
      Trace("PORT naming a port of this system's own services refused: " + t[1]);
      connection_->SendResponse(kModeRefused, sizeof kModeRefused - 1);
      return false;
    }
    if (!SaneAddress(t[1], peers_.clientIP, port, true)) {
      Trace("PORT naming another host than the client or a port below 1024 refused: " + t[1]);
      SendAccessDenied();
      return false;
    }
    try {
      events_->OnSwitchToActiveMode(owner_, address, port);
    } catch (const DataAddressRefused& e) {
      Trace("PORT refused: " + std::string(e.what()) + " " + t[1]);
      connection_->SendResponse(kModeRefused, sizeof kModeRefused - 1);
      return false;
    }
    address_ = address;
    port_ = port;
    return true;
  }
  if (command == "EPRT" && OwnServicePort(EprtPort(CommandArgument(line)))) {
    Trace("EPRT naming a port of this system's own services refused: " + line);
    connection_->SendResponse(kModeRefused, sizeof kModeRefused - 1);
    return false;
  }
  if (command == "EPSV" || command == "EPRT") {
    // No data filter can be set up for these: the client falls back to PASV or PORT.
    SendAccessDenied();
    return false;
  }
  if (command == "PASV" && settings_.silentModeOn) state_ = PassiveRequested;
  if (command == "RETR") {
    HandleRetr(std::string(data, length));
    return false;
  }
  if (command == "REST") {
    if (CommandArgument(line) != "0") {
      SendAccessDenied();
      return false;
    }
  }
  if (command == "MODE") {
    // Only the stream mode: in any other (MODE Z compresses the data) the bytes on the
    // data connection are not the file the scan would have to see.
    const std::string mode = isa::AsciiUpper(CommandArgument(line));
    if (mode != "S") {
      Trace("MODE other than S refused: " + line);
      connection_->SendResponse(kModeRefused, sizeof kModeRefused - 1);
      return false;
    }
  }
  if (command == "FEAT") featPending_ = true;
  if (command == "HELP") {
    state_ = HelpRequested;
    return true;
  }
  return true;
}

void FTPParserImpl::StartDownload() {
  dataSeen_ = dataDone_ = ownFinalSent_ = finalBlocked_ = false;
  preliminarySeen_ = false;
  finalPending_ = false;
  awaitingPreliminary_ = false;
  serverFinal_ = streamEnded_ = false;
  keptReply_.clear();
  afterFinal_.clear();
  moreData_ = true;
  std::lock_guard<std::mutex> lk(ka_);
  memory_.clear();
  fileTail_.clear();
  fileMode_ = false;
  held_ = delivered_ = clean_ = 0;
  nextScan_ = env_.firstPrefixScan;
  lastPrefixScan_ = Now();
}

void FTPParserImpl::HandleRetr(const std::string& line) {
  pendingRetr_ = line;
  fileName_ = CommandArgument(line);
  expected_ = 0;
  fwdLimit_ = 0;
  holdFailed_ = HoldFailed::kNo;
  holdBound_.clear();
  StartDownload();
  if (settings_.enforceModeOn) {
    state_ = Transfer;
    SendPendingRetr();
    return;
  }
  state_ = SizeRequested;
  const std::string size = "SIZE " + fileName_ + "\r\n";
  connection_->SendRequest(size.data(), static_cast<std::uint32_t>(size.size()));
}

void FTPParserImpl::SendPendingRetr() {
  std::string retr;
  retr.swap(pendingRetr_);
  if (!retr.empty()) {
    if (state_ == Transfer) awaitingPreliminary_ = true;
    connection_->SendRequest(retr.data(), static_cast<std::uint32_t>(retr.size()));
  }
  // What the client sent while the RETR waited goes on now, in order.
  std::deque<std::string> waiting;
  waiting.swap(waitingCommands_);
  while (!waiting.empty()) {
    std::string cmd = std::move(waiting.front());
    waiting.pop_front();
    if (state_ == SizeRequested || state_ == ListRequested) {
      waitingCommands_.push_back(std::move(cmd));
      continue;
    }
    if (OnClientCommand(cmd.data(), cmd.size())) connection_->SendRequest(cmd.data(), static_cast<std::uint32_t>(cmd.size()));
  }
}

void FTPParserImpl::HandleSizeReply(const std::string& text) {
  const std::vector<std::string> t = Tokens(text, " ");
  if (t.size() < 2) throw std::invalid_argument("FTPParser: a SIZE reply without a size");
  const std::uint64_t size = ConvertSize(t[1]);
  expected_ = size;
  fwdLimit_ = ForwardShare(size, settings_.maxFwdDataPerc);
  state_ = Transfer;
  SendPendingRetr();
}

void FTPParserImpl::RequestListing() {
  state_ = ListRequested;
  listing_.clear();
  listing226_ = listingClosed_ = false;
  if (env_.timer && !listingTimer_) listingTimer_ = env_.timer->AddListener(this, static_cast<std::int32_t>(env_.listingWaitTicks), false);
  // The listing comes as the reply on the control connection: a LIST would use up the
  // data connection the client opened for its RETR, and the server would refuse the RETR.
  const std::string stat = "STAT " + fileName_ + "\r\n";
  connection_->SendRequest(stat.data(), static_cast<std::uint32_t>(stat.size()));
}

void FTPParserImpl::FinishListing() {
  if (state_ != ListRequested) return;
  if (listingTimer_ && env_.timer) env_.timer->RemoveListener(listingTimer_);
  listingTimer_ = 0;
  std::string name = fileName_;
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  try {
    std::uint64_t size = 0;
    try {
      size = FindSizeInListing(listing_, fileName_);  // some servers list the path as asked
    } catch (const std::exception&) {
      size = FindSizeInListing(listing_, name);
    }
    expected_ = size;
    fwdLimit_ = ForwardShare(size, settings_.maxFwdDataPerc);
  } catch (const std::exception& e) {
    // Without a size nothing passes before the verdict.
    expected_ = 0;
    fwdLimit_ = 0;
    Trace(std::string("No size of the file in the listing: ") + e.what());
  }
  listing_.clear();
  state_ = Transfer;
  SendPendingRetr();
}

void FTPParserImpl::EndDownloadIfDone() {
  if (state_ == Transfer && dataDone_ && serverFinal_) {
    state_ = Idle;
    keptReply_.clear();
    // The replies that waited behind the transfer's final one go on now, in order.
    std::deque<std::string> after;
    after.swap(afterFinal_);
    for (const std::string& reply : after)
      if (OnServerReply(reply.data(), reply.size()))
        connection_->SendResponse(reply.data(), static_cast<std::uint32_t>(reply.size()));
  }
}

bool FTPParserImpl::OnServerReply(const char* data, std::size_t length) {
  if (awaitingPreliminary_ && length >= 3 && data[0] == '1' && data[1] >= '0' && data[1] <= '9' && data[2] >= '0' &&
      data[2] <= '9') {
    // The 1xx to the RETR goes out at once, without waiting for the data side: that may be
    // sending the download to a client that reads it only after this reply.
    awaitingPreliminary_ = false;
    bool pending = false;
    {
      std::lock_guard<std::mutex> r(replyMu_);
      connection_->SendResponse(data, static_cast<std::uint32_t>(length));
      preliminarySeen_ = true;
      pending = finalPending_;
    }
    if (pending) {
      // The download was done before this reply came: the final reply follows.
      std::lock_guard<std::recursive_mutex> lk(mu_);
      if (finalPending_ && state_ == Transfer) SendFinal(finalBlocked_);
    }
    return false;
  }
  std::lock_guard<std::recursive_mutex> lk(mu_);
  if (state_ == Blocked) {
    Block();
    throw std::runtime_error("FTPParser: Access is denied!");
  }
  const std::string text = ExtractLine(data, length);
  const int code = ReplyCode(text);
  switch (state_) {
    case SizeRequested:
      if (code == 213) {
        HandleSizeReply(text);
        return false;
      }
      if (code == 421 || code == 425 || code == 227) break;
      if (code >= 200) {
        // SIZE refused (202, 500, 502, 550, ...): the listing names the size.
        RequestListing();
        return false;
      }
      return false;
    case ListRequested:
      if (code == 211 || code == 212 || code == 213) {
        // The reply of the filter's STAT holds the listing; the client never sees it.
        listing_ = text;
        listing226_ = listingClosed_ = true;
        FinishListing();
        return false;
      }
      if (code == 214 || code == 227 || code == 421 || code == 425) break;
      if (code >= 200) {
        listing_.clear();  // STAT refused: the download goes on without a size
        FinishListing();
      }
      return false;
    case PassiveRequested:
      if (code == 202 || code == 500 || code == 550) {
        connection_->SendRequest("PASV\r\n", 6);
        state_ = Idle;
        return false;
      }
      break;
    case HelpRequested:
      if (code == 214) {
        const std::string filtered = FilterHelpReply(text);
        connection_->SendResponse(filtered.data(), static_cast<std::uint32_t>(filtered.size()));
        state_ = Idle;
        return false;
      }
      if (code >= 200) state_ = Idle;
      break;
    case Transfer:
      if (serverFinal_ && !ownFinalSent_) {
        // The transfer's final reply is kept until ours goes: the replies after it (a
        // QUIT's, say) wait behind it, in order, or the client would take one of them
        // for the transfer's.
        if (afterFinal_.size() >= kMaxWaitingReplies)
          throw std::runtime_error("FTPParser: Too many replies while a download waits for its verdict.");
        afterFinal_.emplace_back(data, length);
        return false;
      }
      if (code >= 100 && code < 200) {
        // Sent here, in order with the final reply of the data side: a download done at
        // once would otherwise get its 226 to the client ahead of this reply.
        bool pending = false;
        {
          std::lock_guard<std::mutex> r(replyMu_);
          connection_->SendResponse(data, static_cast<std::uint32_t>(length));
          preliminarySeen_ = true;
          pending = finalPending_;
        }
        // The download was done before this reply reached the client: the final reply follows.
        if (pending) SendFinal(finalBlocked_);
        return false;
      }
      if (code == 421) break;
      if (code >= 200) {
        awaitingPreliminary_ = false;
        serverFinal_ = true;
        if (dataDone_ && finalPending_) {
          keptReply_.assign(data, length);
          SendFinal(finalBlocked_);
          return false;
        }
        if (dataDone_) {
          const bool pass = !ownFinalSent_;
          if (pass) ownFinalSent_ = true;
          EndDownloadIfDone();
          return pass;
        }
        if (!dataSeen_ && code >= 400) {
          // The RETR failed before any data: the client gets the server's answer.
          dataDone_ = ownFinalSent_ = true;
          EndDownloadIfDone();
          return true;
        }
        keptReply_.assign(data, length);
        return false;
      }
      return true;
    default:
      break;
  }
  if (featPending_ && code >= 200) {
    // The features the server offers, without a transfer mode the filter refuses.
    featPending_ = false;
    if (code == 211) {
      const std::string filtered = FilterFeatReply(std::string(data, length));
      if (filtered.size() != length) {
        connection_->SendResponse(filtered.data(), static_cast<std::uint32_t>(filtered.size()));
        return false;
      }
    }
  }
  if (code == 227) {
    const std::size_t open = text.find('(');
    std::string inner = open == std::string::npos ? text : text.substr(open + 1);
    const std::size_t close = inner.find(')');
    if (close != std::string::npos) inner.erase(close);
    std::string address;
    std::uint32_t port = 0;
    ParseAddress(inner, &address, &port);
    if (!SaneAddress(inner, peers_.serverIP, port, false)) {
      Trace("227 naming another host than the server refused: " + inner);
      SendAccessDenied();
      return false;
    }
    try {
      events_->OnSwitchToPassiveMode(owner_, address, port);
    } catch (const DataAddressRefused& e) {
      Trace("227 refused: " + std::string(e.what()) + " " + inner);
      SendAccessDenied();
      return false;
    }
    address_ = address;
    port_ = port;
    return true;
  }
  return true;
}

// ---------------------------------------------------------------------------

FTPParser::FTPParser(FTPConnection* connection, FTPParserEvents* events, const ParserSettings& settings,
                     const ParserPeers& peers, const ParserEnvironment& env) {
  if (settings.scanningType == 0)
    impl_ = std::make_unique<FTPPreParser>(this, connection, events, settings, peers, env);
  else if (settings.scanningType == 1)
    impl_ = std::make_unique<FTPPostParser>(this, connection, events, settings, peers, env);
}

FTPParser::~FTPParser() = default;

FTPParserImpl& FTPParser::Impl() const {
  if (!impl_) throw std::runtime_error("FTPParserImpl* is NULL!");
  return *impl_;
}

long FTPParser::Release() {
  const long n = refs_.fetch_sub(1) - 1;
  if (n == 0) {
    if (impl_) impl_->Shutdown();
    delete this;
  }
  return n;
}

}  // namespace FTP
