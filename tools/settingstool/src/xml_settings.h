// The XML settings file: a schema-checked document of applications, groups
// and typed variables in the namespace "urn:vxl", addressed by the same
// setting paths as the store. Built on libxml2 (DOM, XPath, XML Schema).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <libxml/tree.h>
#include <libxml/xpath.h>

namespace settingstool {

class StoreSettings;

// One setting of the document: the "vxl:kvd_value" element of a variable (or
// the "vxl:kvd_group" element of a group path). Every failure throws.
class XmlSetting {
 public:
  XmlSetting(std::string path, xmlNodePtr node) : path_(std::move(path)), node_(node) {}

  int GetType() const;  // store value-type code
  std::int32_t GetInt32() const;
  std::uint32_t GetUInt32() const;
  bool GetBoolean() const;
  std::string GetString() const;
  std::string GetPassword() const;
  std::uint32_t GetAttributes() const;

  XmlSetting& SetInt32(std::int32_t value);
  XmlSetting& SetUInt32(std::uint32_t value);
  XmlSetting& SetBoolean(bool value);
  XmlSetting& SetString(const std::string& utf8);
  XmlSetting& SetPassword(const std::string& utf8);
  void SetAttributes(std::uint32_t attributes);

  xmlNodePtr node() const { return node_; }

 private:
  std::string ReadText(int type) const;
  XmlSetting& Write(const std::string& text, const char* typeName);
  std::string path_;
  xmlNodePtr node_;
};

class XmlSettings {
 public:
  // The schema file is loaded by this name (by default the bare name, from
  // the current folder).
  explicit XmlSettings(std::string schemaPath = "VXLSettingsSetSchema.xsd");
  ~XmlSettings();
  XmlSettings(const XmlSettings&) = delete;
  XmlSettings& operator=(const XmlSettings&) = delete;

  // Loads and validates the file, or makes a new document when it does not
  // exist. On false, *error says why.
  bool Open(const std::string& path, std::string* error);
  // Writes the document back to the path given to Open (through a temporary
  // file beside it, so a failed save leaves the old file whole).
  bool Save();
  void Close();
  bool IsOpen() const { return doc_ != nullptr; }

  // The setting for a path, creating missing elements (a created variable is
  // marked "shared"). Throws std::runtime_error for an invalid path.
  XmlSetting GetSingleSetting(const std::string& path);

  // Writes the built-in default tree into the document.
  void WriteDefaults();

  // Copies every variable into the store. False after a failure (already
  // reported through the reporter) or when the document has no root.
  bool ApplyToStore(StoreSettings& store, const std::function<void(const std::string&)>& report);

  // Setting paths below the root, in document order ("/app/group/var"; empty
  // groups end with "/").
  std::vector<std::string> CollectSettingPaths() const;

 private:
  xmlDocPtr doc_ = nullptr;
  xmlXPathContextPtr xpath_ = nullptr;  // with the prefix "vxl" bound
  std::string path_;
  std::string schema_path_;
};

// Splits a setting path into its names; throws for a path of fewer than two
// names or a name that holds a character of "[]@='\"" or a control character.
std::vector<std::string> SplitSettingPath(const std::string& path);
// The XPath of a setting path's element, relative to the root element.
std::string PathToXPath(const std::string& path);

}  // namespace settingstool
