// The message-bus connection of the hosting processes, behind a small seam.
//
// CMBConnectorImpl is the module's connector: it joins the bus under an
// application code, hands the application's settings group to a settings
// storage and carries the module's trace. The bus itself is a backend behind
// IBusBackend. The default backend is the message bus: the process registers
// with the configuration store (KVD_LOCAL_ADDRESS, else the store's default
// address), reads its settings there and mirrors its statistics and trace into
// it. For the hosting tests that run without a store, the environment setting
// VXL_HOSTBUS_BACKEND=local selects the local backend instead: settings from
// <root>/etc/localbus/<code>.conf (lines "Group/Subgroup/Name=value"),
// statistics in memory, trace to <root>/var/log/localbus/<code>.log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tvk {
// One object per process (per module), created on first use.
template <class T>
struct singleton {
  static T& instance() {
    static T* object = new T();  // kept to the end: threads may trace while the process exits
    return *object;
  }
};
}  // namespace tvk

namespace vxlbus {

// A statistics variable: set to a value, which its counting rules also see.
class IStatisticsVariable {
 public:
  virtual ~IStatisticsVariable() = default;
  virtual void Set(std::uint64_t value) = 0;
};

// A group of the store's tree, as the settings storages see it.
class IGroup {
 public:
  virtual ~IGroup() = default;
  virtual const std::string& GetName() const = 0;
  // Null when the store lacks the child.
  virtual std::shared_ptr<IGroup> GetGroup(const std::string& name) = 0;
  // False when the variable is missing or holds another type.
  virtual bool GetUInt32(const std::string& name, std::uint32_t* value) = 0;
  virtual std::vector<std::string> GetGroupNames() = 0;
  // Creates a statistics variable in this ("Variables") group with the rules of
  // the given rules group; null when it cannot.
  virtual std::shared_ptr<IStatisticsVariable> CreateStatistics(
      const std::string& name, const std::shared_ptr<IGroup>& rules) = 0;
};

// An application settings storage driven by the connector.
class IVariableContainer {
 public:
  virtual ~IVariableContainer() = default;
  virtual bool CheckContainer(IGroup* group) { return true; }
  virtual bool FillContainer(const std::shared_ptr<IGroup>& group) = 0;
  virtual void ReleaseContainer() = 0;
};

class IBusBackend {
 public:
  virtual ~IBusBackend() = default;
  // Joins the bus; the application's group (null when the store is unreachable).
  virtual std::shared_ptr<IGroup> Join(const std::string& name, int major, int minor) = 0;
  virtual void Leave() = 0;
  virtual bool IsLevelEnabled(int level) = 0;
  virtual void Write(int level, const std::string& source, int line, const std::u16string& text) = 0;
};

// The backends (see above).
std::shared_ptr<IBusBackend> MakeMessageBusBackend();
std::shared_ptr<IBusBackend> MakeLocalBackend();
// The message bus, or the local backend when VXL_HOSTBUS_BACKEND is "local".
std::shared_ptr<IBusBackend> MakeDefaultBackend();
// Replaces the backend of every connection made afterwards (tests); null
// restores the default.
void SetBackendFactory(std::shared_ptr<IBusBackend> (*factory)());

class CMBConnectorImpl {
 public:
  CMBConnectorImpl();
  // code: name "_" major "." minor, such as "VexlorComponentsHost_1.0".
  bool Connect(const std::string& code, IVariableContainer* storage = nullptr);
  bool RegisterContainer(const std::string& code, IVariableContainer* storage);
  void Disconnect();
  bool IsLogLevelEnabled(int level);
  void WriteLog(int level, const char* source, int line, const std::u16string& text);

 private:
  std::mutex mu_;
  std::shared_ptr<IBusBackend> backend_;
  std::shared_ptr<IGroup> root_;
  std::vector<std::pair<IVariableContainer*, std::shared_ptr<IGroup>>> containers_;
  bool connected_ = false;
};

// Reads a setting: throws std::runtime_error with the store's texts when the
// value is missing ("Single setting value is not presented. Path: ...").
std::uint32_t GetUInt32Setting(IGroup* group, const std::string& name, const std::string& path);

}  // namespace vxlbus

// The trace helpers of the module (levels: 0 error, 1 warning, 2 information, 3 debug).
bool IsLogLevelEnabled0();
bool IsLogLevelEnabled2();
bool IsLogLevelEnabled3();
void WriteLog0(const char* source, int line, const std::u16string& text);
void WriteLog2(const char* source, int line, const std::u16string& text);
void WriteLog3(const char* source, int line, const std::u16string& text);

class CTraceScope {
 public:
  CTraceScope(const char* source, int line, const char16_t* name);
  ~CTraceScope();

 private:
  const char* source_;
  int line_;
  const char16_t* name_;
  bool on_;
};

namespace vxlbus {
// UTF-8 <-> UTF-16 for trace texts.
std::u16string Widen(const std::string& s);
std::string Narrow(const std::u16string& s);
}  // namespace vxlbus
