// The client of the self-protection driver's control device. The device is the stream
// socket ROOT/run/vexlor/dev/Aegil; a request is one frame
//   u32 LE code, u32 LE input length (at most 4096), input bytes
// and the answer one frame
//   u8 ok (0 or 1), u32 LE output length (at most 4096), output bytes.
// Results are Win32-like: true on success, false on failure with the thread's last
// error set where noted.
#pragma once

#include <cstdint>
#include <string>

namespace setup {

constexpr uint32_t kAegilGetVersion = 0x86068;
constexpr uint32_t kAegilGetState = 0x86070;
constexpr uint32_t kAegilSetState = 0x8A06C;
constexpr size_t kAegilMaxFrameData = 4096;
constexpr intptr_t kAegilInvalidHandle = -1;

std::string AegilDevicePath();  // ROOT/run/vexlor/dev/Aegil

// Failures are reported to the sink (when set) as "AegilLib!" + operation + ": " and
// then the message.
void SetAegilDiagnosticSink(void (*sink)(const char* text));

bool AegilGetDriverApiVersion(uint32_t* version);
// Opens the device after checking that the driver's major API version is 1; the
// invalid handle (last error 87 for another version) on failure.
intptr_t AegilOpenManager();
bool AegilGetControlState(intptr_t device, uint32_t* state);
bool AegilSetControlState(intptr_t device, uint8_t state);
void AegilCloseHandle(intptr_t device);

// One request on an open device: false when it cannot be sent, the answer is not a
// whole frame, the driver refused, or its output is not exactly `out_size` bytes.
bool AegilDeviceIoControl(intptr_t device, uint32_t code, const std::string& input, size_t out_size,
                          std::string* output);
// Reads one answer frame from bytes: false when it is not exactly one sound frame.
bool ParseAegilAnswer(const std::string& bytes, bool* ok, std::string* output);
bool ParseAegilRequest(const std::string& bytes, uint32_t* code, std::string* input);

// Registers this client with the self-protection switch of the utilities.
void InstallAegilClient();

}  // namespace setup
