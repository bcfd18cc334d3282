// The locator: the global catalog server of the host's domain.
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap/adsi.h"

namespace {

// The first target of "_gc._tcp.<domain>", lowest priority first.
std::string LookUpGcRecord() {
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return std::string();
  st.retrans = 2;
  st.retry = 1;
  std::string domain = st.defdname;
  if (domain.empty()) {
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) == 0) {
      const char* dot = std::strchr(host, '.');
      if (dot && dot[1]) domain = dot + 1;
    }
  }
  std::string best;
  if (!domain.empty()) {
    const std::string name = "_gc._tcp." + domain;
    unsigned char answer[4096];
    const int n = res_nquery(&st, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    ns_msg msg;
    if (n > 0 && ns_initparse(answer, n, &msg) == 0) {
      int bestPriority = 0x10000;
      for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
        const unsigned char* rd = ns_rr_rdata(rr);
        const int priority = (rd[0] << 8) | rd[1];
        char target[NS_MAXDNAME];
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) continue;
        if (priority < bestPriority && target[0]) {
          bestPriority = priority;
          best = target;
        }
      }
    }
  }
  res_nclose(&st);
  return best;
}

}  // namespace

DWORD DsGetDcNameW(LPCWSTR computerName, LPCWSTR domainName, const GUID* domainGuid, LPCWSTR siteName, ULONG flags,
                   PDOMAIN_CONTROLLER_INFOW* info) {
  if (!info) return 87;
  *info = nullptr;
  if (computerName || domainName || domainGuid || siteName || !(flags & DS_GC_SERVER_REQUIRED)) return 87;
  std::string server;
  if (const char* named = std::getenv("VXL_GC_SERVER")) server = named;
  if (server.empty()) server = LookUpGcRecord();
  if (server.empty()) return ERROR_NO_SUCH_DOMAIN;
  std::u16string name = u"\\\\";
  name.append(server.begin(), server.end());
  const size_t chars = name.size() + 1;
  void* block = std::calloc(1, sizeof(DOMAIN_CONTROLLER_INFOW) + 2 * chars * sizeof(char16_t));
  if (!block) return 8;  // ERROR_NOT_ENOUGH_MEMORY
  auto* dc = static_cast<DOMAIN_CONTROLLER_INFOW*>(block);
  auto* text = reinterpret_cast<char16_t*>(dc + 1);
  std::memcpy(text, name.c_str(), chars * sizeof(char16_t));
  std::memcpy(text + chars, name.c_str(), chars * sizeof(char16_t));
  dc->DomainControllerName = text;
  dc->DomainControllerAddress = text + chars;
  dc->Flags = DS_GC_SERVER_REQUIRED;
  *info = dc;
  return 0;
}

DWORD NetApiBufferFree(void* buffer) {
  std::free(buffer);
  return 0;
}
