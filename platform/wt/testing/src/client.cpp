/*
 * Plays the browser's side of the protocol. open() fetches the page, takes the token and session
 * cookie from it, connects the WebSocket and starts one thread that runs the io_context. On that
 * thread read() passes each JSON object received to apply(), which updates the mirror under the
 * mutex and wakes waitFor(); the query methods copy from the mirror under the same mutex. Outgoing
 * messages are posted to that thread, which alone touches the send queue. Field values wait in
 * pending until event() sends them along.
 */
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "wttest/client.h"

#include <algorithm>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace wttest {

// Blocks until the response is read. Exceptions do not leave it: they end up in error, and status
// stays 0 when no response came.
HttpResult httpsGet(int port, const std::string& target, const std::string& cookie,
                    const std::string& method, const std::string& body,
                    const std::map<std::string, std::string>& headers) {
  HttpResult out;
  try {
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> s(io, ctx);
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(s).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s.handshake(ssl::stream_base::client);
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    for (auto& h : headers) req.set(h.first, h.second);
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    // Beast limits a response body to 8 MB unless told otherwise.
    p.body_limit(256 * 1024 * 1024);
    http::read(s, buf, p);
    auto& res = p.get();
    out.status = res.result_int();
    for (auto& f : res) {
      std::string n(f.name_string());
      for (char& c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      // A repeated header overwrites the earlier one, which is why Set-Cookie values are also
      // collected in a list.
      out.headers[n] = std::string(f.value());
      if (n == "set-cookie") out.setCookies.push_back(std::string(f.value()));
    }
    out.body = res.body();
    beast::error_code ec;
    // The error is ignored: the response is complete by now, and a peer that ends TLS abruptly
    // should not turn it into a failure.
    s.shutdown(ec);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// The mutex m guards the mirror, pending and the counters. The queue out and the flag writing need
// no lock, as only handlers on the io thread use them.
struct Client::Impl {
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_client};
  // Declared after io and ctx, so it is destroyed before the two it depends on.
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
  beast::flat_buffer buf;
  std::thread thread;
  mutable std::mutex m;
  std::condition_variable cv;
  std::map<std::string, Node> nodes;
  std::string rootId, title, path;
  std::map<std::string, Json> pending;  // fields changed since the last event
  // The front entry stays in place while it is being written. A deque keeps references to its
  // elements valid when more are pushed at the back.
  std::deque<std::string> out;
  bool writing = false;
  int messages = 0, refused = 0;
  std::uint64_t bytes = 0;  // of the messages received
  bool gone = false, closed = false, snap = false;
  std::string token;
  std::vector<std::string> scripts;  // what the server ran in the page, in order

  // Stores a whole subtree as flat entries: each child gets its own entry, and the parent keeps
  // only the child's id in kids. An entry with the same id is replaced.
  void addNode(const Json& n, const std::string& parent) {
    Node x;
    x.id = n.value("id", "");
    x.kind = n.value("k", "");
    x.parent = parent;
    x.props = n;
    x.props.erase("ch");
    for (auto& c : n.value("ch", Json::array())) {
      addNode(c, x.id);
      x.kids.push_back(c.value("id", ""));
    }
    nodes[x.id] = std::move(x);
  }

  void collect() {
    // Drop nodes no longer reachable from the page, as the renderer does.
    std::map<std::string, Node> keep;
    std::vector<std::string> st{rootId};
    while (!st.empty()) {
      std::string id = st.back();
      st.pop_back();
      auto it = nodes.find(id);
      if (it == nodes.end()) continue;
      // The children are read before the node is moved away on the next line.
      for (auto& k : it->second.kids) st.push_back(k);
      keep[id] = std::move(it->second);
    }
    nodes.swap(keep);
  }


  // The caller holds m. A message whose t is none of those below changes nothing.
  void apply(const Json& m) {
    std::string t = m.value("t", "");
    if ((t == "snap" || t == "upd") && m.contains("js") && m["js"].is_array())
      for (auto& j : m["js"])
        if (j.is_string()) scripts.push_back(j.get<std::string>());
    if (t == "snap") {
      // A snapshot replaces the whole mirror, while an upd changes single nodes.
      nodes.clear();
      rootId = m["root"].value("id", "");
      addNode(m["root"], "");
      title = m.value("title", "");
      path = m.value("path", "/");
      snap = true;
    } else if (t == "upd") {
      for (auto& op : m.value("ops", Json::array())) {
        std::string id = op.value("id", "");
        auto it = nodes.find(id);
        // An operation for a node the mirror does not have is skipped.
        if (it == nodes.end()) continue;
        if (op.value("op", "") == "set") {
          // Replaces all properties, so one missing from the new set is gone.
          it->second.props = op["p"];
        } else if (op.value("op", "") == "kids") {
          // A string names a node that already exists and is moved or kept here; an object brings
          // a new subtree.
          std::vector<std::string> kids;
          for (auto& c : op["ch"]) {
            if (c.is_string()) {
              kids.push_back(c.get<std::string>());
              auto k = nodes.find(c.get<std::string>());
              if (k != nodes.end()) k->second.parent = id;
            } else {
              addNode(c, id);
              kids.push_back(c.value("id", ""));
            }
          }
          nodes[id].kids = kids;
        }
      }
      // Runs after all operations, because one may take a node from its parent and a later one put
      // it under another. Collecting in between would lose that node.
      collect();
      // Title and path keep their old values when the update does not mention them.
      if (m.contains("title")) title = m["title"].get<std::string>();
      if (m.contains("path")) path = m["path"].get<std::string>();
      if (m.value("quit", false)) gone = true;
    } else if (t == "refused") {
      ++refused;
    } else if (t == "gone") {
      gone = true;
    }
  }

  // Exactly one read is outstanding at a time: the handler starts the next one when it is done. An
  // error, which includes the socket's closing, ends the chain and sets closed.
  void read() {
    ws->async_read(buf, [this](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard<std::mutex> g(m);
        closed = true;
        cv.notify_all();
        return;
      }
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      // With exceptions off, bad JSON gives a discarded value. It still counts in messages and
      // bytes but is not applied.
      Json msg = Json::parse(text, nullptr, false);
      {
        std::lock_guard<std::mutex> g(m);
        ++messages;
        bytes += text.size();
        if (msg.is_object()) apply(msg);
        cv.notify_all();
      }
      read();
    });
  }

  // May be called from any thread; the text is copied into the handler. closed is read there
  // without the lock, which works because only the io thread sets it.
  void write(std::string text) {
    asio::post(io, [this, text]() {
      if (closed) return;
      out.push_back(text);
      // Beast allows one write at a time on a stream. While one is running, the text just waits in
      // out, and the completion handler picks it up.
      if (!writing) writeNext();
    });
  }

  void writeNext() {
    if (out.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws->text(true);
    ws->async_write(asio::buffer(out.front()), [this](beast::error_code ec, size_t) {
      out.pop_front();
      if (ec) {
        writing = false;
        return;
      }
      writeNext();
    });
  }
};

// Set before open() creates the stream, since an SSL object takes its verify mode from the context
// at creation.
Client::Client() : impl_(new Impl) { impl_->ctx.set_verify_mode(ssl::verify_none); }

// The io thread uses Impl, so it has to be joined before impl_ is released.
Client::~Client() { close(); }

// Each failed step returns false with a text in error. If the server answers that the session is
// gone, the wait ends early and the result is false too, with error left as it was.
bool Client::open(int port, const std::string& path, std::string* error) {
  page_ = httpsGet(port, path);
  auto fail = [&](const std::string& e) {
    if (error) *error = e;
    return false;
  };
  if (page_.status != 200) return fail("page status " + std::to_string(page_.status) + " " + page_.error);
  std::string marker = "name=\"wt-token\" content=\"";
  size_t p = page_.body.find(marker);
  if (p == std::string::npos) return fail("no token in the page");
  p += marker.size();
  token_ = page_.body.substr(p, page_.body.find('"', p) - p);
  impl_->token = token_;
  // Keeps the part before the first semicolon: "wtsid=abc; Path=/" gives "wtsid=abc".
  for (auto& c : page_.setCookies)
    if (c.compare(0, 6, "wtsid=") == 0) cookie_ = c.substr(0, c.find(';'));
  if (cookie_.empty()) return fail("no session cookie");
  try {
    impl_->ws.reset(new websocket::stream<beast::ssl_stream<beast::tcp_stream>>(impl_->io, impl_->ctx));
    auto& low = beast::get_lowest_layer(*impl_->ws);
    low.expires_after(std::chrono::seconds(10));
    low.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    impl_->ws->next_layer().handshake(ssl::stream_base::client);
    // Otherwise the ten-second limit would also hit the asynchronous reads that follow.
    low.expires_never();
    std::string host = "127.0.0.1:" + std::to_string(port);
    // Called while handshake() below builds its request, so the reference to host is still good.
    impl_->ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
      r.set(http::field::origin, "https://" + host);
      r.set(http::field::cookie, cookie_);
    }));
    // Raises Beast's default of 16 MB, beyond which a message fails the read.
    impl_->ws->read_message_max(64 * 1024 * 1024);
    impl_->ws->handshake(host, "/_wt/ws");
  } catch (const std::exception& e) {
    return fail(std::string("websocket: ") + e.what());
  }
  // The read has to be pending before the thread starts, as io.run() returns at once when there is
  // no work. For the same reason the thread ends by itself once the read chain stops.
  impl_->read();
  impl_->thread = std::thread([this]() { impl_->io.run(); });
  sendRaw({{"t", "hello"}});
  if (!waitFor([this]() { return impl_->snap || impl_->gone; }, std::chrono::seconds(10)))
    return fail("no snapshot");
  return impl_->snap;
}

std::optional<Node> Client::node(const std::string& id) const {
  std::lock_guard<std::mutex> g(impl_->m);
  auto it = impl_->nodes.find(id);
  if (it == impl_->nodes.end()) return std::nullopt;
  return it->second;
}

std::vector<Node> Client::all(const std::string& kind) const {
  std::lock_guard<std::mutex> g(impl_->m);
  std::vector<Node> out;
  for (auto& p : impl_->nodes)
    if (kind.empty() || p.second.kind == kind) out.push_back(p.second);
  // In the order the widgets were made ("w988" before "w1047"), not the text order of
  // their ids: a search for the first widget of a text then finds the same one whatever
  // number of widgets earlier sessions of the server made.
  std::stable_sort(out.begin(), out.end(), [](const Node& a, const Node& b) {
    return a.id.size() != b.id.size() ? a.id.size() < b.id.size() : a.id < b.id;
  });
  return out;
}

namespace {
// Without a plain text property, the strings of the XHTML tree in x are joined: ["Hi ", {"tag":
// "b", "c": ["you"]}] gives "Hi you". An element without "c", such as br, adds nothing.
std::string textProp(const Json& p) {
  for (const char* k : {"t", "title", "text"})
    if (p.contains(k) && p[k].is_string()) return p[k].get<std::string>();
  if (p.contains("x")) {
    std::string s;
    std::function<void(const Json&)> walk = [&](const Json& n) {
      if (n.is_string()) s += n.get<std::string>();
      else if (n.is_array()) for (auto& c : n) walk(c);
      else if (n.is_object() && n.contains("c")) walk(n["c"]);
    };
    walk(p["x"]);
    return s;
  }
  return std::string();
}
}  // namespace

std::string Client::find(const std::string& kind, const std::string& text) const {
  // Held for the whole walk. Calling node() or textOf() in here would lock the same non-recursive
  // mutex again and deadlock.
  std::lock_guard<std::mutex> g(impl_->m);
  // In tree order, so that "the first" is the page's first.
  std::vector<std::string> st{impl_->rootId};
  while (!st.empty()) {
    std::string id = st.back();
    st.pop_back();
    auto it = impl_->nodes.find(id);
    if (it == impl_->nodes.end()) continue;
    const Node& n = it->second;
    if ((kind.empty() || n.kind == kind) && (text.empty() || textProp(n.props) == text)) return id;
    // Pushed in reverse, so that the first child is on top of the stack and visited next.
    for (auto k = n.kids.rbegin(); k != n.kids.rend(); ++k) st.push_back(*k);
  }
  return std::string();
}

std::string Client::textOf(const std::string& id) const {
  auto n = node(id);
  return n ? textProp(n->props) : std::string();
}

// Climbs from the widget to the root. An unknown id, a hid property on the way or a chain that
// does not end at the root gives false.
bool Client::visible(const std::string& id) const {
  std::lock_guard<std::mutex> g(impl_->m);
  std::string cur = id;
  while (!cur.empty()) {
    auto it = impl_->nodes.find(cur);
    if (it == impl_->nodes.end()) return false;
    if (it->second.props.value("hid", false)) return false;
    if (cur == impl_->rootId) return true;
    cur = it->second.parent;
  }
  return false;
}

std::string Client::title() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->title;
}

std::string Client::path() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->path;
}

// Sends nothing by itself; a later value for the same id replaces this one before the next event.
void Client::type(const std::string& id, const std::string& text) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->pending[id] = text;
}

void Client::setChecked(const std::string& id, bool on) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->pending[id] = on;
}

void Client::select(const std::string& id, int index) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->pending[id] = index;
}

void Client::selectRows(const std::string& id, const std::vector<int>& rows) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->pending[id] = Json(rows);
}

namespace {
// The item view whose cell holds the widget (below widgets that take the event themselves),
// with the cell's row and column; false when there is none.
bool cellOf(const Client& c, const std::string& id, const char* own, std::string* view, int* row, int* column) {
  auto n = c.node(id);
  if (!n || n->props.value(own, false)) return false;
  // w is always the child of p through which the climb came, and it is w that the cells are
  // compared with.
  for (std::string w = id, p = n->parent; !p.empty();) {
    auto up = c.node(p);
    if (!up) return false;
    if (up->kind == "itemview" && up->props.contains("rows")) {
      // The rows array holds only the rows sent, starting at the view's "first": with first 20, a
      // hit at index 3 is row 23.
      const Json& rows = up->props["rows"];
      for (size_t r = 0; r < rows.size(); ++r) {
        if (!rows[r].contains("c")) continue;
        const Json& cells = rows[r]["c"];
        for (size_t k = 0; k < cells.size(); ++k)
          if (cells[k].is_string() && cells[k].get<std::string>() == w) {
            *view = p;
            *row = up->props.value("first", 0) + static_cast<int>(r);
            *column = static_cast<int>(k);
            return true;
          }
      }
      return false;
    }
    // An ancestor that handles the event keeps it from the view.
    if (up->props.value(own, false)) return false;
    w = p;
    p = up->parent;
  }
  return false;
}
}  // namespace

void Client::click(const std::string& id) {
  // As in the browser: a click on a widget that takes none goes up to the item view whose
  // cell holds it, as a click on that cell.
  std::string view;
  int row = 0, column = 0;
  if (cellOf(*this, id, "onclick", &view, &row, &column)) {
    event(view, "iclick", Json::object({{"r", row}, {"c", column}, {"x", 1}, {"y", 1}, {"b", 0}, {"m", 0}}));
    return;
  }
  event(id, "click", Json::object({{"x", 1}, {"y", 1}, {"b", 0}}));
}

void Client::rightClick(const std::string& id) {
  const Json at = Json::object({{"x", 5}, {"y", 5}, {"b", 2}, {"m", 0}});
  std::string view;
  int row = 0, column = 0;
  if (cellOf(*this, id, "onctx", &view, &row, &column)) {
    // The release of the button over the cell, when the view takes it.
    auto v = node(view);
    // When the view does not take button releases, nothing is sent at all.
    if (!v || !v->props.value("iup", false)) return;
    Json e = at;
    e["r"] = row;
    e["c"] = column;
    event(view, "iup", e);
    return;
  }
  event(id, "ctx", at);
}

void Client::event(const std::string& id, const std::string& signal, const Json& value) {
  Json msg = {{"t", "ev"}, {"id", id}, {"s", signal}};
  if (!value.is_null()) msg["v"] = value;
  {
    // Pending values move into "f" under the lock and are cleared, so each is sent once, keyed by
    // widget id.
    std::lock_guard<std::mutex> g(impl_->m);
    if (!impl_->pending.empty()) {
      Json f = Json::object();
      for (auto& p : impl_->pending) f[p.first] = p.second;
      msg["f"] = f;
      impl_->pending.clear();
    }
  }
  sendRaw(msg);
}

void Client::sendRaw(Json msg) {
  // A token already in the message is kept, even a wrong one.
  if (!msg.contains("tok")) msg["tok"] = token_;
  impl_->write(msg.dump());
}

// Passed on as it is, with no token added and no need to be JSON.
void Client::sendText(const std::string& text) { impl_->write(text); }

// pred runs without the lock, so it may call the query methods, which take it themselves. A change
// of closed wakes the wait as well as a new message.
bool Client::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lk(impl_->m);
  while (true) {
    // A message that comes while pred runs (without the lock) ends the next wait at once;
    // waiting for the next notification alone missed it and waited the whole time-out.
    const int seen = impl_->messages;
    const bool wasClosed = impl_->closed;
    lk.unlock();
    bool ok = pred();
    lk.lock();
    if (ok) return true;
    if (!impl_->cv.wait_until(lk, until, [&] { return impl_->messages != seen || impl_->closed != wasClosed; })) {
      lk.unlock();
      // One last look after the time-out, in case the condition came true without a message.
      return pred();
    }
  }
}

int Client::messages() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->messages;
}
std::uint64_t Client::bytesReceived() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->bytes;
}
int Client::refused() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->refused;
}
std::vector<std::string> Client::scripts() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->scripts;
}

bool Client::gone() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->gone;
}
bool Client::closed() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->closed;
}

// The socket is closed on the io thread, the one that uses the stream. That makes the pending read
// fail, the io_context runs out of work and join() returns. A second call finds no joinable thread
// and does nothing; called on the io thread itself it would wait for its own end.
void Client::close() {
  if (impl_->thread.joinable()) {
    asio::post(impl_->io, [this]() {
      beast::error_code ec;
      if (impl_->ws) beast::get_lowest_layer(*impl_->ws).close();
    });
    impl_->thread.join();
  }
}

}  // namespace wttest
