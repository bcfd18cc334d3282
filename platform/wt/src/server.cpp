#include <Wt/WResource.h>
#include <Wt/WServer.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "detector.h"
#include "server_core.h"
#include "server_log.h"

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace Wt {

struct WServer::Impl {
  // The event pool outlives the io context: sessions that handlers still hold keep
  // strands on it.
  std::unique_ptr<asio::thread_pool> events;
  detail::ServerCore core;
  std::string configFile;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> reaper;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  bool running = false;
  int boundPort = 0;

  void accept() {
    acceptor->async_accept(asio::make_strand(core.io), [this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      } else {
        detail::startConnection(std::move(s), &core);
      }
      accept();
    });
  }

  void scheduleReap() {
    reaper->expires_after(std::chrono::milliseconds(
        std::max(100, std::min({core.config.disconnectTimeoutS, core.config.idleTimeoutS,
                                core.config.preloginTimeoutS}) * 250)));
    reaper->async_wait([this](beast::error_code ec) {
      if (ec) return;
      core.reap();
      scheduleReap();
    });
  }
};

namespace {
WServer* g_instance = nullptr;
}

WServer::WServer(const std::string& applicationPath, const std::string& wtConfigurationFile)
    : impl_(new Impl) {
  impl_->configFile = wtConfigurationFile;
  if (!applicationPath.empty()) impl_->core.appRoot = applicationPath;
  g_instance = this;
}

WServer::~WServer() {
  stop();
  if (g_instance == this) g_instance = nullptr;
}

WServer* WServer::instance() { return g_instance; }
const std::string& WServer::appRoot() const { return impl_->core.appRoot; }
const std::string& WServer::docRoot() const { return impl_->core.docRoot; }
::int64_t WServer::maximumRequestSize() const { return static_cast< ::int64_t>(impl_->core.config.maxUploadSize); }

void WServer::setServerConfiguration(int argc, char* argv[], const std::string&) {
  auto& c = impl_->core;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    std::string v;
    size_t eq = a.find('=');
    bool inlineValue = a.compare(0, 2, "--") == 0 && eq != std::string::npos;
    if (inlineValue) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else {
      if (i + 1 >= argc) throw Exception("option " + a + " needs a value");
      v = argv[++i] ? argv[i] : "";
    }
    if (a == "--config" || a == "-c") impl_->configFile = v;
    else if (a == "--docroot") c.docRoot = v;
    else if (a == "--approot") c.appRoot = v;
    else if (a == "--https-address") c.address = v;
    else if (a == "--https-port") c.port = v;
    else if (a == "--ssl-certificate") c.certificate = v;
    else if (a == "--ssl-private-key") c.privateKey = v;
    else if (a == "--ssl-tmp-dh") c.dhFile = v;
    else throw Exception("unknown option " + a);
  }
  size_t semi = c.docRoot.find(';');
  if (semi != std::string::npos) c.docRoot = c.docRoot.substr(0, semi);
  if (!c.appRoot.empty() && c.appRoot.back() != '/') c.appRoot += '/';
}

void WServer::addEntryPoint(EntryPointType, ApplicationCreator creator, const std::string& path,
                            const std::string& favicon) {
  std::string p = path.empty() ? "/" : path;
  if (p[0] != '/') p = "/" + p;
  impl_->core.entries.push_back({p, favicon, std::move(creator)});
  // Longer paths first, so that "/admin" is not taken by "/".
  std::stable_sort(impl_->core.entries.begin(), impl_->core.entries.end(),
                   [](const detail::EntryPoint& a, const detail::EntryPoint& b) {
                     return a.path.size() > b.path.size();
                   });
}

void WServer::addResource(WResource* resource, const std::string& path) {
  std::string p = path.empty() || path[0] != '/' ? "/" + path : path;
  detail::addStaticResource(resource, p);
}

namespace {
void setupTls(detail::ServerCore& c) {
  auto& ctx = c.tls;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.2: forward secrecy and authenticated encryption only.
  SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL");
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (c.certificate.empty()) throw WServer::Exception("no certificate (--ssl-certificate)");
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(c.certificate, ec);
  if (ec) throw WServer::Exception("cannot load certificate " + c.certificate + ": " + ec.message());
  ctx.use_private_key_file(c.privateKey.empty() ? c.certificate : c.privateKey, ssl::context::pem, ec);
  if (ec) throw WServer::Exception("cannot load private key: " + ec.message());
  if (!c.dhFile.empty()) {
    BIO* bio = BIO_new_file(c.dhFile.c_str(), "r");
    EVP_PKEY* params = bio ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!params) {
      detail::log("DH parameters " + c.dhFile + " not loaded: unreadable (ECDHE is used)");
    } else {
      int bits = EVP_PKEY_get_bits(params);
      if (bits < 2048) {
        detail::log("DH parameters " + c.dhFile + " ignored: " + std::to_string(bits) +
                    " bits is weak (at least 2048 needed; ECDHE is used)");
        EVP_PKEY_free(params);
      } else if (SSL_CTX_set0_tmp_dh_pkey(native, params) != 1) {
        EVP_PKEY_free(params);
        detail::log("DH parameters " + c.dhFile + " not loaded");
      }
    }
  }
}
}  // namespace

namespace {
// Uploads go to a private folder: the configured one, or a new one under TMPDIR that
// stop() removes.
void setupSpool(detail::ServerCore& c) {
  if (!c.spoolDir.empty()) return;
  if (!c.config.spoolFolder.empty()) {
    ::mkdir(c.config.spoolFolder.c_str(), 0700);
    struct stat st;
    if (::stat(c.config.spoolFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw WServer::Exception("spool folder " + c.config.spoolFolder + " is not a folder");
    c.spoolDir = c.config.spoolFolder;
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxlwt-spool-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) throw WServer::Exception("cannot make a spool folder in " + tmpl);
  c.spoolDir = name.data();
  c.ownSpoolDir = true;
}

void removeSpool(detail::ServerCore& c) {
  if (!c.ownSpoolDir) return;
  if (DIR* d = ::opendir(c.spoolDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") ::unlink((c.spoolDir + "/" + n).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(c.spoolDir.c_str());
  c.spoolDir.clear();
  c.ownSpoolDir = false;
}
}  // namespace

bool WServer::start() {
  if (impl_->running) return true;
  auto& c = impl_->core;
  c.config = detail::loadConfig(impl_->configFile);
  if (c.loopbackHandler) c.address = "127.0.0.1";
  else setupTls(c);
  setupSpool(c);
  impl_->events.reset(new asio::thread_pool(c.config.threads));
  c.events = impl_->events.get();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(c.address, ec);
  if (ec) throw Exception("bad listen address " + c.address);
  char* end = nullptr;
  long port = std::strtol(c.port.c_str(), &end, 10);
  if (c.port.empty() || *end || port < 0 || port > 65535) throw Exception("bad listen port " + c.port);
  // The listener and the reaper share one strand: their handlers rearm them on whichever
  // I/O thread runs, and the stop closes them from another.
  auto listening = asio::make_strand(c.io);
  impl_->acceptor.reset(new tcp::acceptor(listening));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  impl_->acceptor->open(ep.protocol(), ec);
  if (!ec) impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(ep, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Exception("cannot listen on " + c.address + ":" + c.port + ": " + ec.message());
  impl_->boundPort = impl_->acceptor->local_endpoint().port();
  impl_->reaper.reset(new asio::steady_timer(listening));
  impl_->work.emplace(c.io.get_executor());
  c.io.restart();
  impl_->accept();
  impl_->scheduleReap();
  for (int i = 0; i < c.config.threads; ++i) impl_->threads.emplace_back([this]() { impl_->core.io.run(); });
  impl_->running = true;
  detail::log(std::string("listening on ") + (c.loopbackHandler ? "http://" : "https://") + c.address + ":" + std::to_string(impl_->boundPort));
  return true;
}

void WServer::stop() {
  if (!impl_->running) return;
  auto& c = impl_->core;
  asio::post(impl_->acceptor->get_executor(), [this]() {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
    impl_->reaper->cancel();
  });
  std::vector<std::shared_ptr<detail::Session>> all;
  {
    std::lock_guard<std::mutex> g(c.mutex);
    for (auto& p : c.byToken) all.push_back(p.second);
  }
  for (auto& s : all) c.drop(s);
  impl_->events->join();  // every application deleted
  impl_->work.reset();
  // Give the sockets a moment to send the goodbyes, then stop.
  asio::steady_timer t(c.io, std::chrono::milliseconds(200));
  t.wait();
  c.io.stop();
  for (auto& t2 : impl_->threads) t2.join();
  impl_->threads.clear();
  impl_->acceptor.reset();
  impl_->reaper.reset();
  removeSpool(c);
  impl_->running = false;
}

void WServer::setLoopbackHandler(LoopbackHandler handler) { impl_->core.loopbackHandler = std::move(handler); }
void WServer::setLoopbackSocketHandler(LoopbackSocketHandler handler) {
  impl_->core.loopbackSocketHandler = std::move(handler);
}

bool WServer::isRunning() const { return impl_->running; }
int WServer::httpPort() const { return impl_->boundPort; }

void WServer::post(const std::string& sessionId, const std::function<void()>& f,
                   const std::function<void()>& fallback) {
  auto s = impl_->core.findById(sessionId);
  if (!s || s->ending()) {
    if (fallback) fallback();
    return;
  }
  s->post(f);
}

}  // namespace Wt
