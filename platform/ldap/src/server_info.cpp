#include "server_info.h"

#include <mutex>

#include <ldap_schema.h>

#include "entry.h"
#include "texts.h"

namespace vxl {
namespace ldap {

namespace {

ADSTYPEENUM TypeOfSyntax(const std::string& syntax, const std::string& equality) {
  const std::string prefix = "1.3.6.1.4.1.1466.115.121.1.";
  std::string s = syntax;
  const size_t brace = s.find('{');
  if (brace != std::string::npos) s.resize(brace);
  if (s.compare(0, prefix.size(), prefix) != 0) return ADSTYPE_PROV_SPECIFIC;
  const std::string n = s.substr(prefix.size());
  if (n == "12") return ADSTYPE_DN_STRING;
  if (n == "40" || n == "5" || n == "28" || n == "8" || n == "9" || n == "10") return ADSTYPE_OCTET_STRING;
  if (n == "44") return ADSTYPE_PRINTABLE_STRING;
  if (n == "36") return ADSTYPE_NUMERIC_STRING;
  if (n == "27") return ADSTYPE_INTEGER;
  if (n == "7") return ADSTYPE_BOOLEAN;
  if (n == "24" || n == "53") return ADSTYPE_UTC_TIME;
  if (n == "15" || n == "26" || n == "38" || n == "50" || n == "11" || n == "34" || n == "39") {
    if (Lower(equality).find("caseexact") != std::string::npos) return ADSTYPE_CASE_EXACT_STRING;
    return ADSTYPE_CASE_IGNORE_STRING;
  }
  return ADSTYPE_PROV_SPECIFIC;
}

void ParseSchema(const std::vector<std::string>& definitions, ServerInfo* info) {
  struct Def {
    std::vector<std::string> names;
    std::string sup, syntax, equality;
  };
  std::map<std::string, Def> byName;  // names and OID, lower-cased
  std::vector<Def> defs;
  for (const std::string& d : definitions) {
    int code = 0;
    const char* err = nullptr;
    LDAPAttributeType* at = ldap_str2attributetype(d.c_str(), &code, &err, LDAP_SCHEMA_ALLOW_ALL);
    if (!at) continue;
    Def def;
    if (at->at_oid) def.names.push_back(Lower(at->at_oid));
    for (char** n = at->at_names; n && *n; ++n) def.names.push_back(Lower(*n));
    if (at->at_sup_oid) def.sup = Lower(at->at_sup_oid);
    if (at->at_syntax_oid) def.syntax = at->at_syntax_oid;
    if (at->at_equality_oid) def.equality = at->at_equality_oid;
    ldap_attributetype_free(at);
    for (auto& n : def.names) byName[n] = def;
    defs.push_back(def);
  }
  for (const Def& def : defs) {
    std::string syntax = def.syntax, equality = def.equality, sup = def.sup;
    for (int depth = 0; (syntax.empty() || equality.empty()) && !sup.empty() && depth < 16; ++depth) {
      auto it = byName.find(sup);
      if (it == byName.end()) break;
      if (syntax.empty()) syntax = it->second.syntax;
      if (equality.empty()) equality = it->second.equality;
      sup = it->second.sup;
    }
    const ADSTYPEENUM t = TypeOfSyntax(syntax, equality);
    for (size_t i = 0; i < def.names.size(); ++i) info->types[def.names[i]] = t;
  }
}

HRESULT ReadServerInfo(LDAP* ld, ServerInfo* info) {
  std::vector<Entry> rows;
  char contexts[] = "namingContexts";
  char subschema[] = "subschemaSubentry";
  char* attrs[] = {contexts, subschema, nullptr};
  int rc = Search(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, &rows);
  if (rc != LDAP_SUCCESS || rows.empty()) return HresultFromLdap(rc == LDAP_SUCCESS ? LDAP_NO_SUCH_OBJECT : rc);
  info->naming_contexts = Values(rows[0], "namingContexts");
  const std::vector<std::string> sub = Values(rows[0], "subschemaSubentry");
  if (!sub.empty()) {
    std::vector<Entry> schema;
    char types[] = "attributeTypes";
    char* schemaAttrs[] = {types, nullptr};
    rc = Search(ld, sub[0], LDAP_SCOPE_BASE, "(objectClass=subschema)", schemaAttrs, &schema);
    if (rc == LDAP_SUCCESS && !schema.empty()) ParseSchema(Values(schema[0], "attributeTypes"), info);
  }
  return S_OK;
}

// What is known of each server, read when its root is bound (or first needed).
std::mutex g_servers_lock;
std::map<std::string, std::shared_ptr<const ServerInfo>> g_servers;

std::string ServerKey(const Server& s) { return Lower(s.host) + ":" + std::to_string(s.port); }

}  // namespace

HRESULT ServerInfoOf(LDAP* ld, const Server& s, bool refresh, std::shared_ptr<const ServerInfo>* out) {
  const std::string key = ServerKey(s);
  if (!refresh) {
    std::lock_guard<std::mutex> lk(g_servers_lock);
    auto it = g_servers.find(key);
    if (it != g_servers.end()) {
      *out = it->second;
      return S_OK;
    }
  }
  auto info = std::make_shared<ServerInfo>();
  const HRESULT hr = ReadServerInfo(ld, info.get());
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lk(g_servers_lock);
  g_servers[key] = info;
  *out = info;
  return S_OK;
}

}  // namespace ldap
}  // namespace vxl
