/*
 * Creates or removes a URL set and a cache rule that refers to it in the firewall's configuration.
 * Run checks the arguments, for an install collects the addresses before it touches COM, then
 * walks from the administration root to the URL sets and on to the cache rules. At both places it
 * looks the item up by name and acts on whether it was found. Each change is followed by a Save on
 * the collection or item concerned, and errors end in the handlers at the bottom, which log them
 * and give exit code 1.
 */
#include "fwtool.h"

#include <exception>

#include "com/activation.h"
#include "firewall/fpcconfig.h"
#include "firewall/fwxwebadmin.h"
#include "support/hrx.h"
#include "win/utf8.h"
#include "zones.h"

namespace fwtool {
namespace {

using vxl::com::ComPtr;

// Install and uninstall both find their items by these names, so after a change here items made
// under the old names are no longer found.
const char16_t kSetName[] = u"Vexlor Update URL Set";
const char16_t kRuleName[] = u"Vexlor Update Cache Rule";
const char16_t kRuleDescription[] = u"Responses will never be cached for Vexlor Update URL Set";
// The HRESULT form of the system's "file not found". From Item it is an ordinary answer, not an
// error.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);

// A BSTR made for one call and freed right after it.
class Bstr {
 public:
  explicit Bstr(const std::u16string& s) : b_(SysAllocString(s.c_str())) {
    // Turned into an exception so that a null name isn't passed on; Run logs it as "Unexpected".
    if (!b_) throw std::bad_alloc();
  }
  ~Bstr() { SysFreeString(b_); }
  // A copy would free the same string twice.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

// A VT_BSTR VARIANT holding a name.
class NameVariant {
 public:
  explicit NameVariant(const std::u16string& s) {
    VariantInit(&v_);
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocString(s.c_str());
    // The destructor doesn't run when a constructor throws, but there is no string to free at this
    // point.
    if (!v_.bstrVal) throw std::bad_alloc();
  }
  ~NameVariant() { VariantClear(&v_); }
  NameVariant(const NameVariant&) = delete;
  NameVariant& operator=(const NameVariant&) = delete;
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

// Balances CoInitialize on each way out of Run. The flag is set only after that call has passed,
// so an early return for bad arguments doesn't uninitialise COM.
struct ComScope {
  bool initialised = false;
  ~ComScope() {
    if (initialised) CoUninitialize();
  }
};

std::string Utf8(const std::u16string& s) { return vxl::ToUtf8(s); }

}  // namespace

// Needs at least one argument, as args[0] is read without a check; main sees to that.
int Run(const std::vector<std::string>& args_in, vxltool::ToolLog& log) {
  std::vector<std::string> args = args_in;
  ComScope com;
  try {
    if (args.size() >= 3) {
      log.Line("Error. Too much cmd parameters: " + vxltool::Piece(static_cast<std::int32_t>(args.size())));
      return 1;
    }
    const bool install = args[0] == "-i";
    if (!install && args[0] != "-u") {
      log.Line("Error. Unknown cmd parameter: " + args[0]);
      return 1;
    }
    std::string list;
    if (install) {
      const std::string folder = args.size() == 2 ? args[1] : std::string();
      if (!ReadAddresses(folder, &list)) {
        log.Line("Error. File vxlzones.xml is not parsed: Vexlor Update Cache Rule is not created.");
        return 1;
      }
      log.Line("File vxlzones.xml is parsed: Vexlor Update Cache Rule installation continue..");
    } else {
      log.Line("Vexlor Update Cache Rule uninstallation continue.");
    }

    // Released before COM is uninitialised (declared after the scope).
    ComPtr<IFPC> root;
    ComPtr<IFWXAdminArray> array;
    ComPtr<IFPCRuleElements> elements;
    ComPtr<IFPCURLSets> sets;
    ComPtr<IFPCURLSet> set;
    ComPtr<IFPCCache> cache;
    ComPtr<IFPCCacheConfiguration> cacheConfig;
    ComPtr<IFPCCacheRules> rules;
    ComPtr<IFPCCacheRule> rule;
    ComPtr<IFPCRefs> refs;

    // Results are assigned to hr, and HRXEx carries a failed code to the handler below. The two
    // Item lookups use a plain HRESULT first, so that kNotFound can be handled as a normal case.
    HRX hr = CoInitialize(nullptr);
    com.initialised = true;
    hr = CoCreateInstance(CLSID_FWXAdminRoot, nullptr, CLSCTX_SERVER, vxl::com::IidOf<IFPC>(), root.PutVoid());
    hr = root->GetContainingArray(array.Put());
    hr = array->get_RuleElements(elements.Put());
    hr = elements->get_URLSets(sets.Put());

    bool setFound = false;
    {
      NameVariant name(kSetName);
      const HRESULT found = sets->Item(name.get(), set.Put());
      if (SUCCEEDED(found)) {
        // An install leaves a set that already exists as it is and adds no addresses to it. An
        // uninstall needs the flag later, to know whether there is a set to remove.
        setFound = true;
        log.Line("Vexlor Update URL Set is found..");
      } else if (found == kNotFound) {
        log.Line("Vexlor Update URL Set is NOT found..");
        if (install) {
          hr = sets->Add(Bstr(kSetName), set.Put());
          // The new, still empty set is saved in its collection first; its addresses follow and
          // are saved by the set's own Save.
          hr = sets->Save(VARIANT_FALSE, VARIANT_TRUE);
          std::size_t pos = 0;
          while (!list.empty()) {
            // Leaves pos on the semicolon that ends the entry. With "a;b;" pos goes to 1, is moved
            // on to 2, then goes to 3, where pos + 1 equals the size and the loop ends.
            const std::u16string address = NextAddress(list, &pos);
            if (!address.empty()) {
              if (IsAddress(address)) {
                hr = set->Add(Bstr(u"http://" + address + u"/*"));
                log.Line(Utf8(address) + " added to Vexlor Update URL Set;");
              } else {
                log.Line(Utf8(address) + " is not an address, skipped.");
              }
            }
            if (pos + 1 >= list.size()) break;
            ++pos;
          }
          hr = set->Save(VARIANT_FALSE, VARIANT_TRUE);
          log.Line("Vexlor Update URL Set is created..");
        }
      } else {
        hr = found;
      }
    }

    hr = array->get_Cache(cache.Put());
    hr = cache->get_CacheConfiguration(cacheConfig.Put());
    hr = cacheConfig->get_CacheRules(rules.Put());
    log.Line("Start Cache Rules reconfiguration..");
    {
      NameVariant name(kRuleName);
      const HRESULT found = rules->Item(name.get(), rule.Put());
      if (SUCCEEDED(found)) {
        log.Line("Vexlor Update Cache Rule is found..");
        if (!install) {
          // The rule goes before the set, because it refers to the set.
          hr = rules->Remove(name.get());
          hr = rules->Save(VARIANT_FALSE, VARIANT_TRUE);
          if (setFound) {
            NameVariant setName(kSetName);
            hr = sets->Remove(setName.get());
            hr = sets->Save(VARIANT_FALSE, VARIANT_TRUE);
          }
          log.Line("Uninstall Vexlor Update Cache Rule complete successfully!");
        }
      } else if (found == kNotFound) {
        log.Line("Vexlor Update Cache Rule is NOT found..");
        if (install) {
          hr = rules->Add(Bstr(kRuleName), rule.Put());
          hr = rules->Save(VARIANT_FALSE, VARIANT_TRUE);
          hr = rule->get_AppliesToURLSets(refs.Put());
          // Refers to the set by name, so the set has to exist by now; the first half of Run took
          // care of it.
          hr = refs->Add(Bstr(kSetName), 0);
          hr = rule->put_Name(Bstr(kRuleName));
          hr = rule->put_Description(Bstr(kRuleDescription));
          hr = rule->put_NeverStore(VARIANT_TRUE);
          hr = rule->put_NeverServeFromCache(VARIANT_TRUE);
          hr = rule->Save(VARIANT_FALSE, VARIANT_TRUE);
          log.Line("Install Vexlor Update Cache Rule complete successfully!");
        }
      } else {
        hr = found;
      }
    }
    // Also reached when there was nothing to do, such as an install that finds its rule already
    // there.
    return 0;
  } catch (const HRXEx& e) {
    // The code is logged as a signed decimal: 0x80070005 appears as -2147024891.
    log.Line("Vexlor Update Cache Rule installation. Error: " +
             vxltool::Piece(static_cast<std::int32_t>(e.Code())));
  } catch (...) {
    log.Line("Vexlor Update Cache Rule installation. Error: Unexpected");
  }
  return 1;
}

}  // namespace fwtool
