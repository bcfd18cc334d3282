// The check of a message the mail filters held, once it is complete (POP3's retrieval,
// SMTP's DATA): RunMessageCheck, a check that delivers nothing when it throws (the last
// rebuild of a held message finding no room for its file): the failure is traced under
// the caller's file name and the check counts as one that did not deliver, so that the
// caller tells the client as for any other lack of room; CheckHeldMessage, the whole
// step both filters take, which says what the client is to be told.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "framework/held_files.h"
#include "framework/isa_mime_scanner.h"
#include "support/trace.h"
#include "win/utf8.h"

namespace isa {

template <class F>
bool RunMessageCheck(const char16_t* file, F&& check) {
  try {
    return check();
  } catch (const std::exception& e) {
    if (IsLogLevelEnabled0()) WriteLog0(file, __LINE__, vxl::FromUtf8(std::string("The message check failed: ") + e.what()));
  } catch (...) {
    if (IsLogLevelEnabled0()) WriteLog0(file, __LINE__, u"The message check failed.");
  }
  return false;
}

// What became of a held message's check.
enum class HeldCheck {
  kDelivered,     // checked: `deliver` got the message as it is to be delivered
  kNotDelivered,  // the check failed (the scanning service failed or could not be reached)
  kNoRoom,        // there is no room to hold the message, a rebuilt part or a part's scan copy
  kUnavailable,   // the file storage is not there to hold it (the disk is not full)
  kBusy,          // the busy scanning service could not check it: to be tried again
  kMissing,       // the engine or the scanning service was not there: scanner.LastMessageMissing() says which
  kRefused,       // the policy refused it as a whole: scanner.LastMessageRefusal() says why
};

// For kNoRoom: the bound of what is held that the check met (a rebuilt message's or a part's
// scan copy's), empty when there was no room for another cause.
inline std::string HeldBound(CHeldFiles& held, const CISAMimeScanner& scanner) {
  std::string bound = held.TakeBound();
  return bound.empty() ? scanner.LastMessageBound() : bound;
}

// Checks the message `piece` holds (its spool, read as a mapping of its file, with rebuilt
// parts through the held files' builders, or its bytes in memory; both are given up) with
// `scanner`; `deliver` gets the checked message. Failures are traced under `file`. For
// kNoRoom, held.TakeBound() then names the bound of what is held that a rebuilt message met.
template <class Piece>
HeldCheck CheckHeldMessage(CISAMimeScanner& scanner, CHeldFiles& held, Piece& piece,
                           const CISAMimeScanner::Deliver& deliver, const char16_t* file) {
  held.TakeNoRoom();
  held.TakeUnavailable();
  held.TakeBound();
  bool delivered = false;
  if (piece.spooled) {
    std::shared_ptr<const Mail::CBuffer> buffer = CHeldFiles::BufferOf(*piece.spooled, file);
    piece.spooled.reset();
    if (!buffer) {
      held.TakeNoRoom();
      held.TakeUnavailable();
      return HeldCheck::kNoRoom;
    }
    delivered = RunMessageCheck(file, [&] { return scanner.ScanMessage(std::move(buffer), held.Builders(), deliver); });
  } else {
    delivered = RunMessageCheck(file, [&] { return scanner.ScanMessage(std::move(piece.bytes), deliver); });
  }
  if (delivered) return HeldCheck::kDelivered;
  // A check that failed since a rebuilt message found no room.
  if (held.TakeNoRoom()) return held.TakeUnavailable() ? HeldCheck::kUnavailable : HeldCheck::kNoRoom;
  // A check that failed for want of room for a part's scan copy (or the scanning service's
  // own), or that found the file storage for that copy not there.
  if (scanner.LastMessageNoRoom()) return HeldCheck::kNoRoom;
  if (scanner.LastMessageStorageDown()) return HeldCheck::kUnavailable;
  if (scanner.LastMessageBusy()) return HeldCheck::kBusy;
  if (scanner.LastMessageMissing() != CISAMimeScanner::Missing::kNone) return HeldCheck::kMissing;
  if (scanner.LastMessageRefusal() != CISAMimeScanner::Refusal::kNone) return HeldCheck::kRefused;
  return HeldCheck::kNotDelivered;
}

}  // namespace isa
