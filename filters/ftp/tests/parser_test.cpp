// The FTP parser and the control framing on their own: commands and replies as
// the control filter hands them over, data chunks as the data filter does, a
// hand-ticked keep-alive timer and a clock of the test.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ftp_framing.h"
#include "ftp_parser.h"

namespace {

using FTP::ParserState;

class HandTimer : public FTP::ParserTimerIfc {
 public:
  std::uint32_t AddListener(FTP::TimerListener* l, std::int32_t ticks, bool repeat) override {
    entries_[++next_] = {l, ticks, ticks, repeat};
    return next_;
  }
  void RemoveListener(std::uint32_t id) override { entries_.erase(id); }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      std::vector<std::pair<std::uint32_t, FTP::TimerListener*>> due;
      for (auto& [id, e] : entries_)
        if (e.period > 0 && --e.left == 0) {
          due.emplace_back(id, e.listener);
          e.left = e.period;
        }
      for (auto& [id, l] : due) {
        const bool repeat = entries_.count(id) && entries_[id].repeat;
        if (!repeat) entries_.erase(id);
        l->OnTimerEvent(id);
      }
    }
  }
  std::size_t Count() const { return entries_.size(); }

 private:
  struct Entry {
    FTP::TimerListener* listener;
    std::int32_t period, left;
    bool repeat;
  };
  std::map<std::uint32_t, Entry> entries_;
  std::uint32_t next_ = 0;
};

// Both sides of the control connection, the data connection and the scanner.
struct World : FTP::FTPConnection, FTP::FTPParserEvents, FTP::FTPDataConnection, FTP::FTPDataEvents {
  std::string toServer, toClient, data;
  std::vector<std::string> switches;
  bool clean = true;
  int scans = 0;
  int ticksDuringScan = 0;
  HandTimer* timer = nullptr;
  std::uint64_t* clock = nullptr;  // advanced by scanTakes during every scan
  std::uint64_t scanTakes = 0;
  std::vector<std::uint64_t> scannedSizes;
  std::vector<std::size_t> dataAtScans;  // bytes the client had as each scan ended
  int dirtyFrom = 0;                     // the scans from this one on find the data infected
  bool Verdict() {
    if (timer) timer->Tick(ticksDuringScan);
    if (clock) *clock += scanTakes;
    dataAtScans.push_back(data.size());
    return clean && !(dirtyFrom && scans >= dirtyFrom);
  }
  void SendRequest(const char* d, std::uint32_t n) override { toServer.append(d, n); }
  void SendResponse(const char* d, std::uint32_t n) override { toClient.append(d, n); }
  void OnSwitchToActiveMode(FTP::FTPParser*, const std::string& a, std::uint32_t p) override {
    if (refuseData) throw FTP::DataAddressRefused("refused");
    switches.push_back("active " + a + " " + std::to_string(p));
  }
  void OnSwitchToPassiveMode(FTP::FTPParser*, const std::string& a, std::uint32_t p) override {
    if (refuseData) throw FTP::DataAddressRefused("refused");
    switches.push_back("passive " + a + " " + std::to_string(p));
  }
  bool refuseData = false;  // the firewall refuses every data address
  void SendData(const char* d, std::uint32_t n) override { data.append(d, n); }
  bool OnFile(FTP::FTPParser*, const std::string&, const std::string& path, std::uint64_t size, bool) override {
    ++scans;
    scannedSizes.push_back(size);
    EXPECT_FALSE(path.empty());
    return Verdict();
  }
  bool OnData(FTP::FTPParser*, const std::string&, const char*, std::uint64_t size, bool) override {
    ++scans;
    scannedSizes.push_back(size);
    return Verdict();
  }
  Unchecked unchecked = Unchecked::kNo;  // why a verdict that blocks left the data unchecked
  Unchecked LastVerdictUnchecked() const override { return unchecked; }
};

class Parser : public ::testing::Test {
 protected:
  void Make(FTP::ParserSettings s = {}) {
    FTP::ParserEnvironment env;
    env.timer = &timer_;
    env.inlineKeepAlive = true;
    env.nowMicros = [this] { return now_; };
    w_.timer = &timer_;
    p_ = new FTP::FTPParser(&w_, &w_, s, {"127.0.0.1", "127.0.0.1"}, env);
    p_->Impl().Attach(&w_, &w_, nullptr);
  }
  void TearDown() override {
    if (p_) p_->Release();
  }
  FTP::FTPParserImpl& I() { return p_->Impl(); }
  bool Client(const std::string& line) { return I().OnClientCommand(line.data(), line.size()); }
  bool Server(const std::string& reply) { return p_->ProcessResponse(reply.data(), reply.size()); }
  bool Data(const std::string& chunk) { return I().OnDataChannelData(chunk.data(), chunk.size()); }
  // RETR answered by SIZE and the server's 150.
  void Retr(const std::string& name, std::uint64_t size) {
    EXPECT_FALSE(Client("RETR " + name + "\r\n"));
    EXPECT_FALSE(Server("213 " + std::to_string(size) + "\r\n"));
    Preliminary("150 Opening BINARY mode data connection\r\n");
    w_.toServer.clear();
  }
  // The server's 1xx to a RETR: the parser sends it on itself, so that no final reply
  // of the data side can pass it.
  void Preliminary(const std::string& reply) {
    const std::size_t before = w_.toClient.size();
    EXPECT_FALSE(Server(reply));
    EXPECT_EQ(w_.toClient.substr(before), reply);
    w_.toClient.resize(before);
  }

  World w_;
  HandTimer timer_;
  std::uint64_t now_ = 1000000;
  FTP::FTPParser* p_ = nullptr;
};

TEST(ControlFramer, CommandsAndRepliesAreWholeUnits) {
  FTP::ControlFramer client(false), server(true);
  EXPECT_TRUE(client.Feed("NO", 2).empty());
  EXPECT_EQ(client.Feed("OP\r\nRETR x\r\n", 12), (std::vector<std::string>{"NOOP\r\n", "RETR x\r\n"}));
  const std::string help = "214-The following commands\r\n ABOR REST RETR\r\n214 Help OK.\r\n";
  EXPECT_TRUE(server.Feed(help.data(), 10).empty());
  EXPECT_EQ(server.Feed(help.data() + 10, help.size() - 10), (std::vector<std::string>{help}));
  EXPECT_EQ(server.Feed("220 hi\r\n331 pw\r\n", 16), (std::vector<std::string>{"220 hi\r\n", "331 pw\r\n"}));
  FTP::ControlFramer small(false, 16);
  EXPECT_THROW(small.Feed(std::string(17, 'A').data(), 17), FTP::UnitTooLong);
  // A unit at the bound passes; one over it does not, also when it ends in the same read.
  struct {
    std::string bytes;
    bool passes;
  } cases[] = {{std::string(14, 'A') + "\r\n", true}, {std::string(15, 'A') + "\r\n", false},
               {"NOOP\r\n" + std::string(15, 'A') + "\r\n", false}};
  for (const auto& c : cases) {
    FTP::ControlFramer f(false, 16);
    if (c.passes) {
      EXPECT_EQ(f.Feed(c.bytes.data(), c.bytes.size()), std::vector<std::string>{c.bytes});
    } else {
      EXPECT_THROW(f.Feed(c.bytes.data(), c.bytes.size()), FTP::UnitTooLong) << c.bytes;
    }
  }
}

TEST(ParserText, Helpers) {
  struct Size {
    const char* text;
    std::uint64_t value;
    bool ok;
  } sizes[] = {{"1000", 1000, true}, {"+7", 7, true}, {"-1", 0xFFFFFFFFFFFFFFFFull, true},
               {"abc", 0, false},    {"", 0, false},  {"99999999999999999999999", 0, false}};
  for (const Size& s : sizes) {
    if (s.ok) {
      EXPECT_EQ(FTP::ConvertSize(s.text), s.value) << s.text;
    } else {
      EXPECT_THROW(FTP::ConvertSize(s.text), std::exception) << s.text;
    }
  }
  EXPECT_EQ(FTP::FindSizeInListing("07-18-15  10:15AM  2048 a.bin\r\n", "a.bin"), 2048u);
  EXPECT_EQ(FTP::FindSizeInListing("-rw-r--r-- 1 ftp ftp 1048576 Jul 18 2015 a.bin\r\n", "a.bin"), 1048576u);
  EXPECT_THROW(FTP::FindSizeInListing("-rw-r--r-- 1 ftp ftp 1048576 Jul 18 10:15 a.bin\r\n", "a.bin"), std::exception);
  EXPECT_THROW(FTP::FindSizeInListing("x y\r\n", "a.bin"), std::runtime_error);
  EXPECT_EQ(FTP::FilterHelpReply("214-Commands\r\n ABOR REST RETR\r\n214 OK"), "214-Commands\r\n ABOR RETR\r\n214 OK\r\n");
  EXPECT_EQ(FTP::FilterHelpReply("214 One line"), "214 One line\r\n");
  EXPECT_THROW(FTP::FilterHelpReply(""), std::runtime_error);
  std::string a;
  std::uint32_t port = 0;
  FTP::ParseAddress("192,168,0,1,195,80", &a, &port);
  EXPECT_EQ(a, "192.168.0.1");
  EXPECT_EQ(port, 20675u);
  EXPECT_THROW(FTP::ParseAddress("1,2,3,4,5", &a, &port), std::runtime_error);
}

TEST_F(Parser, CommandsThatPassAndCommandsThatDoNot) {
  Make();
  struct Case {
    const char* line;
    bool forwarded;
    bool denied;
  } cases[] = {
      {"USER anonymous\r\n", true, false}, {"REST 0\r\n", true, false},  {"REST 100\r\n", false, true},
      {"rest 0\r\n", true, false},         {"EPSV\r\n", false, true},    {"EPRT |1|127.0.0.1|5000|\r\n", false, true},
      {"PORT 127,0,0,1,4,1\r\n", true, false},   // port 1025
      {"PORT 10,0,0,1,4,1\r\n", false, true},    // another host than the client
      {"PORT 127,0,0,1,0,21\r\n", false, true},  // a port below 1024
      {"LIST\r\n", true, false},
      // Read as servers read a command: blanks and tabs before the word, any case.
      {" REST 100\r\n", false, true},
      {"\tRest 5\r\n", false, true},
      {"REST\t100\r\n", false, true},
      {" \tepsv\r\n", false, true},
      {" EPRT |1|127.0.0.1|5000|\r\n", false, true},
      {" PORT 10,0,0,1,4,1\r\n", false, true},
      {"\tport\t127,0,0,1,0,21\r\n", false, true},
  };
  for (const Case& c : cases) {
    w_.toClient.clear();
    EXPECT_EQ(Client(c.line), c.forwarded) << c.line;
    EXPECT_EQ(w_.toClient == FTP::kAccessDenied, c.denied) << c.line;
  }
  EXPECT_EQ(w_.switches, (std::vector<std::string>{"active 127.0.0.1 260"}));
  EXPECT_THROW(Client("AB\r\n"), std::runtime_error);
  EXPECT_THROW(Client("PORT 127,0,0,1,4\r\n"), std::runtime_error);
  EXPECT_THROW(Client("PORT 127,0,0,1,4,1 x\r\n"), std::runtime_error);
  EXPECT_TRUE(Server("227 Entering Passive Mode (127,0,0,1,195,80)\r\n"));
  w_.toClient.clear();
  EXPECT_FALSE(Server("227 Entering Passive Mode (10,1,1,1,195,80)\r\n"));
  EXPECT_EQ(w_.toClient, FTP::kAccessDenied);
  EXPECT_EQ(w_.switches.back(), "passive 127.0.0.1 20675");
  EXPECT_TRUE(Client("HELP\r\n"));
  w_.toClient.clear();
  EXPECT_FALSE(Server("214-Commands\r\n ABOR REST RETR\r\n214 OK\r\n"));
  EXPECT_EQ(w_.toClient, "214-Commands\r\n ABOR RETR\r\n214 OK\r\n");
}

// A data connection to a port of this system's own services (the store's 2055 and 2056,
// the console's 2080, spamd's 783) would have the firewall carry a file's bytes there:
// such a PORT or EPRT gets 504 and reaches neither the server nor the firewall; so does a
// PORT whose address the firewall refuses (its rules' ports, the callback servers'), and
// a 227 reply naming one is refused to the client.
TEST_F(Parser, DataConnectionsToTheSystemsOwnPortsAreRefusedWith504) {
  Make();
  for (const char* line : {"PORT 127,0,0,1,8,8\r\n", "PORT 127,0,0,1,8,7\r\n", "port 127,0,0,1,8,32\r\n",
                           "PORT 127,0,0,1,3,15\r\n", " PORT 127,000,0,1,008,008\r\n",
                           "EPRT |1|127.0.0.1|2056|\r\n", "eprt |1|127.0.0.1|2055|\r\n",
                           "EPRT !2!::1!2080!\r\n", "EPRT |1|127.0.0.1| 783 |\r\n"}) {
    w_.toClient.clear();
    w_.toServer.clear();
    EXPECT_FALSE(Client(line)) << line;
    EXPECT_EQ(w_.toClient, FTP::kModeRefused) << line;
    EXPECT_EQ(w_.toServer, "") << line;
  }
  EXPECT_TRUE(w_.switches.empty());
  // Other ports: PORT passes, EPRT keeps its 550 (no data filter can be set up for it).
  EXPECT_TRUE(Client("PORT 127,0,0,1,8,9\r\n"));
  w_.toClient.clear();
  EXPECT_FALSE(Client("EPRT |1|127.0.0.1|2057|\r\n"));
  EXPECT_EQ(w_.toClient, FTP::kAccessDenied);
  // What the firewall refuses.
  w_.refuseData = true;
  w_.toClient.clear();
  EXPECT_FALSE(Client("PORT 127,0,0,1,4,1\r\n"));
  EXPECT_EQ(w_.toClient, FTP::kModeRefused);
  w_.toClient.clear();
  EXPECT_FALSE(Server("227 Entering Passive Mode (127,0,0,1,4,2)\r\n"));
  EXPECT_EQ(w_.toClient, FTP::kAccessDenied);
  EXPECT_EQ(w_.switches, (std::vector<std::string>{"active 127.0.0.1 2312"}));
}

// MODE Z (or any mode but the stream mode) would hand the scan compressed bytes: it is
// refused, and FEAT replies do not offer it.
TEST_F(Parser, OnlyTheStreamModeIsTakenAndFeatDoesNotOfferModeZ) {
  Make();
  struct Case {
    const char* line;
    bool forwarded;
  } cases[] = {{"MODE S\r\n", true}, {"mode s\r\n", true},  {"MODE Z\r\n", false}, {"mode z\r\n", false},
               {" MODE Z\r\n", false}, {"\tMODE\tZ\r\n", false}, {"MODE B\r\n", false}, {"MODE C\r\n", false}};
  for (const Case& c : cases) {
    w_.toClient.clear();
    EXPECT_EQ(Client(c.line), c.forwarded) << c.line;
    EXPECT_EQ(w_.toClient, c.forwarded ? "" : FTP::kModeRefused) << c.line;
  }
  struct Feat {
    std::string reply, toClient;
  } feats[] = {
      {"211-Features:\r\n EPRT\r\n MODE Z\r\n MDTM\r\n211 End\r\n", "211-Features:\r\n EPRT\r\n MDTM\r\n211 End\r\n"},
      {"211-Features:\r\n mode z\r\n MODE Z;LEVEL=9\r\n211 End\r\n", "211-Features:\r\n211 End\r\n"},
      {"211-Features:\r\n SIZE\r\n211 End\r\n", ""},  // unchanged: it passes as it came
  };
  for (const Feat& f : feats) {
    w_.toClient.clear();
    EXPECT_TRUE(Client(" feat\r\n"));
    EXPECT_EQ(Server(f.reply), f.toClient.empty()) << f.reply;
    EXPECT_EQ(w_.toClient, f.toClient) << f.reply;
  }
  // A 211 that answers no FEAT passes.
  EXPECT_TRUE(Server("211-Status\r\n MODE Z\r\n211 End\r\n"));
  EXPECT_EQ(FTP::FilterFeatReply("211-F\r\n MODE Z\r\n211 E\r\n"), "211-F\r\n211 E\r\n");
}

// A RETR after blanks is a RETR: its file is asked for its size and the download held.
TEST_F(Parser, ARetrAfterBlanksIsHeldLikeAnyOther) {
  for (const char* line : {" RETR dir/a.bin\r\n", "\tretr dir/a.bin\r\n", " \t Retr\tdir/a.bin\r\n"}) {
    SCOPED_TRACE(line);
    w_ = World();
    if (p_) p_->Release();
    Make();
    EXPECT_FALSE(Client(line));
    EXPECT_EQ(w_.toServer, "SIZE dir/a.bin\r\n");
    EXPECT_FALSE(Server("213 4\r\n"));
    EXPECT_EQ(w_.toServer, std::string("SIZE dir/a.bin\r\n") + line);  // the client's line as it came
    EXPECT_EQ(I().FileName(), "dir/a.bin");
    Preliminary("150 ok\r\n");
    EXPECT_FALSE(Data("abcd"));
    EXPECT_EQ(w_.scannedSizes, std::vector<std::uint64_t>{4});
  }
}

TEST_F(Parser, RetrWaitsForItsSizeAndWhatFollowsWaitsToo) {
  Make();
  EXPECT_FALSE(Client("RETR dir/a.bin\r\n"));
  EXPECT_EQ(w_.toServer, "SIZE dir/a.bin\r\n");
  EXPECT_FALSE(Client("NOOP\r\n"));  // held behind the RETR
  EXPECT_FALSE(Server("213 1000\r\n"));
  EXPECT_EQ(w_.toServer, "SIZE dir/a.bin\r\nRETR dir/a.bin\r\nNOOP\r\n");
  EXPECT_EQ(I().ExpectedSize(), 1000u);
  EXPECT_EQ(I().ForwardLimit(), 900u);
  EXPECT_EQ(I().State(), FTP::Transfer);
  // A RETR that fails is answered by the server, and the session is idle again.
  EXPECT_TRUE(Server("550 No such file\r\n"));
  EXPECT_EQ(I().State(), FTP::Idle);
}

TEST_F(Parser, EnforceModeSendsTheRetrAtOnce) {
  FTP::ParserSettings s;
  s.enforceModeOn = true;
  Make(s);
  EXPECT_FALSE(Client("RETR a.bin\r\n"));
  EXPECT_EQ(w_.toServer, "RETR a.bin\r\n");
  EXPECT_EQ(I().State(), FTP::Transfer);
}

// A refused SIZE: the filter's STAT lists the file on the control connection, so
// the data connection the client opened stays for its RETR.
TEST_F(Parser, ListingGivesTheSizeAndNeverReachesTheClient) {
  struct Case {
    const char* reply;
    std::uint64_t size;
  } cases[] = {
      {"213-Status follows:\r\n-rw-r--r-- 1 ftp ftp 1000 Jul 18 2015 a.bin\r\n213 End of status\r\n", 1000},
      {"213-Status follows:\r\n-rw-r--r-- 1 ftp ftp 1000 Jul 18 2015 dir/a.bin\r\n213 End of status\r\n", 1000},
      {"211-Status of \"/dir/a.bin\":\r\n -rw-r--r-- 1 ftp ftp 77 Jul 18 10:15 a.bin\r\n211 End\r\n", 0},
      {"213-Status follows:\r\n213 End of status\r\n", 0},
      {"500 Unknown command.\r\n", 0},
      {"550 Permission denied.\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    if (p_) p_->Release();
    w_ = World();
    Make();
    EXPECT_FALSE(Client("RETR dir/a.bin\r\n"));
    EXPECT_FALSE(Server("550 SIZE not allowed\r\n"));
    EXPECT_EQ(w_.toServer, "SIZE dir/a.bin\r\nSTAT dir/a.bin\r\n");
    EXPECT_EQ(I().State(), FTP::ListRequested);
    EXPECT_FALSE(Server(c.reply));
    EXPECT_EQ(w_.toServer, "SIZE dir/a.bin\r\nSTAT dir/a.bin\r\nRETR dir/a.bin\r\n");
    EXPECT_EQ(I().State(), FTP::Transfer);
    EXPECT_EQ(I().ExpectedSize(), c.size);
    EXPECT_EQ(w_.toClient, "");
  }
}

TEST_F(Parser, AListingThatIsNotAnsweredGoesOnAfterThirtyTicks) {
  Make();
  EXPECT_FALSE(Client("RETR a.bin\r\n"));
  EXPECT_FALSE(Server("500 unknown command\r\n"));
  timer_.Tick(29);
  EXPECT_EQ(I().State(), FTP::ListRequested);
  timer_.Tick(1);
  EXPECT_EQ(I().State(), FTP::Transfer);
  EXPECT_EQ(I().ExpectedSize(), 0u);
  EXPECT_EQ(I().ForwardLimit(), 0u);  // without a size nothing passes before the verdict
  EXPECT_EQ(w_.toServer, "SIZE a.bin\r\nSTAT a.bin\r\nRETR a.bin\r\n");
}

// Post-scanning, expected size 1000, 90 %, chunks of 400.
// Post-scanning: no byte reaches the client before a scan that covered it found it
// clean. What has arrived is scanned at the first prefix size and then at twice the
// bytes of the last scan, once KeepAliveTimeout seconds went by (here 10 s of the hand
// clock a read); a clean scan lets go of what it covered (up to MaxFwdDataPerc of the
// claimed size, less the keep-alive pieces kept back); the rest waits for the verdict on
// the whole. A claimed size only lowers what may pass; a quick download gets no prefix scan.
TEST_F(Parser, PostScanningReleasesOnlyWhatAScanFoundClean) {
  struct Case {
    const char* name;
    std::uint64_t size;  // claimed
    std::uint32_t perc;  // MaxFwdDataPerc
    bool slow;           // 10 s go by before each read
    int dirtyFrom;       // the scan (1-based) from which the data are found infected; 0: never
    bool silent;
    std::vector<std::uint64_t> scanned;
    std::vector<std::size_t> deliveredAtScans;  // what the client had when each scan ended
    std::size_t data;                            // bytes the client got in the end
    std::string reply;
  } cases[] = {
      {"clean: prefixes at 1000 and 2000 bytes, then the whole", 3000, 90, true, 0, false, {1000, 2000, 3000},
       {0, 1000 - 600, 2000 - 600}, 3000, FTP::kTransferComplete},
      {"infected from the start: the first scan blocks, nothing passes", 3000, 90, true, 1, false, {1000}, {0}, 0,
       FTP::kAccessDenied},
      {"infected in the second half: only the clean prefix passed", 3000, 90, true, 2, false, {1000, 2000}, {0, 400}, 400,
       FTP::kAccessDenied},
      {"infected, silent mode: the verdict on the whole, the rest as zero bytes", 3000, 90, true, 1, true, {1000, 3000},
       {0, 0}, 3000, FTP::kBlockedComplete},
      {"a size ten times too big: a scan of the whole at the end of the stream", 30000, 90, true, 3, false,
       {1000, 2000, 3000}, {0, 400, 1400}, 1400, FTP::kAccessDenied},
      {"the release stops at MaxFwdDataPerc of the claimed size", 3000, 50, true, 0, false, {1000, 2000, 3000},
       {0, 400, 1500 - 600}, 3000, FTP::kTransferComplete},
      {"a share of 0: nothing before the verdict on the whole", 3000, 0, true, 0, false, {3000}, {0}, 3000,
       FTP::kTransferComplete},
      {"a quick download: no prefix scan, the verdict on the whole", 3000, 90, false, 0, false, {3000}, {0}, 3000,
       FTP::kTransferComplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FTP::ParserSettings s;
    s.silentModeOn = c.silent;
    s.maxFwdDataPerc = c.perc;
    s.keepAliveDataChunk = 50;  // 12 pieces kept back: 600 bytes
    s.dataChunkSize = 100;
    w_ = World();
    if (p_) p_->Release();
    FTP::ParserEnvironment env;
    env.timer = &timer_;
    env.inlineKeepAlive = true;
    env.nowMicros = [this] { return now_; };
    env.firstPrefixScan = 1000;
    p_ = new FTP::FTPParser(&w_, &w_, s, {"127.0.0.1", "127.0.0.1"}, env);
    I().Attach(&w_, &w_, nullptr);
    w_.dirtyFrom = c.dirtyFrom;
    Retr("a.bin", c.size);
    const std::string file = std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c');
    for (std::size_t at = 0; at < file.size() && !I().IsBlocked(); at += 250) {
      if (c.slow) now_ += 10000000;
      EXPECT_FALSE(Data(file.substr(at, 250))) << at;  // never forwarded by the data filter itself
    }
    if (c.size != file.size() && !I().IsBlocked()) I().OnDataStreamEnd();
    EXPECT_EQ(w_.scannedSizes, c.scanned);
    EXPECT_EQ(w_.dataAtScans, c.deliveredAtScans);
    ASSERT_EQ(w_.data.size(), c.data);
    EXPECT_EQ(w_.data, c.silent ? std::string(c.data, '\0') : file.substr(0, c.data));
    EXPECT_EQ(w_.toClient, c.reply);
  }
}

TEST_F(Parser, NothingForwardedWithAZeroShareAndTheFileIsWhole) {
  FTP::ParserSettings s;
  s.maxFwdDataPerc = 0;
  Make(s);
  Retr("a.bin", 800);
  EXPECT_FALSE(Data(std::string(400, 'a')));
  EXPECT_FALSE(Data(std::string(400, 'b')));
  EXPECT_EQ(w_.data, std::string(400, 'a') + std::string(400, 'b'));
  EXPECT_EQ(w_.toClient, FTP::kTransferComplete);
}

TEST_F(Parser, PreScanningScansEveryWindowAndRepliesAtTheEnd) {
  FTP::ParserSettings s;
  s.scanningType = 0;
  s.dataAccumulationTime = 0;
  Make(s);
  Retr("a.bin", 900);
  for (char c : std::string("xyz")) {
    EXPECT_FALSE(Data(std::string(300, c)));
    EXPECT_EQ(w_.toClient, c == 'z' ? FTP::kTransferComplete : "");
  }
  EXPECT_EQ(w_.data, std::string(300, 'x') + std::string(300, 'y') + std::string(300, 'z'));
  EXPECT_EQ(w_.scannedSizes, (std::vector<std::uint64_t>{300, 600, 900}));
}

TEST_F(Parser, PreScanningWaitsForTheAccumulationTime) {
  FTP::ParserSettings s;
  s.scanningType = 0;
  s.dataAccumulationTime = 5;
  Make(s);
  Retr("a.bin", 900);
  now_ += 1000000;
  EXPECT_FALSE(Data(std::string(300, 'x')));
  EXPECT_EQ(w_.scans, 0);
  now_ += 5000000;
  EXPECT_FALSE(Data(std::string(300, 'y')));
  EXPECT_EQ(w_.data.size(), 600u);
  EXPECT_FALSE(Data(std::string(300, 'z')));  // complete: scanned at once
  EXPECT_EQ(w_.data.size(), 900u);
  EXPECT_EQ(w_.toClient, FTP::kTransferComplete);
}

// A scan longer than the accumulation time: the next window counts from its end, so
// the read right after it is not scanned again at once (in memory and in the file).
TEST_F(Parser, PreScanningCountsTheWindowFromTheEndOfTheLastScan) {
  for (std::uint32_t memory : {1000000u, 100u}) {
    SCOPED_TRACE(memory);
    FTP::ParserSettings s;
    s.scanningType = 0;
    s.dataAccumulationTime = 5;
    s.maxMemBuffer = memory;
    w_ = World();
    if (p_) p_->Release();
    Make(s);
    w_.clock = &now_;
    w_.scanTakes = 8000000;
    Retr("a.bin", 1500);
    now_ += 5000000;
    EXPECT_FALSE(Data(std::string(300, 'a')));
    EXPECT_EQ(w_.scans, 1);
    now_ += 1000000;
    EXPECT_FALSE(Data(std::string(300, 'b')));
    EXPECT_EQ(w_.scans, 1);
    EXPECT_EQ(w_.data.size(), 300u);
    now_ += 4000000;
    EXPECT_FALSE(Data(std::string(300, 'c')));
    EXPECT_EQ(w_.scans, 2);
    EXPECT_EQ(w_.data.size(), 900u);
    EXPECT_FALSE(Data(std::string(600, 'd')));  // complete: scanned at once
    EXPECT_EQ(w_.scans, 3);
    EXPECT_EQ(w_.data, std::string(300, 'a') + std::string(300, 'b') + std::string(300, 'c') + std::string(600, 'd'));
    EXPECT_EQ(w_.toClient, FTP::kTransferComplete);
  }
}

TEST_F(Parser, ADownloadBeyondMemoryMovesToTheFileWithoutLossOrRepeat) {
  for (std::uint32_t type : {0u, 1u}) {
    FTP::ParserSettings s;
    s.scanningType = type;
    s.maxMemBuffer = 500;
    s.dataAccumulationTime = 0;
    s.dataChunkSize = 7;
    w_ = World();
    if (p_) p_->Release();
    Make(s);
    Retr("a.bin", 1200);
    std::string sent, got;
    for (char c : std::string("abc")) {
      const std::string chunk(400, c);
      sent += chunk;
      if (Data(chunk)) got += chunk;  // forwarded by the data filter itself
      got += w_.data;
      w_.data.clear();
    }
    EXPECT_EQ(got, sent) << type;
    EXPECT_EQ(w_.toClient, FTP::kTransferComplete) << type;
    EXPECT_FALSE(I().FileMode());
  }
}

TEST_F(Parser, TheEndOfTheStreamCompletesASizeUnlikeTheData) {
  struct Case {
    std::uint64_t size;
    bool enforce;
  } cases[] = {{2000, false}, {10, false}, {0, true}};
  for (const Case& c : cases) {
    FTP::ParserSettings s;
    s.enforceModeOn = c.enforce;
    w_ = World();
    if (p_) p_->Release();
    Make(s);
    if (c.enforce) {
      EXPECT_FALSE(Client("RETR a.bin\r\n"));
      Preliminary("150 ok\r\n");
    } else {
      Retr("a.bin", c.size);
    }
    std::string got;
    if (Data(std::string(1000, 'd'))) got += std::string(1000, 'd');
    EXPECT_EQ(w_.toClient, "") << c.size;
    I().OnDataStreamEnd();
    got += w_.data;
    EXPECT_EQ(got, std::string(1000, 'd')) << c.size;
    EXPECT_EQ(w_.toClient, FTP::kTransferComplete) << c.size;
    EXPECT_FALSE(Server("226 Transfer complete.\r\n"));
    EXPECT_EQ(I().State(), FTP::Idle);
  }
}

TEST_F(Parser, OutsideSizesNeverHang) {
  Make();
  // "-1" is 2^64 - 1: the end of the stream completes it, and the scan of the whole lets it go.
  EXPECT_FALSE(Client("RETR a.bin\r\n"));
  EXPECT_FALSE(Server("213 -1\r\n"));
  EXPECT_EQ(I().ExpectedSize(), 0xFFFFFFFFFFFFFFFFull);
  Preliminary("150 ok\r\n");
  EXPECT_FALSE(Data(std::string(100, 'x')));
  EXPECT_EQ(w_.data, "");
  I().OnDataStreamEnd();
  EXPECT_EQ(w_.data, std::string(100, 'x'));
  EXPECT_EQ(w_.toClient, FTP::kTransferComplete);
  EXPECT_FALSE(Server("226 done\r\n"));
  // Not a number, or beyond 64 bits: the reply fails (the control filter closes the session).
  for (const char* reply : {"213 abc\r\n", "213 99999999999999999999999\r\n", "213\r\n"}) {
    EXPECT_FALSE(Client("RETR b.bin\r\n"));
    EXPECT_THROW(Server(reply), std::exception) << reply;
    EXPECT_EQ(I().State(), FTP::SizeRequested);
    // (Here the table goes on; the control filter would have closed the session.)
    EXPECT_FALSE(Server("213 1\r\n"));
    EXPECT_TRUE(Server("550 no\r\n"));
    EXPECT_EQ(I().State(), FTP::Idle);
  }
}

TEST_F(Parser, OneFinalReplyPerTransferInEveryOrder) {
  Make();
  // The server's 226 before the data are done: kept back, ours goes instead.
  Retr("a.bin", 10);
  EXPECT_FALSE(Server("226 Transfer complete.\r\n"));
  EXPECT_FALSE(Data("0123456789"));
  EXPECT_EQ(w_.toClient, FTP::kTransferComplete);
  EXPECT_EQ(I().State(), FTP::Idle);
  // The download cut off: the server's own reply, kept until then.
  w_.toClient.clear();
  Retr("b.bin", 1000);
  EXPECT_FALSE(Data(std::string(10, 'x')));
  EXPECT_FALSE(Server("426 Failure writing network stream.\r\n"));
  I().OnDataConnectionClosed(&w_, &w_);
  EXPECT_EQ(w_.toClient, "426 Failure writing network stream.\r\n");
  EXPECT_EQ(I().State(), FTP::Idle);
  // The data done before the server's 150 reached the client: 150 first.
  w_.toClient.clear();
  I().Attach(&w_, &w_, nullptr);
  EXPECT_FALSE(Client("RETR c.bin\r\n"));
  EXPECT_FALSE(Server("213 4\r\n"));
  EXPECT_FALSE(Data("abcd"));
  EXPECT_EQ(w_.toClient, "");
  EXPECT_FALSE(Server("150 Opening\r\n"));
  EXPECT_EQ(w_.toClient, std::string("150 Opening\r\n") + FTP::kTransferComplete);
  EXPECT_FALSE(Server("226 Transfer complete.\r\n"));
  // ls after get.
  EXPECT_TRUE(Client("LIST\r\n"));
  EXPECT_TRUE(Server("150 Here comes the listing\r\n"));
  EXPECT_TRUE(Data("listing"));
  EXPECT_TRUE(Server("226 Directory send OK.\r\n"));
}

// Replies reach the client in the order the server sent them, whatever the data side
// does meanwhile: a reply after the transfer's final one (a pipelined QUIT's, a PASV's)
// waits behind it until the filter's own final reply went, and is then handled as
// usual; the 1xx goes out before the data side may send the final reply.
TEST_F(Parser, RepliesAfterTheTransfersFinalOneWaitBehindIt) {
  Make();
  Retr("a.bin", 10);
  EXPECT_FALSE(Data("01234"));
  EXPECT_FALSE(Server("226 Transfer complete.\r\n"));
  EXPECT_FALSE(Server("200 NOOP ok.\r\n"));
  EXPECT_FALSE(Server("227 Entering passive mode (127,0,0,1,195,80).\r\n"));
  EXPECT_FALSE(Server("221 Goodbye.\r\n"));
  EXPECT_EQ(w_.toClient, "");
  EXPECT_FALSE(Data("56789"));
  EXPECT_EQ(w_.toClient, std::string(FTP::kTransferComplete) + "200 NOOP ok.\r\n" +
                             "227 Entering passive mode (127,0,0,1,195,80).\r\n221 Goodbye.\r\n");
  EXPECT_EQ(w_.switches, std::vector<std::string>{"passive 127.0.0.1 20675"});
  EXPECT_EQ(I().State(), FTP::Idle);
  EXPECT_EQ(w_.data, "0123456789");
  // The download done before the 1xx: the 1xx, then the final reply, then what waited.
  w_.toClient.clear();
  EXPECT_FALSE(Client("RETR b.bin\r\n"));
  EXPECT_FALSE(Server("213 2\r\n"));
  EXPECT_FALSE(Data("ab"));
  EXPECT_EQ(w_.toClient, "");
  EXPECT_FALSE(Server("125 Data connection already open. Transfer starting.\r\n"));
  EXPECT_FALSE(Server("226 Transfer complete.\r\n"));
  EXPECT_TRUE(Server("221 Goodbye.\r\n"));
  EXPECT_EQ(w_.toClient, std::string("125 Data connection already open. Transfer starting.\r\n") +
                             FTP::kTransferComplete);
  // Blocked with replies waiting: the session ends, nothing of them passes.
  w_.toClient.clear();
  Retr("c.bin", 4);
  EXPECT_FALSE(Server("226 Transfer complete.\r\n"));
  EXPECT_FALSE(Server("221 Goodbye.\r\n"));
  w_.clean = false;
  EXPECT_FALSE(Data("abcd"));
  EXPECT_EQ(w_.toClient, FTP::kAccessDenied);
}

TEST_F(Parser, DataThatAnswerNoDownloadOrListingAreDropped) {
  Make();
  // Right after PASV, before any command that moves data.
  EXPECT_TRUE(Client("PASV\r\n"));
  EXPECT_TRUE(Server("227 Entering Passive Mode (127,0,0,1,195,80)\r\n"));
  EXPECT_FALSE(Data("early bytes"));
  // While the filter's own SIZE is pending the download has not begun.
  EXPECT_FALSE(Client("RETR a.bin\r\n"));
  EXPECT_EQ(I().State(), FTP::SizeRequested);
  EXPECT_FALSE(Data("smuggled bytes"));
  EXPECT_FALSE(Server("213 4\r\n"));
  Preliminary("150 Opening\r\n");
  EXPECT_FALSE(Data("abcd"));  // the download itself: held and scanned
  EXPECT_EQ(w_.scannedSizes, std::vector<std::uint64_t>{4});
  EXPECT_FALSE(Server("226 Transfer complete.\r\n"));
  EXPECT_EQ(I().State(), FTP::Idle);
  EXPECT_FALSE(Data("after the download"));
  // A listing command's data pass, until the next data connection or transfer.
  for (const char* listing : {"LIST\r\n", "NLST\r\n", "MLSD\r\n"}) {
    EXPECT_TRUE(Client("PASV\r\n"));
    EXPECT_FALSE(Data("x")) << listing;
    EXPECT_TRUE(Client(listing));
    EXPECT_TRUE(Data("listing")) << listing;
  }
  EXPECT_TRUE(Client("STOR up.bin\r\n"));
  EXPECT_FALSE(Data("from the server during an upload"));
  EXPECT_EQ(w_.data, "abcd");
}

TEST_F(Parser, AClientAbortGetsTheServersReplies) {
  Make();
  Retr("a.bin", 1000);
  EXPECT_FALSE(Data(std::string(400, 'a')));
  EXPECT_TRUE(Client("ABOR\r\n"));
  EXPECT_FALSE(Data(std::string(600, 'b')));  // held data go nowhere
  I().OnDataStreamEnd();
  EXPECT_EQ(w_.toClient, "");
  EXPECT_TRUE(Server("426 Failure writing network stream.\r\n"));
  EXPECT_EQ(I().State(), FTP::Idle);
  EXPECT_TRUE(Server("226 ABOR successful.\r\n"));
  EXPECT_EQ(w_.data, "");
}

// While a scan runs the keep-alive sends held pieces, but only of a prefix a scan found
// clean: with nothing scanned clean yet (a share of 0, a small file, the scanning service
// slow) the client gets no byte before the verdict.
TEST_F(Parser, KeepAliveSendsOnlyPiecesOfACleanPrefixWhileAScanRuns) {
  struct Case {
    const char* name;
    std::uint32_t type, perc;
    bool clean;
    std::vector<std::size_t> dataAtScans;
    std::size_t data;
  } cases[] = {
      // Post-scanning: none during the first scan; the scan at 4096 bytes lets 4096 - 12 * 100
      // go; three pieces of 100 during the scan of the whole, from the 1,200 bytes kept back.
      {"post-scanning, a clean prefix", 1, 90, true, {0, 2896 + 300}, 8192},
      {"post-scanning, a share of 0", 1, 0, true, {0}, 8192},
      {"post-scanning, infected", 1, 0, false, {0}, 0},
      {"pre-scanning", 0, 90, true, {0}, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FTP::ParserSettings s;
    s.scanningType = c.type;
    s.maxFwdDataPerc = c.perc;
    s.keepAliveTimeout = 10;
    s.keepAliveDataChunk = 100;
    s.dataAccumulationTime = 100;
    w_ = World();
    if (p_) p_->Release();
    FTP::ParserEnvironment env;
    env.timer = &timer_;
    env.inlineKeepAlive = true;
    env.nowMicros = [this] { return now_; };
    env.firstPrefixScan = 4096;
    p_ = new FTP::FTPParser(&w_, &w_, s, {"127.0.0.1", "127.0.0.1"}, env);
    I().Attach(&w_, &w_, nullptr);
    w_.timer = &timer_;
    w_.clean = c.clean;
    w_.ticksDuringScan = 35;
    Retr("a.bin", 8192);
    std::string file;
    for (int i = 0; i < 8192; ++i) file += static_cast<char>('a' + i % 26);
    now_ += 10000000;
    EXPECT_FALSE(Data(file.substr(0, 4096)));
    now_ += 10000000;
    EXPECT_FALSE(Data(file.substr(4096)));
    EXPECT_EQ(w_.dataAtScans, c.dataAtScans);
    EXPECT_EQ(w_.data, file.substr(0, c.data));
    EXPECT_FALSE(I().KeepAliveRegistered());
    EXPECT_EQ(timer_.Count(), 0u);
  }
}

TEST_F(Parser, AClosedDataConnectionResetsTheDownloadAndItsTimer) {
  FTP::ParserSettings s;
  s.scanningType = 0;
  s.dataAccumulationTime = 100;
  Make(s);
  Retr("a.bin", 1000);
  EXPECT_FALSE(Data(std::string(100, 'a')));
  EXPECT_TRUE(I().KeepAliveRegistered());
  I().OnDataConnectionClosed(&w_, &w_);
  EXPECT_FALSE(I().KeepAliveRegistered());
  EXPECT_EQ(I().ExpectedSize(), 1000u);
  timer_.Tick(100);
  EXPECT_EQ(w_.data, "");
}

// A store of held downloads that takes nothing: no room, or not there.
struct FullStore : FTP::FTPFileHandler {
  bool unavailable = false;
  void Create() override {}
  void Remove() override {}
  void GetFilePath(std::string& path) override { path = "/nowhere"; }
  void Append(const char*, std::uint32_t) override { throw FTP::HoldFailure("no room", unavailable); }
  void ReadFromPos(std::uint64_t, std::uint64_t, std::vector<char>&) override {}
};

// A download that cannot be held: what the store throws reaches the data side (which blocks
// the download with the reason, as the data filter does), nothing of it reached the client,
// and the block's reply is the try-again one that names why.
TEST_F(Parser, ADownloadThatCannotBeHeldGetsTheTryAgainReply) {
  const struct {
    bool unavailable;
    const char* reply;
  } cases[] = {
      {false, "451 The file could not be checked now: there is no room to hold it for its check. Try again later.\r\n"},
      {true, "451 The file could not be checked now: Vexlor's file storage is not available. Try again later.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unavailable);
    FTP::ParserSettings s;
    s.maxMemBuffer = 100;
    w_ = World();
    if (p_) p_->Release();
    Make(s);
    FullStore store;
    store.unavailable = c.unavailable;
    I().Attach(&w_, &w_, &store);
    Retr("a.bin", 5000);
    EXPECT_FALSE(Data(std::string(50, 'a')));  // held in memory
    try {
      Data(std::string(200, 'b'));  // beyond it: what memory held goes to the store
      ADD_FAILURE() << "the store's failure is the data side's";
    } catch (const FTP::HoldFailure& e) {
      EXPECT_EQ(e.unavailable(), c.unavailable);
      I().SetHoldFailure(e.unavailable());
      I().Block();
    }
    EXPECT_EQ(w_.data, "");
    EXPECT_EQ(w_.toClient, c.reply);
    EXPECT_EQ(w_.toServer, "ABOR\r\n");
  }
}

// A download its check left unchecked gets the try-again reply of the cause, a failed
// check included; only one found to carry a threat gets the access-denied one.
TEST_F(Parser, AnUncheckedDownloadGetsTheReplyOfItsCause) {
  using Unchecked = FTP::FTPDataEvents::Unchecked;
  const struct {
    Unchecked why;
    const char* reply;
  } cases[] = {
      {Unchecked::kNo, FTP::kAccessDenied},
      {Unchecked::kBusy, "450 The file could not be checked now: Vexlor is busy. Try again later.\r\n"},
      {Unchecked::kNoRoom,
       "451 The file could not be checked now: there is no room to hold it for its check. Try again later.\r\n"},
      {Unchecked::kEngineDown,
       "451 The file could not be checked now: Vexlor's scanning engine is not available. Try again later.\r\n"},
      {Unchecked::kServiceDown,
       "451 The file could not be checked now: Vexlor's scanning service is not available. Try again later.\r\n"},
      {Unchecked::kFailed, "451 The file could not be checked now. Try again later.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    w_ = World();
    if (p_) p_->Release();
    Make();
    w_.clean = false;
    w_.unchecked = c.why;
    Retr("a.bin", 300);
    Data(std::string(300, 'a'));
    EXPECT_TRUE(I().IsBlocked());
    EXPECT_EQ(w_.data, "");
    EXPECT_EQ(w_.toClient, c.reply);
    EXPECT_EQ(w_.toServer, "ABOR\r\n");
  }
}

TEST_F(Parser, BlockedSessionsRefuseEverything) {
  Make();
  I().Block();
  EXPECT_EQ(w_.toClient, FTP::kAccessDenied);
  EXPECT_EQ(w_.toServer, "ABOR\r\n");
  EXPECT_THROW(Client("NOOP\r\n"), std::runtime_error);
  EXPECT_THROW(Server("226 Abort successful\r\n"), std::runtime_error);
}

TEST(ParserHandle, UnknownScanningTypeHasNoImplementation) {
  World w;
  FTP::ParserSettings s;
  s.scanningType = 2;
  auto* p = new FTP::FTPParser(&w, &w, s);
  EXPECT_EQ(p->impl(), nullptr);
  try {
    p->Impl();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "FTPParserImpl* is NULL!");
  }
  p->AddRef();
  EXPECT_EQ(p->Release(), 1);
  EXPECT_EQ(p->Release(), 0);
}

TEST(ParserHandle, MaxMemBufferIsClampedWithATraceLine) {
  World w;
  FTP::ParserSettings s;
  s.maxMemBuffer = 0xFFFFFFFFu;
  std::string traced;
  FTP::ParserEnvironment env;
  env.inlineKeepAlive = true;
  env.trace = [&](const std::string& line) { traced += line; };
  auto* p = new FTP::FTPParser(&w, &w, s, {}, env);
  EXPECT_NE(traced.find("67108864 is used"), std::string::npos) << traced;
  p->Release();
}

TEST(DefaultFileHandler, AppendReadAppend) {
  FTP::FTPDefaultFileHandlerImpl h;
  std::string path;
  h.GetFilePath(path);
  EXPECT_EQ(path, "");
  h.Create();
  h.GetFilePath(path);
  EXPECT_NE(path.find("ToScan"), std::string::npos);
  h.Append("0123456789", 10);
  std::vector<char> out;
  h.ReadFromPos(3, 4, out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "3456");
  h.Append("abcde", 5);
  out.clear();
  h.ReadFromPos(0, 15, out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "0123456789abcde");
  h.Remove();
  h.Remove();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
