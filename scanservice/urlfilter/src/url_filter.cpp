/*
 * Decides whether a URL passes or is blocked, using the user's own lists and signed category
 * databases. Init() loads the databases and starts a timer that reloads them; each reload builds a
 * fresh table and swaps it in, while running checks keep the table they started with. A check goes
 * through the trust list, white list, black list and categories in that order and stops at the
 * first one that decides. Host addresses are looked up only when a database can use them, and the
 * answers are cached for a while. The public classes only forward to the implementation objects
 * they own.
 */
#include "urlfilter/url_filter.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "qvn/timer_thread.h"
#include "support/trace.h"
#include "urlfilter/url_cheker.h"
#include "urlfilter/url_parser.h"

namespace QVN {

namespace {

// The index is the category code that is reported and passed to IsEnabled(), so the order is part
// of the interface. kExceptionNames must keep the same order: code 8 is "drugs" here and
// "whitelist_drugs" there. The strings are compared exactly with the name stored in a database.
const char* const kBlockNames[14] = {"malware", "social_engineering", "porno", "violence", "weapon",
                                     "gamble", "online_games", "piracy", "drugs", "obscenity",
                                     "chats", "terrorism", "e-mail", "socialnetwork"};
const char* const kExceptionNames[14] = {
    "whitelist_malware", "whitelist_social_engineering", "whitelist_porno", "whitelist_violence",
    "whitelist_weapon", "whitelist_gamble", "whitelist_online_games", "whitelist_piracy",
    "whitelist_drugs", "whitelist_obscenity", "whitelist_chats", "whitelist_terrorism",
    "whitelist_e-mail", "whitelist_socialnetwork"};

// The user lists continue the numbering after categories 0 to 13, so one code selects either kind,
// both in IsEnabled() and in a result.
constexpr std::int32_t kWhiteList = 14;
constexpr std::int32_t kBlackList = 15;
constexpr std::int32_t kTrustList = 16;
constexpr std::int32_t kPass = 0;
constexpr std::int32_t kBlock = 7;

// Socket address families of the caller's record.
constexpr std::uint16_t kFamilyIPv4 = 2;
// AF_INET6 has different values on Windows and Linux. Both are accepted, so a record made on
// either system can be read.
constexpr std::uint16_t kFamilyIPv6Windows = 23;
constexpr std::uint16_t kFamilyIPv6Linux = 10;
constexpr std::size_t kSockaddrIPv4Size = 16;
constexpr std::size_t kSockaddrIPv6Size = 28;

void LogError(const std::u16string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(u"" __FILE__, __LINE__, text);
}

// Text that isn't valid UTF-8 is widened byte by byte instead, so an error message is never lost;
// null gives an empty string.
std::u16string Widen(const char* text) {
  std::string s = text ? text : "";
  std::u16string out;
  if (!urlf::AppendDecodedUtf8(out, s.data(), s.size())) out.assign(s.begin(), s.end());
  return out;
}

}  // namespace

// Returns the IPv4 and IPv6 addresses of a host without duplicates, or an empty list on any
// failure. A host with a zero byte inside is refused, since c_str() would cut it there and another
// name would be looked up.
urlf::UrlAddressList ResolveHostAddresses(const std::string& host) {
  urlf::UrlAddressList out;
  if (host.empty() || host.find('\0') != std::string::npos) return out;
  // An IPv6 literal is written in brackets in a URL.
  std::string name = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2)
                                                                                  : host;
  // Zeroed hints ask for both address families and for every socket type.
  addrinfo hints{};
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    urlf::UrlAddress address;
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      address = urlf::UrlAddress::V4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      address = urlf::UrlAddress::V6(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr));
    } else {
      continue;
    }
    // getaddrinfo() can return the same address once for each socket type, so repeats are dropped.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeaddrinfo(list);
  return out;
}

CUrlFilterResult::CUrlFilterResult() : m_impl(new CUrlFilterResultImpl) {}
CUrlFilterResult::~CUrlFilterResult() { delete m_impl; }
std::int32_t CUrlFilterResult::GetVerdict() const { return m_impl->m_verdict; }
std::int32_t CUrlFilterResult::GetCategory() const { return m_impl->m_category; }
void CUrlFilterResult::Set(std::int32_t verdict, std::int32_t category) {
  m_impl->m_verdict = verdict;
  m_impl->m_category = category;
}

// Shared, because one loaded database can be held by the current table, by an older table still
// used in a check, and by m_loaded for the next reload.
typedef boost::shared_ptr<CUrlCheker> DatabasePtr;

// The databases of one category. A match in exceptions lifts this category only and has no effect
// on the others.
struct CategoryDatabases {
  std::vector<DatabasePtr> block;
  std::vector<DatabasePtr> exceptions;
};

// Three locks split the state. m_reloadMutex guards m_folder and m_loaded, m_tableLock guards the
// m_table pointer, and m_resolverMutex guards the resolver and its cache. ReloadDatabases() takes
// m_tableLock while it holds m_reloadMutex; nothing takes them the other way round, and new code
// must keep that order.
class CUrlFilterImpl : public TimerEventsListener {
 public:
  // Starts with an empty table and not a null pointer, so a check before Init() simply finds no
  // categories.
  CUrlFilterImpl() : m_table(std::make_shared<const Table>()), m_resolver(&ResolveHostAddresses) {}
  ~CUrlFilterImpl() override { Terminate(); }

  // The folder is stored in a block of its own because ReloadDatabases() locks the same
  // non-recursive mutex. Unlike in OnTimer(), an exception from this first load reaches the
  // caller, and the timer is then not started.
  void Init(const std::u16string& folder, std::uint32_t period) {
    {
      std::lock_guard<std::mutex> guard(m_reloadMutex);
      m_folder = folder;
    }
    ReloadDatabases();
    // The timer takes a signed count, so a larger period is capped at 2147483647 and can't turn
    // negative.
    std::int32_t ticks = static_cast<std::int32_t>(
        std::min<std::uint32_t>(period, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
    // The id is stored before the timer starts, since OnTimer() ignores any id but this one.
    m_listenerId = m_timer.AddListener(this, ticks, true);
    m_timer.Start();
  }

  // The exchange hands the id to one caller only, so an explicit call followed by the destructor
  // removes the listener once. Once the id is zero, OnTimer() returns without reloading.
  void Terminate() {
    std::uint32_t id = m_listenerId.exchange(0);
    if (id != 0) m_timer.RemoveListener(id);
    m_timer.Stop();
  }

  std::int32_t OnTimer(std::uint32_t id) override {
    if (id == 0 || id != m_listenerId) return 0;
    // A failed reload keeps the table it had; the next period tries again.
    try {
      ReloadDatabases();
    } catch (const std::exception& e) {
      LogError(u"CUrlFilterImpl::OnTimer: the URL category databases were not reloaded: " + Widen(e.what()));
    } catch (...) {
      LogError(u"CUrlFilterImpl::OnTimer: the URL category databases were not reloaded: unknown error");
    }
    return 0;
  }

  void Check(CUrlFilterConfig& config, const std::string& url, const std::vector<std::uint8_t>& address,
             CUrlFilterResult& result);

  // Cached answers came from the previous resolver, so they are dropped along with it.
  void SetResolver(HostResolver resolver) {
    std::lock_guard<std::mutex> guard(m_resolverMutex);
    m_resolver = std::move(resolver);
    m_resolved.clear();
  }

  // Counts databases that were filed under a category; one that loaded under an unknown name is
  // not included.
  std::size_t DatabaseCount() {
    std::shared_ptr<const Table> table = Snapshot();
    std::size_t n = 0;
    for (const auto& entry : table->categories) n += entry.second.block.size() + entry.second.exceptions.size();
    return n;
  }

 private:
  // Never changed once it is published: readers hold it as const and without a lock, so an update
  // has to build a new one.
  struct Table {
    std::map<std::int32_t, CategoryDatabases> categories;
  };
  struct Loaded {
    std::u16string path;
    bool compressed = false;
    DatabasePtr database;
    std::string name;
  };

  // The lock covers only the copying of the pointer. The copy keeps the table and its databases
  // alive even if a reload replaces them a moment later.
  std::shared_ptr<const Table> Snapshot() {
    std::shared_lock<std::shared_mutex> lock(m_tableLock);
    return m_table;
  }

  // Files the database under code if its name is that category's block or exception name. The
  // caller tries all 14 codes, and a name that fits none leaves the database unused. code must be
  // 0 to 13, as it indexes the name arrays.
  static void AddDatabase(Table& table, std::int32_t code, const std::string& name, const DatabasePtr& db) {
    if (name == kExceptionNames[code])
      table.categories[code].exceptions.push_back(db);
    else if (name == kBlockNames[code])
      table.categories[code].block.push_back(db);
  }

  // Builds the new table outside the table lock and swaps it in. A folder
  // that cannot be listed throws and leaves the table whole; a file that is
  // listed but fails to load keeps the database it gave at the last reload.
  void ReloadDatabases() {
    std::lock_guard<std::mutex> guard(m_reloadMutex);
    std::vector<Loaded> loaded;
    for (bool compressed : {false, true}) {
      std::set<std::u16string> files;
      // A pass that finds nothing adds nothing. Databases whose files have been removed therefore
      // drop out of the new table.
      if (!FindDatabaseFiles(m_folder, compressed ? u".cnx.gz" : u".cnx", files)) continue;
      for (const std::u16string& path : files) {
        Loaded entry;
        entry.path = path;
        entry.compressed = compressed;
        entry.database = boost::make_shared<CUrlCheker>();
        if (!entry.database->LoadFromFile(path, compressed, entry.name)) {
          entry.database.reset();
          // The whole old entry is copied, name included, because the failed load may have left
          // entry.name empty and the name decides the category.
          for (const Loaded& old : m_loaded)
            if (old.path == path && old.compressed == compressed) entry = old;
          if (!entry.database) continue;
        }
        loaded.push_back(std::move(entry));
      }
    }
    auto table = std::make_shared<Table>();
    for (const Loaded& entry : loaded)
      for (std::int32_t code = 0; code < 14; ++code) AddDatabase(*table, code, entry.name, entry.database);
    {
      std::unique_lock<std::shared_mutex> lock(m_tableLock);
      m_table = std::move(table);
    }
    // Done last, so that the fallback above can still search the previous list throughout the
    // loop.
    m_loaded.swap(loaded);
  }

  // The address list of one check. The host is resolved only when a
  // database that holds addresses is consulted (no other can tell its
  // addresses from none), and then once for the whole check.
  class CheckAddresses {
   public:
    // Keeps a reference to host, so the string must outlive this object; Check() passes a member
    // of its own local parts.
    CheckAddresses(CUrlFilterImpl& filter, const std::string& host) : m_filter(filter), m_host(host) {}
    void AddCallers(const urlf::UrlAddress& address) { m_list.push_back(address); }
    const urlf::UrlAddressList& For(CUrlCheker& database) {
      if (!m_resolved && database.HoldsAddresses()) {
        // Set before the look-up and regardless of its outcome, so a host without addresses isn't
        // asked for again in this check.
        m_resolved = true;
        urlf::UrlAddressList host = m_filter.Resolve(m_host);
        // Host addresses go in front of the caller's own: a list of C with host answers A and B
        // becomes A, B, C.
        m_list.insert(m_list.begin(), host.begin(), host.end());
      }
      return m_list;
    }

   private:
    CUrlFilterImpl& m_filter;
    const std::string& m_host;
    urlf::UrlAddressList m_list;
    bool m_resolved = false;
  };

  // Compiles the user's list into a temporary database for this one check. An empty list returns
  // before any of that work, and a list that can't be loaded counts as no match.
  static bool MatchesList(const std::vector<std::u16string>& list, CheckAddresses& addresses,
                          const urlf::UrlParts& url) {
    if (list.empty()) return false;
    CUrlCheker database;
    return database.LoadFromList(list) && database.Check(addresses.For(database), url);
  }

  // The addresses of a host, from the answers of the last kResolvedLifetime
  // (a failed look-up too) or else from the resolver.
  urlf::UrlAddressList Resolve(const std::string& host) {
    HostResolver resolver;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> guard(m_resolverMutex);
      if (!m_resolver) return {};
      auto it = m_resolved.find(host);
      if (it != m_resolved.end() && it->second.expires > now) return it->second.addresses;
      // Copied so that the look-up runs without the lock; a slow name server then doesn't hold up
      // checks of other hosts.
      resolver = m_resolver;
    }
    urlf::UrlAddressList addresses = resolver(host);
    std::lock_guard<std::mutex> guard(m_resolverMutex);
    // Makes room before the insertion: expired answers go first, and if that frees nothing the
    // whole cache is emptied. It thus never holds more than kResolvedLimit hosts.
    if (m_resolved.size() >= kResolvedLimit) {
      for (auto it = m_resolved.begin(); it != m_resolved.end();)
        it = it->second.expires <= now ? m_resolved.erase(it) : std::next(it);
      if (m_resolved.size() >= kResolvedLimit) m_resolved.clear();
    }
    m_resolved[host] = Resolved{addresses, now + kResolvedLifetime};
    return addresses;
  }

  struct Resolved {
    urlf::UrlAddressList addresses;
    std::chrono::steady_clock::time_point expires;
  };
  static constexpr std::chrono::seconds kResolvedLifetime{60};
  static constexpr std::size_t kResolvedLimit = 10000;

  std::mutex m_reloadMutex;
  std::u16string m_folder;
  std::vector<Loaded> m_loaded;  // the files of the last reload, in load order
  std::shared_mutex m_tableLock;
  std::shared_ptr<const Table> m_table;
  std::mutex m_resolverMutex;
  HostResolver m_resolver;
  std::unordered_map<std::string, Resolved> m_resolved;  // host -> its last answer
  // Atomic because OnTimer() compares it while Terminate() may be clearing it.
  std::atomic<std::uint32_t> m_listenerId{0};
  CTimerThread m_timer;  // last: stopped before the members its reloads use go
};

void CUrlFilterImpl::Check(CUrlFilterConfig& config, const std::string& url, const std::vector<std::uint8_t>& address,
                           CUrlFilterResult& result) {
  // Pass with category -1 is the answer when nothing below decides otherwise.
  result.Set(kPass, -1);
  const std::uint32_t mode = config.GetMode();
  const bool trust = config.IsEnabled(kTrustList);
  // In mode 0 the trust list is still consulted if it is enabled; without it there is nothing to
  // do.
  if (mode == 0 && !trust) return;

  urlf::UrlParts parts;
  urlf::ParseUrl(url.c_str(), parts);

  CheckAddresses addresses(*this, parts.hostWritten);
  // The caller's own address counts only when the record holds all of it.
  if (address.size() >= kSockaddrIPv4Size) {
    // The family is stored low byte first: bytes 2, 0 give 2 and bytes 23, 0 give 23.
    std::uint16_t family = static_cast<std::uint16_t>(address[0] | (address[1] << 8));
    // An IPv4 address follows the family and port at offset 4. An IPv6 address comes after a
    // further four-byte flow field, at offset 8, and needs the longer record.
    if (family == kFamilyIPv4)
      addresses.AddCallers(urlf::UrlAddress::V4(address.data() + 4));
    else if ((family == kFamilyIPv6Windows || family == kFamilyIPv6Linux) && address.size() >= kSockaddrIPv6Size)
      addresses.AddCallers(urlf::UrlAddress::V6(address.data() + 8));
  }

  std::vector<std::u16string> list;
  if (trust) {
    config.GetTrustList(list);
    if (MatchesList(list, addresses, parts)) {
      result.Set(kPass, kTrustList);
      return;
    }
  }
  if (mode == 0) return;
  if (config.IsEnabled(kWhiteList)) {
    // The getters append to the vector, so entries of the previous list would otherwise be matched
    // again.
    list.clear();
    config.GetWhiteList(list);
    if (MatchesList(list, addresses, parts)) {
      result.Set(kPass, kWhiteList);
      return;
    }
  }
  // In this mode everything the lists above didn't pass is blocked, and the black list and
  // categories are not reached. The white list code is reported even if that list is switched off.
  if (mode == 2) {
    result.Set(kBlock, kWhiteList);
    return;
  }
  if (config.IsEnabled(kBlackList)) {
    list.clear();
    config.GetBlackList(list);
    if (MatchesList(list, addresses, parts)) {
      result.Set(kBlock, kBlackList);
      return;
    }
  }

  // The table of the last reload; a reload running meanwhile swaps in a new one.
  std::shared_ptr<const Table> table = Snapshot();
  // The map runs through the codes in ascending order, so a URL found in categories 1 and 5 is
  // reported as 1.
  for (const auto& entry : table->categories) {
    const CategoryDatabases& dbs = entry.second;
    // Skipping here also saves the exception checks, and the host look-up they might cause, for a
    // category that can't block.
    if (dbs.block.empty() || !config.IsEnabled(entry.first)) continue;
    bool excepted = false;
    for (const DatabasePtr& db : dbs.exceptions)
      if (db->Check(addresses.For(*db), parts)) {
        excepted = true;
        break;
      }
    if (excepted) continue;
    for (const DatabasePtr& db : dbs.block)
      if (db->Check(addresses.For(*db), parts)) {
        result.Set(kBlock, entry.first);
        return;
      }
  }
}

// Gives null for codes outside 0 to 13, which includes the codes of the user lists.
const char* CUrlFilter::BlockDatabaseName(std::int32_t code) {
  return code >= 0 && code < 14 ? kBlockNames[code] : nullptr;
}
const char* CUrlFilter::ExceptionDatabaseName(std::int32_t code) {
  return code >= 0 && code < 14 ? kExceptionNames[code] : nullptr;
}

CUrlFilter::CUrlFilter() : m_impl(new CUrlFilterImpl) {}
CUrlFilter::~CUrlFilter() { delete m_impl; }

void CUrlFilter::Init(const std::u16string& folder, std::uint32_t period) { m_impl->Init(folder, period); }

void CUrlFilter::Check(boost::shared_ptr<CUrlFilterConfig> config, const std::string& url,
                       const std::vector<std::uint8_t>& address, CUrlFilterResult& result) {
  // Set before the test, so a null configuration yields a pass and not whatever result held
  // earlier.
  result.Set(kPass, -1);
  if (!config) return;
  m_impl->Check(*config, url, address, result);
}

void CUrlFilter::Check(boost::shared_ptr<CUrlFilterConfig> config, const std::u16string& url,
                       const std::vector<std::uint8_t>& address, CUrlFilterResult& result) {
  result.Set(kPass, -1);
  if (!config) return;
  // Cheap first: nothing is narrowed when nothing will be checked.
  m_impl->Check(*config, urlf::WideToAnsi(url), address, result);
}

void CUrlFilter::Terminate() { m_impl->Terminate(); }
void CUrlFilter::SetResolver(HostResolver resolver) { m_impl->SetResolver(std::move(resolver)); }
std::size_t CUrlFilter::DatabaseCount() { return m_impl->DatabaseCount(); }

}  // namespace QVN
