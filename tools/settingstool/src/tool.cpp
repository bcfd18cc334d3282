#include "tool.h"

#include <cstdlib>
#include <stdexcept>

#include "numbers.h"
#include "store_settings.h"
#include "tool_log.h"
#include "xml_settings.h"

namespace settingstool {
namespace {

// A failure that ends the run with its own exit code.
struct CodedFailure : std::runtime_error {
  CodedFailure(int code, const std::string& text)
      : std::runtime_error(":" + std::to_string(code) + ":" + text), code(code), detail(text) {}
  int code;
  std::string detail;
};

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

struct Login {
  std::string user;
  std::string password;
};

Login DefaultLogin() { return {Env("SETTINGSTOOL_USER", "root"), Env("SETTINGSTOOL_PASSWORD", "kqzpt")}; }

bool KnownType(const std::string& t) { return t == "int" || t == "uint" || t == "bool" || t == "str" || t == "pwd"; }

std::uint32_t AttributeOf(const std::string& a) { return a == "shared" ? kAttrShared : kAttrDefault; }

void LogTypeAndValue(const std::string& type, const std::string& value) {
  Log("TYPE: " + type);
  Log(type == "pwd" ? std::string("VALUE: ") : "VALUE: " + value);
}

// The store and its connection, for one run.
struct Store {
  StoreSettings settings;
  StoreConnector connector;
  ~Store() { connector.Disconnect(); }

  void Connect(const Login& login) {
    if (!connector.Connect(&settings, QVN::MS::LocalManagementAddress(), login.user, login.password)) {
      connector.Disconnect();
      throw CodedFailure(4, "");
    }
  }
};

void OpenXml(XmlSettings& xml, const std::string& file) {
  std::string error;
  if (!xml.Open(file, &error)) throw CodedFailure(6, error);
}

void SaveXml(XmlSettings& xml, const std::string& file) {
  if (!xml.Save()) throw CodedFailure(6, "XML settings file can not be saved: " + file);
}

int GenerateToStore() {
  Store store;
  store.Connect(DefaultLogin());
  bool complete = store.settings.WriteDefaults();
  store.connector.Disconnect();
  return complete ? 0 : 2;
}

int GenerateToXml(const std::string& file) {
  XmlSettings xml;
  OpenXml(xml, file);
  xml.WriteDefaults();
  SaveXml(xml, file);
  xml.Close();
  return 0;
}

int ImportXml(const std::string& file, const Login& login) {
  Store store;
  store.Connect(login);
  XmlSettings xml;
  std::string error;
  if (!xml.Open(file, &error)) {
    store.connector.Disconnect();
    throw CodedFailure(6, error);
  }
  bool ok = xml.ApplyToStore(store.settings, [](const std::string& text) { Report(text); });
  store.connector.Disconnect();
  xml.Close();
  if (!ok) throw CodedFailure(5, "");
  return 0;
}

int SetInStore(const std::string& type, const std::string& attribute, const std::string& path,
               const std::string& value) {
  Log("BEGIN FROM_CMD_TO_KVD");
  if (!KnownType(type)) {
    Report("Unknown setting type: " + type);
    return 3;
  }
  Store store;
  store.Connect(DefaultLogin());
  Log("PATH: " + path);
  StoreSetting setting = store.settings.GetSingleSetting(path);
  LogTypeAndValue(type, value);
  if (type == "int") setting.SetInt32(ParseInt32(value));
  else if (type == "uint") setting.SetUInt32(ParseUInt32(value));
  else if (type == "bool") setting.SetBoolean(value == "true");
  else if (type == "str") setting.SetString(value);
  else setting.SetPassword(value);
  Log("ATTRIBUTE: " + attribute);
  setting.SetAttributes(AttributeOf(attribute));
  store.connector.Disconnect();
  Log("FROM_CMD_TO_KVD SUCCESSFUL COMPLETE");
  return 0;
}

int SetInXml(const std::string& file, const std::string& type, const std::string& attribute,
             const std::string& path, const std::string& value) {
  Log("BEGIN FROM_CMD_TO_XML");
  if (!KnownType(type)) {
    Report("Unknown setting type: " + type);
    return 3;
  }
  Log("XML: " + file);
  XmlSettings xml;
  OpenXml(xml, file);
  Log("PATH: " + path);
  XmlSetting setting = xml.GetSingleSetting(path);
  LogTypeAndValue(type, value);
  if (type == "int") setting.SetInt32(ParseInt32(value));
  else if (type == "uint") setting.SetUInt32(ParseUInt32(value));
  else if (type == "bool") setting.SetBoolean(value == "true");
  else if (type == "str") setting.SetString(value);
  else setting.SetPassword(value);
  Log("ATTRIBUTE: " + attribute);
  setting.SetAttributes(AttributeOf(attribute));
  SaveXml(xml, file);
  xml.Close();
  Log("FROM_CMD_TO_XML SUCCESSFUL COMPLETE");
  return 0;
}

int Dispatch(const std::vector<std::string>& a) {
  const std::size_t n = a.size();
  if (n >= 2 && a[0] == "-l" && a[1] == "xml") Log("Parse_command_line FROM_XML_TO_KVD argc: " + std::to_string(n));
  if (n < 2) return 3;
  if (a[0] == "-g" && a[1] == "kvd" && n == 2) return GenerateToStore();
  if (a[0] == "-g" && a[1] == "xml" && n == 3) return GenerateToXml(a[2]);
  if (a[0] == "-l" && a[1] == "xml" && n == 3) return ImportXml(a[2], DefaultLogin());
  if (a[0] == "-l" && a[1] == "xml" && n == 5) return ImportXml(a[2], Login{a[3], a[4]});
  if (a[0] == "-s" && a[1] == "kvd" && n == 6) return SetInStore(a[2], a[3], a[4], a[5]);
  if (a[0] == "-s" && a[1] == "xml" && n == 7) return SetInXml(a[2], a[3], a[4], a[5], a[6]);
  return 3;
}

}  // namespace

int RunTool(const std::vector<std::string>& args) {
  try {
    return Dispatch(args);
  } catch (const CodedFailure& f) {
    if (!f.detail.empty()) Report(f.detail);
    return f.code;
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (text.empty()) {
      Report("Unknown STL error.");
      return 1;
    }
    // A coded failure from elsewhere: ":" code ":" ...
    std::size_t second = text.size() > 1 && text[0] == ':' ? text.find(':', 1) : std::string::npos;
    if (second != std::string::npos) {
      try {
        return ParseInt32(text.substr(1, second - 1));
      } catch (const std::exception&) {
        return 2;
      }
    }
    Report(text);
    return 2;
  } catch (...) {
    Report("Unknown error.");
    return 1;
  }
}

}  // namespace settingstool
