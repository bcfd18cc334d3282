// The URL filter's view of one security profile: the profile's group
// "UrlFilter", read one variable at a time at each call through the bus's
// setting readers (a read that fails throws the reader's error).
#pragma once

#include "msgbus/msgbus.h"
#include "support/kvd_ptr.h"
#include "urlfilter/url_filter.h"

class CUrlFilterConfig : public QVN::CUrlFilterConfig {
 public:
  // The switch variable of a code, or null outside 0 to 16.
  static const char* SwitchName(std::int32_t code);

  // profile: the profile's own group (the parent of "UrlFilter"); a
  // reference of its own is kept.
  explicit CUrlFilterConfig(QVN::MB::Group* profile);

  std::uint32_t GetMode() override;
  bool IsEnabled(std::int32_t code) override;
  void GetWhiteList(std::vector<std::u16string>& list) override;
  void GetBlackList(std::vector<std::u16string>& list) override;
  void GetTrustList(std::vector<std::u16string>& list) override;

  // A list text cut at ";", empty items dropped, nothing trimmed.
  static void SplitList(const std::u16string& text, std::vector<std::u16string>& list);

 private:
  void ReadList(const char* name, std::vector<std::u16string>& list);
  CKVDPtr<QVN::MB::Group> m_profile;
};
