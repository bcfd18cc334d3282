// A CSS length in pixels, or automatic.
#pragma once
#include <string>

namespace Wt {

class WLength {
 public:
  WLength() = default;  // automatic
  WLength(double pixels) : auto_(false), px_(pixels) {}
  WLength(int pixels) : auto_(false), px_(pixels) {}
  static const WLength Auto;
  bool isAuto() const { return auto_; }
  // Also 0 for an automatic length; isAuto() tells that apart from 0 pixels.
  double value() const { return px_; }
  std::string cssText() const;
  // Two automatic lengths are equal without comparing pixels; an automatic one never equals a
  // fixed one, even 0 pixels.
  bool operator==(const WLength& o) const { return auto_ == o.auto_ && (auto_ || px_ == o.px_); }
  bool operator!=(const WLength& o) const { return !(*this == o); }

 private:
  bool auto_ = true;
  double px_ = 0;
};

}  // namespace Wt
