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
#pragma once

#include <boost/unordered_map.hpp>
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

  // A copy takes the code and the text only.
  CCommonExImpl(const CCommonExImpl& other) : CCommonEx(), code_(other.code_), text_(other.text_) {}

 protected:
  explicit CCommonExImpl(int code) : code_(code) {}
  // The table of the most derived class, then the text for the code ("Unknown
  // error" when the table has none); the table is built anew for each exception.
  void Init() {
    messages_.clear();
    InitMessages(messages_);
    auto it = messages_.find(code_);
    text_ = it == messages_.end() ? std::string("Unknown error") : it->second;
  }

 private:
  Messages messages_;
  int code_;
  std::string text_;
};

}  // namespace QVN
