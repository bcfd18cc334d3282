// A queued message: an id and a priority level (1-3, 3 served first).
#pragma once

#include <cstdint>

#include "qvn/refcounter.h"

namespace QVN {

class CMessage : public CRefCounter {
 public:
  CMessage(std::int32_t id, std::int32_t priority) : m_id(id), m_priority(priority) {}

  std::int32_t GetId() const { return m_id; }
  std::int32_t GetPriority() const { return m_priority; }

 protected:
  void OnFinalRelease() override {}

  std::int32_t m_id;
  std::int32_t m_priority;
};

}  // namespace QVN
