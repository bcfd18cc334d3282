#include "xml_settings.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <sys/stat.h>
#include <unistd.h>

#include "default_tree.h"
#include "numbers.h"
#include "win/durable_file.h"
#include "store_settings.h"

namespace settingstool {
namespace {

const char kNs[] = "urn:vxl";
const char kXsiNs[] = "http://www.w3.org/2001/XMLSchema-instance";
const char kSchemaLocation[] = "urn:vxl VXLSettingsSetSchema.xsd";

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The first error reported by the library while an operation runs.
struct ErrorCapture {
  bool seen = false;
  int code = 0;
  int line = -1;
  std::string message;
};
ErrorCapture* g_capture = nullptr;

void OnXmlError(void*, xmlErrorPtr e) {
  if (!g_capture || g_capture->seen || !e) return;
  g_capture->seen = true;
  g_capture->code = e->code;
  g_capture->line = e->line > 0 ? e->line : -1;
  g_capture->message = e->message ? e->message : "";
}

struct CaptureScope {
  explicit CaptureScope(ErrorCapture* c) { g_capture = c; }
  ~CaptureScope() { g_capture = nullptr; }
};

void QuietLibrary() {
  static const bool once = [] {
    xmlInitParser();
    xmlLineNumbersDefault(1);
    xmlSetStructuredErrorFunc(nullptr, OnXmlError);
    return true;
  }();
  (void)once;
}

// Parse errors are reported as failure codes of the facility used for XML
// errors, with the library's error number in the low bits.
std::int32_t ErrorCode(int libraryCode) {
  return static_cast<std::int32_t>(0xC00C0000u | (static_cast<std::uint32_t>(libraryCode) & 0xFFFFu));
}

std::string Reason(const std::string& message) {
  std::string r = message;
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
  return r + "\r\n";
}

std::string Text(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// The attribute value without namespace, if the attribute is there.
bool GetAttr(xmlNodePtr node, const char* name, std::string* out) {
  xmlChar* v = xmlGetNoNsProp(node, X(name));
  if (!v) return false;
  *out = Text(v);
  xmlFree(v);
  return true;
}

bool IsVxlElement(xmlNodePtr n, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(n->ns->href), kNs) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

xmlXPathContextPtr NewContext(xmlDocPtr doc) {
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (ctx) xmlXPathRegisterNs(ctx, X("vxl"), X(kNs));
  return ctx;
}

// The first node the XPath selects from the document node, or null.
xmlNodePtr SelectSingle(xmlXPathContextPtr ctx, xmlDocPtr doc, const std::string& xpath) {
  if (!ctx) return nullptr;
  ctx->node = reinterpret_cast<xmlNodePtr>(doc);
  xmlNodePtr found = nullptr;
  xmlXPathObjectPtr res = xmlXPathEvalExpression(X(xpath.c_str()), ctx);
  if (res && res->type == XPATH_NODESET && res->nodesetval && res->nodesetval->nodeNr > 0)
    found = res->nodesetval->nodeTab[0];
  if (res) xmlXPathFreeObject(res);
  return found;
}

struct Step {
  const char* qname;  // "vxl:..."
  std::string name;   // kvd_name, empty for the value element
};

std::vector<Step> Steps(const std::string& path) {
  std::vector<std::string> names = SplitSettingPath(path);
  bool group = !path.empty() && path.back() == '/';
  std::vector<Step> steps;
  steps.push_back({"vxl:vxl_app_settings", names[0]});
  std::size_t lastGroup = group ? names.size() : names.size() - 1;
  for (std::size_t i = 1; i < lastGroup; ++i) steps.push_back({"vxl:kvd_group", names[i]});
  if (!group) {
    steps.push_back({"vxl:kvd_variable", names.back()});
    steps.push_back({"vxl:kvd_value", std::string()});
  }
  return steps;
}

std::string StepText(const Step& s) {
  return s.name.empty() ? std::string(s.qname) : std::string(s.qname) + "[@kvd_name='" + s.name + "']";
}

std::string JoinSteps(const std::vector<Step>& steps, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += "/";
    out += StepText(steps[i]);
  }
  return out;
}

void Collect(xmlNodePtr el, bool isRoot, std::vector<std::string>* out) {
  std::string name;
  if (!isRoot && !GetAttr(el, "kvd_name", &name)) return;
  std::vector<xmlNodePtr> named;
  bool hasValue = false;
  for (xmlNodePtr c = el->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (xmlHasNsProp(c, X("kvd_name"), nullptr)) named.push_back(c);
    else if (IsVxlElement(c, "kvd_value")) hasValue = true;
  }
  out->clear();
  if (named.empty()) {
    out->push_back(hasValue ? name : name + "/");
    return;
  }
  for (xmlNodePtr c : named) {
    std::vector<std::string> sub;
    Collect(c, false, &sub);
    for (const std::string& s : sub) out->push_back(name + "/" + s);
  }
}

}  // namespace

std::vector<std::string> SplitSettingPath(const std::string& path) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) names.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  bool bad = names.size() < 2;
  for (const std::string& n : names)
    for (unsigned char c : n)
      if (c < 0x20 || c == 0x7F || std::strchr("[]@='\"", c)) bad = true;
  if (bad) throw std::runtime_error("Setting path \"" + path + "\" is not valid.");
  return names;
}

std::string PathToXPath(const std::string& path) {
  std::vector<Step> steps = Steps(path);
  return JoinSteps(steps, 0, steps.size());
}

// ---- accessor ----

int XmlSetting::GetType() const {
  std::string type;
  if (!node_ || node_->type != XML_ELEMENT_NODE || !GetAttr(node_, "kvd_type", &type))
    throw std::runtime_error("XML setting value type can not be read. Path: " + path_ + "; HR = " +
                             std::to_string(node_ ? 1 : 0));
  if (type == "int32") return kInt32;
  if (type == "uint32") return kUInt32;
  if (type == "boolean") return kBoolean;
  if (type == "string") return kString;
  if (type == "password") return kPassword;
  throw std::runtime_error("XML setting value type does not supported. Path: " + path_ + "; Type: " + type +
                           "; HR = 0");
}

std::string XmlSetting::ReadText(int type) const {
  if (!node_ || GetType() != type)
    throw std::runtime_error("XML setting value can not be read. Path: " + path_ + "; HR = 0");
  xmlChar* content = xmlNodeGetContent(node_);
  if (!content) throw std::runtime_error("XML setting value can not be read. Path: " + path_ + "; HR = 1");
  std::string text = Text(content);
  xmlFree(content);
  return text;
}

std::int32_t XmlSetting::GetInt32() const { return ParseInt32(ReadText(kInt32)); }
std::uint32_t XmlSetting::GetUInt32() const { return ParseUInt32(ReadText(kUInt32)); }
bool XmlSetting::GetBoolean() const { return ReadText(kBoolean) == "true"; }
std::string XmlSetting::GetString() const { return ReadText(kString); }
std::string XmlSetting::GetPassword() const { return ReadText(kPassword); }

std::uint32_t XmlSetting::GetAttributes() const {
  xmlNodePtr parent = node_ ? node_->parent : nullptr;
  if (!parent) throw std::runtime_error("XML setting variable can not be read.");
  std::string attr;
  if (parent->type != XML_ELEMENT_NODE || !GetAttr(parent, "kvd_attribute", &attr))
    throw std::runtime_error("XML setting variable attribute can not be read.");
  if (attr == "default") return kAttrDefault;
  if (attr == "shared") return kAttrShared;
  throw std::runtime_error("XML setting variable attribute does not supported.");
}

XmlSetting& XmlSetting::Write(const std::string& text, const char* typeName) {
  if (!node_ || node_->type != XML_ELEMENT_NODE)
    throw std::runtime_error("XML setting value can not be written. Path: " + path_ + "; HR = 0");
  for (xmlNodePtr c = node_->children; c;) {
    xmlNodePtr next = c->next;
    xmlUnlinkNode(c);
    xmlFreeNode(c);
    c = next;
  }
  xmlNodePtr t = xmlNewDocTextLen(node_->doc, X(text.c_str()), static_cast<int>(text.size()));
  if (!t || !xmlAddChild(node_, t)) {
    if (t) xmlFreeNode(t);
    throw std::runtime_error("XML setting value can not be written. Path: " + path_ + "; HR = 1");
  }
  if (!xmlSetProp(node_, X("kvd_type"), X(typeName)))
    throw std::runtime_error("XML setting value type can not be written. Path: " + path_ + "; HR = 1");
  return *this;
}

XmlSetting& XmlSetting::SetInt32(std::int32_t v) { return Write(std::to_string(v), "int32"); }
XmlSetting& XmlSetting::SetUInt32(std::uint32_t v) { return Write(std::to_string(v), "uint32"); }
XmlSetting& XmlSetting::SetBoolean(bool v) { return Write(v ? "true" : "false", "boolean"); }
XmlSetting& XmlSetting::SetString(const std::string& v) { return Write(v, "string"); }
XmlSetting& XmlSetting::SetPassword(const std::string& v) { return Write(v, "password"); }

void XmlSetting::SetAttributes(std::uint32_t attributes) {
  xmlNodePtr parent = node_ ? node_->parent : nullptr;
  if (!parent) throw std::runtime_error("XML setting variable can not be read.");
  if (parent->type != XML_ELEMENT_NODE) throw std::runtime_error("XML setting variable attribute can not be written.");
  if (attributes != kAttrDefault && attributes != kAttrShared)
    throw std::runtime_error("XML setting variable attribute does not supported.");
  if (!xmlSetProp(parent, X("kvd_attribute"), X(attributes == kAttrShared ? "shared" : "default")))
    throw std::runtime_error("XML setting variable attribute can not be written.");
}

// ---- document ----

XmlSettings::XmlSettings(std::string schemaPath) : schema_path_(std::move(schemaPath)) { QuietLibrary(); }

XmlSettings::~XmlSettings() { Close(); }

bool XmlSettings::Open(const std::string& path, std::string* error) {
  Close();
  ErrorCapture capture;
  CaptureScope scope(&capture);
  const char* initError = "Can not initialize MSXML.";

  xmlSchemaParserCtxtPtr pctx = xmlSchemaNewParserCtxt(schema_path_.c_str());
  if (!pctx) {
    *error = initError;
    return false;
  }
  xmlSchemaPtr schema = xmlSchemaParse(pctx);
  xmlSchemaFreeParserCtxt(pctx);
  if (!schema) {
    *error = initError;
    return false;
  }
  path_ = path;

  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    xmlSchemaFree(schema);
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    xmlNodePtr root = doc ? xmlNewDocNode(doc, nullptr, X("vxl_settings_root"), nullptr) : nullptr;
    xmlNsPtr ns = root ? xmlNewNs(root, X(kNs), X("vxl")) : nullptr;
    xmlNsPtr xsi = root ? xmlNewNs(root, X(kXsiNs), X("xsi")) : nullptr;
    if (!ns || !xsi) {
      if (root) xmlFreeNode(root);
      if (doc) xmlFreeDoc(doc);
      *error = "Can not create root elements.";
      return false;
    }
    xmlSetNs(root, ns);
    xmlDocSetRootElement(doc, root);
    xmlNewNsProp(root, xsi, X("schemaLocation"), X(kSchemaLocation));
    doc_ = doc;
    xpath_ = NewContext(doc_);
    return true;
  }

  capture = ErrorCapture();
  xmlParserCtxtPtr ctx = xmlNewParserCtxt();
  if (!ctx) {
    xmlSchemaFree(schema);
    *error = initError;
    return false;
  }
  xmlDocPtr doc = xmlCtxtReadFile(ctx, path.c_str(), nullptr, XML_PARSE_NONET);
  xmlFreeParserCtxt(ctx);
  bool ok = false;
  if (doc) {
    xmlSchemaValidCtxtPtr vctx = xmlSchemaNewValidCtxt(schema);
    if (!vctx) {
      xmlFreeDoc(doc);
      xmlSchemaFree(schema);
      *error = "Can not validate XML document.";
      return false;
    }
    capture = ErrorCapture();
    xmlSchemaSetValidStructuredErrors(vctx, OnXmlError, nullptr);
    int rc = xmlSchemaValidateDoc(vctx, doc);
    xmlSchemaFreeValidCtxt(vctx);
    ok = rc == 0;
    if (rc < 0 && !capture.seen) {
      xmlFreeDoc(doc);
      xmlSchemaFree(schema);
      *error = "Can not validate XML document.";
      return false;
    }
  }
  xmlSchemaFree(schema);
  if (ok) {
    doc_ = doc;
    xpath_ = NewContext(doc_);
    return true;
  }
  if (doc) xmlFreeDoc(doc);
  if (!capture.seen) {
    capture.code = XML_ERR_DOCUMENT_EMPTY;
    capture.message.clear();
  }
  *error = "Error code: " + std::to_string(ErrorCode(capture.code)) + "\r\nReason: " + Reason(capture.message) +
           "Line number: " + std::to_string(capture.line);
  return false;
}

bool XmlSettings::Save() {
  if (!doc_) return false;
  std::string tmp = path_ + ".tmp" + std::to_string(::getpid());
  ErrorCapture capture;
  CaptureScope scope(&capture);
  if (xmlSaveFileEnc(tmp.c_str(), doc_, "utf-8") < 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Flushed before the rename: a crash leaves the old file or the new one, never an empty one.
  if (!vxl::ReplaceFileDurably(tmp, path_)) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void XmlSettings::Close() {
  if (xpath_) xmlXPathFreeContext(xpath_);
  xpath_ = nullptr;
  if (doc_) xmlFreeDoc(doc_);
  doc_ = nullptr;
}

XmlSetting XmlSettings::GetSingleSetting(const std::string& path) {
  if (!doc_) return XmlSetting(path, nullptr);
  std::vector<Step> steps = Steps(path);
  const std::string root = "vxl:vxl_settings_root";
  std::string full = root + "/" + JoinSteps(steps, 0, steps.size());
  if (xmlNodePtr node = SelectSingle(xpath_, doc_, full)) return XmlSetting(path, node);

  // The deepest element that exists, and the steps missing below it.
  xmlNodePtr parent = nullptr;
  std::size_t first = steps.size();
  while (first > 0) {
    --first;
    std::string prefix = first == 0 ? root : root + "/" + JoinSteps(steps, 0, first);
    if ((parent = SelectSingle(xpath_, doc_, prefix))) break;
  }
  if (!parent) throw std::runtime_error("Can not create setting. XPath: " + full);

  std::string indent = "\n" + std::string(first + 1, '\t');
  for (std::size_t i = first; i < steps.size(); ++i) {
    const Step& s = steps[i];
    std::string step = StepText(s);
    const char* local = std::strchr(s.qname, ':') + 1;
    xmlNodePtr el = xmlNewDocNode(doc_, nullptr, X(local), nullptr);
    if (!el) throw std::runtime_error("Can not create setting. XPath: " + step);
    xmlNsPtr ns = xmlSearchNsByHref(doc_, parent, X(kNs));
    if (!ns) ns = xmlNewNs(el, X(kNs), X("vxl"));
    xmlSetNs(el, ns);
    xmlNodePtr before = xmlNewDocText(doc_, X(indent.c_str()));
    xmlNodePtr after = xmlNewDocTextLen(doc_, X(indent.c_str()), static_cast<int>(indent.size() - 1));
    if (!before || !after) {
      xmlFreeNode(el);
      if (before) xmlFreeNode(before);
      if (after) xmlFreeNode(after);
      throw std::runtime_error("Can not create setting. XPath: " + step);
    }
    // A parent that already ends with the line break before its closing tag
    // gets the new element in front of it, so siblings stay one per line.
    xmlNodePtr last = parent->last;
    if (last && last->type == XML_TEXT_NODE && Text(last->content) == indent.substr(0, indent.size() - 1)) {
      xmlFreeNode(before);
      xmlNodeSetContent(last, X(indent.c_str()));
      xmlAddChild(parent, el);
      xmlAddChild(parent, after);
    } else {
      xmlAddChild(parent, before);
      xmlAddChild(parent, el);
      xmlAddChild(parent, after);
    }
    if (!s.name.empty() && !xmlSetProp(el, X("kvd_name"), X(s.name.c_str())))
      throw std::runtime_error("Can not write setting name. XPath: " + step);
    parent = el;
    indent += '\t';
  }
  XmlSetting setting(path, parent);
  setting.SetAttributes(kAttrShared);
  return setting;
}

void XmlSettings::WriteDefaults() { WriteTree(*this, DefaultTree()); }

std::vector<std::string> XmlSettings::CollectSettingPaths() const {
  std::vector<std::string> paths;
  if (!doc_) return paths;
  if (xmlNodePtr root = SelectSingle(xpath_, doc_, "vxl:vxl_settings_root")) Collect(root, true, &paths);
  return paths;
}

bool XmlSettings::ApplyToStore(StoreSettings& store, const std::function<void(const std::string&)>& report) {
  if (!doc_ || !SelectSingle(xpath_, doc_, "vxl:vxl_settings_root")) return false;
  try {
    std::vector<std::string> paths = CollectSettingPaths();
    for (const std::string& path : paths) {
      if (!path.empty() && path.back() == '/') continue;
      XmlSetting xs = GetSingleSetting(path);
      StoreSetting ss = store.GetSingleSetting(path);
      switch (xs.GetType()) {
        case kInt32: ss.SetInt32(xs.GetInt32()); break;
        case kUInt32: ss.SetUInt32(xs.GetUInt32()); break;
        case kString: ss.SetString(xs.GetString()); break;
        case kBoolean: ss.SetBoolean(xs.GetBoolean()); break;
        case kPassword: ss.SetPassword(xs.GetPassword()); break;
        default: return false;
      }
      ss.SetAttributes(xs.GetAttributes());
    }
    return true;
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("Unknown Error.");
  }
  return false;
}

}  // namespace settingstool
