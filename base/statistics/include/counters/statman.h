// The statistics library: typed statistics variables whose settings aggregate the
// written values once a second and report them to the process's listeners.
//
// Entry point: CreateSMContainer() -> Container; GetInterface(IID_InstanceManager)
// -> InstanceManager; GetStatisticsManager(name) -> StatisticsManager;
// GetStatisticsVariable(name, type) -> StatisticsVariable. Every object handed
// out is reference-counted (count 1 when new; AddRef/Release return the new
// count). Virtual slot order is part of the library's binary interface.
#pragma once

#include <cstdint>

#include "com/guid.h"
#include "qvn/refcounter.h"

namespace QVN {
namespace statman {

// Variable type codes (StatisticsVariable::GetType) and value kinds
// (StatisticsValue::GetType, which adds 6 string and 7 Boolean; -1 none yet).
enum DataType : int {
  QVN_DATA_TYPE_INT32 = 0,
  QVN_DATA_TYPE_INT64 = 1,
  QVN_DATA_TYPE_UINT32 = 2,
  QVN_DATA_TYPE_UINT64 = 3,
  QVN_DATA_TYPE_FLOAT = 4,
  QVN_DATA_TYPE_DOUBLE = 5,
  QVN_DATA_TYPE_STRING = 6,
  QVN_DATA_TYPE_BOOL = 7,
  QVN_DATA_TYPE_NONE = -1,
};

// Aggregation of a setting (StatisticsVariable::AddSetting).
enum StatisticsFunction : int {
  Sum = 0,
  Counter = 1,
  Average = 2,
  Minimum = 3,
  Maximum = 4,
};

// Result codes.
enum : int {
  SM_OK = 0,
  SM_INVALID_PARAMETER = 1,
  SM_NOT_FOUND = 2,
  SM_UNKNOWN_INTERFACE = 4,
  SM_TYPE_MISMATCH = 5,
  SM_NOT_SUPPORTED = 6,
};

// {FBD3962B-D5B5-43E9-996A-15E6A12D5B53}
inline constexpr GUID IID_InstanceManager = {
    0xFBD3962B, 0xD5B5, 0x43E9, {0x99, 0x6A, 0x15, 0xE6, 0xA1, 0x2D, 0x5B, 0x53}};

class StatisticsManager;
class StatisticsVariable;

// A list of names, filled once.
class StringList : public IBase {
 public:
  // The item, or null when index is not below the count.
  virtual const char* GetAt(std::uint32_t index) = 0;
  virtual std::uint32_t GetCount() = 0;
};

// Implemented by the process: receives the manager's error reports (a code and
// a text) on the thread of the failing call.
class StatisticsErrorHandler {
 public:
  virtual ~StatisticsErrorHandler() = default;
  virtual void OnError(std::uint32_t code, const char* text) = 0;
};

// One reported value: a setting's result (named after the setting) or a
// published value (empty name). Valid only during the listener call.
class StatisticsValue {
 public:
  virtual ~StatisticsValue() = default;
  virtual const char* GetName() const = 0;
  virtual int GetType() const = 0;
  virtual std::int32_t GetInt32() const = 0;
  virtual std::int64_t GetInt64() const = 0;
  virtual std::uint32_t GetUInt32() const = 0;
  virtual std::uint64_t GetUInt64() const = 0;
  virtual float GetFloat() const = 0;
  virtual double GetDouble() const = 0;
  virtual bool GetBool() const = 0;
  virtual const char* GetString() const = 0;
};

// Implemented by the process. OnValue for setting results runs on the manager's
// result thread, once per report; for published values and OnSettingRemoved on
// the caller's thread.
class StatisticsVariableEventsListener {
 public:
  virtual ~StatisticsVariableEventsListener() = default;
  virtual void OnValue(StatisticsVariable* variable, const StatisticsValue* value) = 0;
  virtual void OnSettingRemoved(StatisticsVariable* variable, const char* setting) = 0;
  // On the result thread, once after the setting results of one per-second step
  // (OnValue calls with a named value) were all delivered, for each listener that
  // one of them reached: a listener may hand a second's results on together.
  virtual void OnStepDelivered() {}
};

class StatisticsVariable : public IBase {
 public:
  virtual int AddEventsListener(StatisticsVariableEventsListener* listener) = 0;
  virtual int RemoveEventsListener(StatisticsVariableEventsListener* listener) = 0;
  virtual const char* GetName() = 0;
  virtual int GetType() = 0;
  // 0 added (replacing a setting of that name), 1 bad name, 6 variable type
  // without settings.
  virtual int AddSetting(const char* name, int function, int interval, int rate, int window) = 0;
  virtual int GetSettingNames(StringList** names) = 0;
  virtual int RemoveSetting(const char* name) = 0;
  virtual int ResetSetting(const char* name) = 0;
  virtual void WriteInt32(std::int32_t value) = 0;
  virtual void WriteInt64(std::int64_t value) = 0;
  virtual void WriteUInt32(std::uint32_t value) = 0;
  virtual void WriteUInt64(std::uint64_t value) = 0;
  virtual void WriteFloat(float value) = 0;
  virtual void WriteDouble(double value) = 0;
  virtual void PublishInt32(std::int32_t value) = 0;
  virtual void PublishInt64(std::int64_t value) = 0;
  virtual void PublishUInt32(std::uint32_t value) = 0;
  virtual void PublishUInt64(std::uint64_t value) = 0;
  virtual void PublishFloat(float value) = 0;
  virtual void PublishDouble(double value) = 0;
  virtual void PublishString(const char* value) = 0;
  virtual void PublishBool(bool value) = 0;
};

class StatisticsManager : public IBase {
 public:
  virtual const char* GetName() = 0;
  virtual int AddErrorHandler(StatisticsErrorHandler* handler) = 0;
  virtual int RemoveErrorHandler(StatisticsErrorHandler* handler) = 0;
  // 0 found or created, 5 exists with another type (still handed out), 1 bad name.
  virtual int GetStatisticsVariable(const char* name, int type, StatisticsVariable** variable) = 0;
  virtual int GetVariableType(const char* name, int* type) = 0;
  virtual int GetVariableNames(StringList** names) = 0;
  // 0 removed, 2 no such variable (also reported to the error handlers).
  virtual int RemoveStatisticsVariable(const char* name) = 0;
};

class InstanceManager : public IBase {
 public:
  virtual int GetStatisticsManager(const char* name, StatisticsManager** manager) = 0;
  virtual int GetStatisticsManagerNames(StringList** names) = 0;
  virtual int RemoveStatisticsManager(const char* name) = 0;
  virtual int StartTimer() = 0;
};

class Container : public IBase {
 public:
  // 0 with the instance manager for IID_InstanceManager, 1 null out-pointer,
  // 4 any other id.
  virtual int GetInterface(const GUID& iid, InstanceManager** out) = 0;
};

}  // namespace statman
}  // namespace QVN

extern "C" QVN::statman::Container* CreateSMContainer();
