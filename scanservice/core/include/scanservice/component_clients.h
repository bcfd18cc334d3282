// The scan agent's clients of the components in the components host: the
// filter rules, the quarantine, the profile resolver and the incidents
// registrator. Each keeps one interface pointer per calling thread
// (impl::CComponentPtrHolder) and turns the agent's strings and records into
// the BSTRs of the component's COM method. The quarantine's and the incidents
// registrator's calls never fail their caller: one the component cannot take
// now (the components host gone or starting again, not yet joined to the
// store) waits, in order and bounded, and a thread of the client's makes it
// again once a second until the component takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "records/data_info.h"

class IVariableContainer;

namespace VXLCORE {

class IFilter {
 public:
  virtual ~IFilter() = default;
  // True when a filtering rule of the profile matches the data.
  virtual bool IsFiltered(const std::string& application, const std::string& profile, const ScanDataInfo& data,
                          const DetailDataInfo& details) = 0;
  // The name of the profile's filter that the data matches, for the incident; empty when
  // it is not known.
  virtual std::u16string MatchedFilter(const std::string& application, const std::string& profile,
                                       const ScanDataInfo& data, const DetailDataInfo& details) {
    return std::u16string();
  }
};

class IQuarantine {
 public:
  virtual ~IQuarantine() = default;
  virtual void MoveBufferToQuarantine(const std::string& application, const std::u16string& showName,
                                      const std::u16string& source, const std::u16string& destination,
                                      const std::u16string& protocol, const std::u16string& viruses,
                                      const void* data, std::size_t size) = 0;
  virtual void MoveFileToQuarantine(const std::string& application, const std::u16string& showName,
                                    const std::u16string& source, const std::u16string& destination,
                                    const std::u16string& protocol, const std::u16string& viruses,
                                    const std::u16string& path) = 0;
};

class IProfilesResolver {
 public:
  virtual ~IProfilesResolver() = default;
  // True on success; the profile receives the returned name (empty when none came back).
  virtual bool ResolveProfile(const std::string& application, const std::u16string& endPoint,
                              std::string& profile) = 0;
  // The settings object to bind to the application's group, whose store
  // changes reach the answers this client keeps; null when it keeps none.
  virtual IVariableContainer* KeptAnswers(const std::string& /*application*/) { return nullptr; }
};

class IIncidentsRegistrator {
 public:
  virtual ~IIncidentsRegistrator() = default;
  virtual void RegisterIncident(const std::string& application, const std::string& profile,
                                const std::u16string& showName, const std::u16string& source,
                                const std::u16string& destination, const std::u16string& protocol,
                                const std::u16string& threat, std::int32_t action) = 0;
};

}  // namespace VXLCORE

namespace impl {

// "2014-Feb-01 09:05:03": the incident's local date and time.
std::u16string IncidentDateTime(const std::tm& local);

class CVXLFilter : public VXLCORE::IFilter {
 public:
  CVXLFilter();
  ~CVXLFilter() override;
  // Owns its holder: one owner, no copies.
  CVXLFilter(const CVXLFilter&) = delete;
  CVXLFilter& operator=(const CVXLFilter&) = delete;
  // True when the call succeeds and answers VARIANT_TRUE; false otherwise.
  bool IsFiltered(const std::string& application, const std::string& profile, const VXLCORE::ScanDataInfo& data,
                  const VXLCORE::DetailDataInfo& details) override;
  // The answer of the component's GetMatchedFilter; empty when the call fails.
  std::u16string MatchedFilter(const std::string& application, const std::string& profile,
                               const VXLCORE::ScanDataInfo& data, const VXLCORE::DetailDataInfo& details) override;
  void ReleaseAll();

 private:
  struct Holder;
  Holder* holder_;
};

class CVXLProfilesResolver : public VXLCORE::IProfilesResolver {
 public:
  CVXLProfilesResolver();
  ~CVXLProfilesResolver() override;
  // Owns its holder: one owner, no copies.
  CVXLProfilesResolver(const CVXLProfilesResolver&) = delete;
  CVXLProfilesResolver& operator=(const CVXLProfilesResolver&) = delete;
  // A known end point's answer may come from the answers kept (see
  // KeptAnswers), without a call.
  bool ResolveProfile(const std::string& application, const std::u16string& endPoint,
                      std::string& profile) override;
  // Keeps the resolver's answers for the application while the object is
  // bound to its group, by the rules of the resolver's own cache.
  IVariableContainer* KeptAnswers(const std::string& application) override;
  void ReleaseAll();

 private:
  struct Holder;
  Holder* holder_;
};

class CVXLQuarantine : public VXLCORE::IQuarantine {
 public:
  CVXLQuarantine();
  ~CVXLQuarantine() override;
  // Owns its holder: one owner, no copies.
  CVXLQuarantine(const CVXLQuarantine&) = delete;
  CVXLQuarantine& operator=(const CVXLQuarantine&) = delete;
  void MoveBufferToQuarantine(const std::string& application, const std::u16string& showName,
                              const std::u16string& source, const std::u16string& destination,
                              const std::u16string& protocol, const std::u16string& viruses, const void* data,
                              std::size_t size) override;
  void MoveFileToQuarantine(const std::string& application, const std::u16string& showName,
                            const std::u16string& source, const std::u16string& destination,
                            const std::u16string& protocol, const std::u16string& viruses,
                            const std::u16string& path) override;
  // Also gives up the calls that wait (see below) and ends their thread.
  void ReleaseAll();
  // The calls the component did not take when made, waiting to be made again.
  std::size_t Waiting();

 private:
  struct Holder;
  Holder* holder_;
};

class CVXLIncidentsRegistrator : public VXLCORE::IIncidentsRegistrator {
 public:
  CVXLIncidentsRegistrator();
  ~CVXLIncidentsRegistrator() override;
  // Owns its holder: one owner, no copies.
  CVXLIncidentsRegistrator(const CVXLIncidentsRegistrator&) = delete;
  CVXLIncidentsRegistrator& operator=(const CVXLIncidentsRegistrator&) = delete;
  void RegisterIncident(const std::string& application, const std::string& profile, const std::u16string& showName,
                        const std::u16string& source, const std::u16string& destination,
                        const std::u16string& protocol, const std::u16string& threat, std::int32_t action) override;
  // Also gives up the calls that wait (see below) and ends their thread.
  void ReleaseAll();
  // The calls the component did not take when made, waiting to be made again.
  std::size_t Waiting();

 private:
  struct Holder;
  Holder* holder_;
};

}  // namespace impl
