// The URL filter: decides for one requested URL and the security profile
// resolved for it whether the URL passes or is blocked, and under which
// category code. One process-wide object, tvk::singleton<QVN::CUrlFilter>.
//
// Category codes 0-13 are database categories (a database's name files it as
// the block or the exception database of its code); 14, 15 and 16 are the
// profile's white, black and trust lists.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "urlfilter/cnx_format.h"

namespace QVN {

// One profile's URL-filter settings, read anew at each call.
class CUrlFilterConfig {
 public:
  virtual ~CUrlFilterConfig() = default;
  virtual std::uint32_t GetMode() = 0;
  // The switch of a category code; false outside 0 to 16.
  virtual bool IsEnabled(std::int32_t code) = 0;
  virtual void GetWhiteList(std::vector<std::u16string>& list) = 0;
  virtual void GetBlackList(std::vector<std::u16string>& list) = 0;
  virtual void GetTrustList(std::vector<std::u16string>& list) = 0;
};

class CUrlFilterResultImpl {
 public:
  virtual ~CUrlFilterResultImpl() = default;
  std::int32_t m_verdict = 0;    // 0 pass, 7 block
  std::int32_t m_category = -1;  // -1 none
};

class CUrlFilterResult {
 public:
  CUrlFilterResult();
  virtual ~CUrlFilterResult();
  CUrlFilterResult(const CUrlFilterResult&) = delete;
  CUrlFilterResult& operator=(const CUrlFilterResult&) = delete;
  std::int32_t GetVerdict() const;
  std::int32_t GetCategory() const;
  void Set(std::int32_t verdict, std::int32_t category);

 private:
  CUrlFilterResultImpl* m_impl;
};

// The name resolver: the addresses of a host name (none when it cannot be
// resolved). getaddrinfo unless replaced.
typedef std::function<urlf::UrlAddressList(const std::string& host)> HostResolver;
urlf::UrlAddressList ResolveHostAddresses(const std::string& host);

class CUrlFilterImpl;

class CUrlFilter {
 public:
  // The names of the database categories, by code: block, then exception name.
  static const char* BlockDatabaseName(std::int32_t code);
  static const char* ExceptionDatabaseName(std::int32_t code);

  CUrlFilter();
  virtual ~CUrlFilter();
  CUrlFilter(const CUrlFilter&) = delete;
  CUrlFilter& operator=(const CUrlFilter&) = delete;

  // Loads the databases of the folder at once, then every `period` seconds
  // (0: never again). Called once. A folder that cannot be listed throws
  // (std::filesystem::filesystem_error) and starts no reloads.
  void Init(const std::u16string& folder, std::uint32_t period);
  // address: the caller's socket address record (family in its first 16-bit
  // word; fewer than 16 bytes when there is none). Throws the setting
  // readers' errors; the result is then (0, -1).
  void Check(boost::shared_ptr<CUrlFilterConfig> config, const std::string& url,
             const std::vector<std::uint8_t>& address, CUrlFilterResult& result);
  void Check(boost::shared_ptr<CUrlFilterConfig> config, const std::u16string& url,
             const std::vector<std::uint8_t>& address, CUrlFilterResult& result);
  // Ends the reloads; waits for one that runs. Checks go on against the last table.
  void Terminate();

  // Replaces the name resolver (tests; a null function resolves nothing) and
  // forgets the answers kept so far. A check resolves the URL's host only
  // when a database it consults holds addresses, and keeps each answer for 60 s.
  void SetResolver(HostResolver resolver);
  // The number of databases in the table (block and exception lists of all codes).
  std::size_t DatabaseCount();

 private:
  CUrlFilterImpl* m_impl;
};

}  // namespace QVN
