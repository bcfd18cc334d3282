// The agent side of a proceeded object: the stages run on the COM object's
// records, and what the scan stage leaves for the action stage is kept here.
#pragma once

#include <cstdint>

#include "qvn/refcounter.h"
#include "records/data_info.h"
#include "scanservice/scan_agent.h"

namespace VXLCORE {

class CVXLProceededObject : public QVN::IBase {
 public:
  virtual HRESULT MakeScan() = 0;
  virtual HRESULT MakeAction() = 0;
};

// A new agent-side object (count 1) over the COM object's members; its last
// Release writes the volume of the data to the loading statistics.
CVXLProceededObject* CreateProceededObjectImpl(CVXLScanAgentImpl* agent, DataObject* request, ScanDataInfo* info,
                                               DetailDataInfo* details, std::uint32_t* executed,
                                               ProceedResultInfo* results, UpdatedDataInfo* updated);

}  // namespace VXLCORE
