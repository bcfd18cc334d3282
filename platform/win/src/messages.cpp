// The system's message table (win/messages.h).
#include "win/messages.h"

#include <unordered_map>

namespace vxl {

namespace {

// Gives the code-to-text map by reference. Nothing changes it once it is built, so lookups from
// several threads need no lock. The values point at string literals, which live as long as the
// program, so nobody owns or frees them.
const std::unordered_map<DWORD, const char16_t*>& Table() {
  // Built on the first call; the language makes other threads that arrive meanwhile wait until it
  // is complete. Keys must stay unique: of two entries with the same code only one would be kept,
  // with no error to show for it. The texts carry no line end, because SystemMessage adds it, so a
  // new entry must not bring its own.
  static const std::unordered_map<DWORD, const char16_t*> table = {
      {0, u"The operation completed successfully."},
      {1, u"Incorrect function."},
      {2, u"The system cannot find the file specified."},
      {3, u"The system cannot find the path specified."},
      {4, u"The system cannot open the file."},
      {5, u"Access is denied."},
      {6, u"The handle is invalid."},
      {8, u"Not enough memory resources are available to process this command."},
      {13, u"The data is invalid."},
      {14, u"Not enough memory resources are available to complete this operation."},
      {18, u"There are no more files."},
      {21, u"The device is not ready."},
      {31, u"A device attached to the system is not functioning."},
      {32, u"The process cannot access the file because it is being used by another process."},
      {33, u"The process cannot access the file because another process has locked a portion of the file."},
      {38, u"Reached the end of the file."},
      {50, u"The request is not supported."},
      {80, u"The file exists."},
      {87, u"The parameter is incorrect."},
      {109, u"The pipe has been ended."},
      {112, u"There is not enough space on the disk."},
      {122, u"The data area passed to a system call is too small."},
      {123, u"The filename, directory name, or volume label syntax is incorrect."},
      {145, u"The directory is not empty."},
      {183, u"Cannot create a file when that file already exists."},
      {206, u"The filename or extension is too long."},
      {231, u"All pipe instances are busy."},
      {232, u"The pipe is being closed."},
      {234, u"More data is available."},
      {259, u"No more data is available."},
      {267, u"The directory name is invalid."},
      {995, u"The I/O operation has been aborted because of either a thread exit or an application request."},
      {997, u"Overlapped I/O operation is in progress."},
      {1004, u"Invalid flags."},
      {1010, u"The configuration registry key is invalid."},
      {1018, u"Illegal operation attempted on a registry key that has been marked for deletion."},
      {1051, u"A stop control has been sent to a service that other running services are dependent on."},
      {1052, u"The requested control is not valid for this service."},
      {1053, u"The service did not respond to the start or control request in a timely fashion."},
      {1054, u"A thread could not be created for the service."},
      {1056, u"An instance of the service is already running."},
      {1057, u"The account name is invalid or does not exist, or the password is invalid for the account name specified."},
      {1058, u"The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
      {1060, u"The specified service does not exist as an installed service."},
      {1061, u"The service cannot accept control messages at this time."},
      {1062, u"The service has not been started."},
      {1063, u"The service process could not connect to the service controller."},
      {1066, u"The service has returned a service-specific error code."},
      {1067, u"The process terminated unexpectedly."},
      {1072, u"The specified service has been marked for deletion."},
      {1073, u"The specified service already exists."},
      {1113, u"No mapping for the Unicode character exists in the target multi-byte code page."},
      {1223, u"The operation was canceled by the user."},
      {1314, u"A required privilege is not held by the client."},
      {1460, u"This operation returned because the timeout period expired."},
      {1722, u"The RPC server is unavailable."},
      {1726, u"The remote procedure call failed."},
      {1813, u"The specified resource type cannot be found in the image file."},
      {1814, u"The specified resource name cannot be found in the image file."},
  };
  return table;
}

}  // namespace

// Looks the code up and returns a fresh string that the caller owns. The last-error value is
// neither read nor changed here; the code to explain has to be passed in.
std::u16string SystemMessage(DWORD code) {
  auto it = Table().find(code);
  // A code without an entry, such as 7, gives an empty string with no line end, so a caller can
  // tell an unknown code by testing for empty. Code 0 does have an entry and gives its success
  // text.
  if (it == Table().end()) return std::u16string();
  // The line end is the one Windows puts after its own system messages. Code 5 gives "Access is
  // denied." and then CR LF, 19 units in all; a caller that builds the text into a longer line has
  // to strip the last two.
  return std::u16string(it->second) + u"\r\n";
}

}  // namespace vxl
