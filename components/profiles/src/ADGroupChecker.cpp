/*
 * Decides whether an end point belongs to a directory group by asking the directory accessor. For
 * each item the checker first compares the end point's own object GUID with the item, and only if
 * they differ turns the item into a distinguished name and asks about membership. The accessor is
 * fetched from the source anew for each call, since it belongs to the calling thread. Errors are
 * logged and count as "not a member" at the level where they occur, so one failing item does not
 * stop the ones after it.
 */
#include <cstring>

#include "membership_checkers.h"
#include "shell/component_shell.h"
#include "support/component_holder.h"
#include "support/hrx.h"
#include "support/trace.h"

namespace GroupsManagement {

namespace {

const char16_t kSource[] = u".\\ADGroupChecker.cpp";

// Owns a BSTR made for one call; a failed allocation raises E_OUTOFMEMORY.
class CallBstr {
 public:
  // The length is passed on, so zero characters inside the text survive. An empty text still gives
  // a non-null BSTR, which leaves null to mean a failed allocation.
  explicit CallBstr(const std::u16string& s) : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {
    if (!b_) HRX hr = E_OUTOFMEMORY;
  }
  ~CallBstr() { SysFreeString(b_); }
  CallBstr(const CallBstr&) = delete;
  CallBstr& operator=(const CallBstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

// GUID texts may differ in the case of their hex digits. Only A-Z change, by 0x20 ("A" 0x41
// becomes "a" 0x61), so the result does not depend on a locale.
std::u16string LowerAscii(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  return s;
}

// The item is the end point's own directory object.
bool is_equal_to_group(const std::u16string& item, const std::u16string& endpoint, IAccessorSource& source) {
  CTraceScope scope(kSource, __LINE__, u"is_equal_to_group");
  try {
    CallBstr key(endpoint);
    BSTR guid = nullptr;
    HRX hr = source.GetComponent()->GetObjectGUID(key.get(), &guid);
    CComBSTR owned;
    owned.Attach(guid);
    // S_FALSE is a success code and raises nothing, so it has to be tested by hand.
    if (hr.Code() == S_FALSE || !guid) return false;
    return LowerAscii(owned.str()) == LowerAscii(item);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return false;
  }
}

// A failure inside the equality test comes back as false, so the membership question is still
// asked after it.
bool is_in_group(const std::u16string& item, const std::u16string& endpoint, IAccessorSource& source) {
  CTraceScope scope(kSource, __LINE__, u"is_in_group");
  if (is_equal_to_group(item, endpoint, source)) return true;
  // Declared and initialised outside the try block so that the handler can clear it wherever the
  // exception came from.
  VARIANT dn;
  VariantInit(&dn);
  try {
    CallBstr guid(item);
    CallBstr attribute(u"distinguishedName");
    HRX hr = source.GetComponent()->GetAttrByGUID(guid.get(), attribute.get(), &dn);
    if (hr.Code() == S_FALSE) {
      VariantClear(&dn);
      return false;
    }
    CallBstr object(endpoint);
    VARIANT_BOOL answer = 0;
    hr = source.GetComponent()->IsObjectInGroup(object.get(), dn.vt == VT_BSTR ? dn.bstrVal : nullptr, &answer);
    VariantClear(&dn);
    // VARIANT_TRUE is -1, with all bits set; any other value, 1 included, counts as no.
    return answer == static_cast<VARIANT_BOOL>(-1);
  } catch (...) {
    VariantClear(&dn);
    vxlshell::LogCurrentException(kSource, __LINE__);
    return false;
  }
}

}  // namespace

namespace {

// The calling thread's accessor, activated through the components host.
class CHostAccessorSource : public IAccessorSource {
 public:
  // The holder keeps the reference, so callers must not release the pointer.
  IVXLADAccessor* GetComponent() override { return holder_.GetComponent(); }

 private:
  impl::CComponentPtrHolder<IVXLADAccessor> holder_{CLSID_VXLADAccessor};
};

}  // namespace

CADGroupChecker::CADGroupChecker() : source_(std::make_unique<CHostAccessorSource>()) {}

CADGroupChecker::CADGroupChecker(std::unique_ptr<IAccessorSource> source) : source_(std::move(source)) {}

CADGroupChecker::~CADGroupChecker() = default;

// The first item that matches ends the search, which spares the remaining directory calls. A null
// list or a null source gives false.
bool CADGroupChecker::IsInGroup(const item_list& items, const std::u16string& endpoint) {
  CTraceScope scope(kSource, __LINE__, u"GroupsManagement::CADGroupChecker::IsInGroup");
  try {
    if (!items || !source_) return false;
    const std::u16string text = endpoint;
    for (const std::u16string& item : *items)
      if (is_in_group(item, text, *source_)) return true;
    return false;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return false;
  }
}

}  // namespace GroupsManagement
