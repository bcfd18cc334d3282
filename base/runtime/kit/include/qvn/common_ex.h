// The exception framework of the in-house library: every exception carries an
// integer code and a text. CCommonEx itself can be thrown with a text; the
// library's own exception classes take their texts from a table of messages:
//
//   class CFooEx : public virtual QVN::CCommonEx {};
//   class CFooExImpl : public QVN::CCommonExImpl<CFooExImpl>, public CFooEx {
//    public:
//     explicit CFooExImpl(int code = 0) : CCommonExImpl(code) { Init(); }
//     void InitMessages(Messages& m) const override { m[1] = "Foo failed!"; }
//   };
//   CFooExImpl(0).Raise(1);  // throws CFooExImpl with code 1 and "Foo failed!"
//
// Text(), Code() and Check() are the same facts for callers that know codes as
// unsigned 32-bit numbers; an implementation loads its table in LoadTable (by
// default InitMessages) and raises from Check unless the code is accepted.
#pragma once

#include <boost/unordered_map.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace QVN {

class CCommonEx {
 public:
  CCommonEx() = default;
  explicit CCommonEx(std::string text) : text_(std::move(text)) {}
  virtual ~CCommonEx() = default;
  virtual const std::string& GetErrorText() const { return text_; }
  virtual int GetErrorCode() const { return code_; }
  // Stores the code and throws the exception again with it.
  virtual void Raise(int code) {
    code_ = code;
    throw CCommonEx(*this);
  }
  // The exception's text (narrow, UTF-8).
  const char* GetMessage() const { return GetErrorText().c_str(); }
  virtual const char* Text() const { return GetErrorText().c_str(); }
  virtual uint32_t Code() const { return static_cast<uint32_t>(GetErrorCode()); }
  // Stores the code; raises (as Raise does) unless the code is accepted. The base accepts none.
  virtual void Check(uint32_t code) { Raise(static_cast<int>(code)); }

 private:
  std::string text_;
  int code_ = 0;
};

// T is the most derived exception class; it derives from CCommonExImpl<T>, has a
// constructor from a code that calls Init(), and overrides InitMessages.
template <class T>
class CCommonExImpl : public virtual CCommonEx {
 public:
  typedef boost::unordered_map<int, std::string> Messages;

  const std::string& GetErrorText() const override { return text_; }
  int GetErrorCode() const override { return code_; }
  // Stores the code here and throws a new exception of the most derived class with it.
  void Raise(int code) override {
    code_ = code;
    throw T(code);
  }
  virtual void InitMessages(Messages&) const {}
  // Loads the code table; by default the messages of InitMessages.
  virtual void LoadTable(Messages& m) const { InitMessages(m); }

  // Codes that Check lets pass (empty: every code raises, 0 included).
  std::set<uint32_t>& Accepted() { return accepted_; }
  void Check(uint32_t code) override {
    code_ = static_cast<int>(code);
    if (accepted_.count(code)) return;
    throw T(static_cast<int>(code));
  }

  // A copy takes the table, the code, the text and the accepted codes.
  CCommonExImpl(const CCommonExImpl& other)
      : CCommonEx(), messages_(other.messages_), code_(other.code_), text_(other.text_),
        accepted_(other.accepted_) {}

 protected:
  explicit CCommonExImpl(int code) : code_(code) {}
  // The table of the most derived class, then the text for the code ("Unknown
  // error" when the table has none); the table is built anew for each exception.
  void Init() {
    messages_ = Messages(16);
    messages_.max_load_factor(1.0f);
    LoadTable(messages_);
    auto it = messages_.find(code_);
    text_ = it == messages_.end() ? std::string("Unknown error") : it->second;
  }

 private:
  Messages messages_;
  int code_;
  std::string text_;
  std::set<uint32_t> accepted_;
};

}  // namespace QVN
