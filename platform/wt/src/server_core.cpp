/*
 * Keeps the table of live sessions, keyed by page token, and decides who gets a place in it. The
 * mutex guards the table and the keys and tickets changed here. Sessions are taken out of the
 * table under the mutex but terminated after it is released, so ending one does not hold up
 * look-ups. A log-in takes two steps: prepareRekey stores a new key under a ticket, and takeRekey
 * puts it in force when the page comes for it.
 */
#include "server_core.h"

#include <vector>

#include "random_hex.h"

namespace Wt {
namespace detail {

// Makes room in two steps, first within the newcomer's account and then in the whole table, so one
// call can end up to two sessions. Logged-in sessions are not candidates in either step. If the
// table is still full afterwards, the result is null.
std::shared_ptr<Session> ServerCore::newSession(const EntryPoint* e, const WEnvironment& env,
                                                const std::string& browserKey) {
  // Holds the sessions alive between their removal from the table and terminate(), which runs once
  // the mutex is free.
  std::vector<std::shared_ptr<Session>> evicted;
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> g(mutex);
    // Sessions without a log-in are counted per account (the local account of a loopback
    // client, the address of another): the oldest of one account goes once it has its
    // number, and at the session limit the oldest of the account that has most of them.
    std::map<std::string, int> counts;
    for (auto& p : byToken)
      if (!p.second->loggedIn.load()) ++counts[p.second->env.clientAccount()];
    auto oldest = [&](const std::string& account) {
      std::shared_ptr<Session> found;
      for (auto& p : byToken) {
        Session& x = *p.second;
        if (x.loggedIn.load() || x.env.clientAccount() != account) continue;
        if (!found || x.createdMs < found->createdMs) found = p.second;
      }
      return found;
    };
    const std::string account = env.clientAccount();
    // With a number of 10 and 10 sessions counted, the oldest goes, 9 stay and the newcomer is the
    // tenth. The count is lowered too, because the next step compares the counts again.
    if (counts[account] >= config.preloginPerAddress) {
      if (auto old = oldest(account)) {
        byToken.erase(old->token);
        evicted.push_back(old);
        --counts[account];
      }
    }
    if (static_cast<int>(byToken.size()) >= config.sessionLimit) {
      // The account with most sessions that have not logged in (the newcomer's own when it
      // ties): a flood makes room from its own pages, not from a page a person has open.
      std::string most = account;
      // Only a strictly larger count replaces the newcomer's account: at 3 against 3 the
      // newcomer's own oldest goes, at 3 against 5 the other's.
      for (auto& c : counts)
        if (c.second > counts[most]) most = c.first;
      if (auto old = oldest(most)) {
        byToken.erase(old->token);
        evicted.push_back(old);
      }
    }
    if (static_cast<int>(byToken.size()) < config.sessionLimit) {
      s = std::make_shared<Session>(this, events->get_executor());
      s->id = randomHex(16);
      s->token = randomHex(24);
      s->browserKey = browserKey;
      s->entry = e;
      s->env = env;
      s->createdMs = nowMs();
      // A new session counts as disconnected from its creation, so a page that never connects
      // still runs into the disconnect time-out in reap().
      s->disconnectedMs = s->createdMs;
      byToken[s->token] = s;
    }
  }
  for (auto& x : evicted) x->terminate();
  return s;
}

bool ServerCore::keyIssued(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex);
  for (auto& p : byToken)
    if (!p.second->ending() && p.second->browserKey == key) return true;
  return false;
}

bool ServerCore::loggedInPage(const std::string& token, const std::string& key, const EntryPoint* e) {
  std::lock_guard<std::mutex> g(mutex);
  auto it = byToken.find(token);
  if (it == byToken.end()) return false;
  const Session& s = *it->second;
  return s.entry == e && s.loggedIn.load() && s.browserKey == key && !s.ending();
}

// The old browser key stays valid until takeRekey() succeeds. A second call replaces both the
// waiting key and its ticket, so the earlier ticket no longer fits.
std::string ServerCore::prepareRekey(Session* s) {
  std::lock_guard<std::mutex> g(mutex);
  s->loggedIn = true;
  s->newKey = randomHex(32);
  s->rekeyTicket = randomHex(16);
  return s->rekeyTicket;
}

bool ServerCore::takeRekey(const std::string& ticket, const std::string& oldKey, const std::string& token,
                           std::string* newKey) {
  std::lock_guard<std::mutex> g(mutex);
  auto it = byToken.find(token);
  // An empty ticket must be refused here: a session with no key waiting has an empty rekeyTicket,
  // which would compare equal.
  if (it == byToken.end() || ticket.empty() || oldKey.empty()) return false;
  Session& s = *it->second;
  if (s.ending() || s.rekeyTicket != ticket || s.browserKey != oldKey || s.newKey.empty()) return false;
  s.browserKey = s.newKey;
  *newKey = s.newKey;
  // Clearing both makes the ticket good for one fetch.
  s.newKey.clear();
  s.rekeyTicket.clear();
  return true;
}

std::shared_ptr<Session> ServerCore::findByToken(const std::string& token) {
  std::lock_guard<std::mutex> g(mutex);
  auto it = byToken.find(token);
  return it == byToken.end() ? nullptr : it->second;
}

std::shared_ptr<Session> ServerCore::findById(const std::string& id) {
  std::lock_guard<std::mutex> g(mutex);
  for (auto& p : byToken)
    if (p.second->id == id) return p.second;
  return nullptr;
}

// The caller must pass a reference of its own, not the one stored in byToken, because the erase
// destroys that one before terminate() is called. Dropping a session twice is harmless: the erase
// finds nothing and terminate() returns at once.
void ServerCore::drop(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard<std::mutex> g(mutex);
    byToken.erase(s->token);
  }
  s->terminate();
}

size_t ServerCore::sessionCount() {
  std::lock_guard<std::mutex> g(mutex);
  return byToken.size();
}

// Collects first and drops afterwards, since drop() takes the same non-recursive mutex and erases
// from the map being walked.
void ServerCore::reap() {
  std::vector<std::shared_ptr<Session>> gone;
  long long now = nowMs();
  {
    std::lock_guard<std::mutex> g(mutex);
    for (auto& p : byToken) {
      Session& s = *p.second;
      long long disc = s.disconnectedMs.load();
      const long long idle = now - s.lastActivityMs.load();
      // A disconnect time of 0 means connected and skips the first test. With the defaults, a
      // connected session idle for 130 s goes if it has not logged in (over 120 s) but stays if it
      // has (under 600 s).
      if ((disc && now - disc > config.disconnectTimeoutS * 1000LL) || idle > config.idleTimeoutS * 1000LL ||
          (!s.loggedIn.load() && idle > config.preloginTimeoutS * 1000LL))
        gone.push_back(p.second);
    }
  }
  for (auto& s : gone) drop(s);
}

}  // namespace detail
}  // namespace Wt
