// The catalogue of the maker's products the installer recognises (the resource
// "COMPATIBILITY_INFO" of type "XML"): how each is detected and how it relates to the
// others (compatible, switched from, earlier versions).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "instutils/strings.h"

namespace setup {

struct ProductInfo {
  wstr setup;
  wstr compatibleVersion;
  std::map<wstr, wstr> params;
  wstr guid;
};

namespace Compatibility {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct ParamPattern {
  bool isRegexp = false;
  wstr pattern;
};

struct DetectInfo {
  std::set<wstr> setups;
  std::set<wstr> compatibleVersions;
  std::map<wstr, ParamPattern> params;
  std::set<wstr> arpGuids;
  bool customDetection = false;
};

struct ProductRelations {
  std::set<wstr> compatible, switchFrom, previous, newer;
};

// Whole-text, case-sensitive equality, or a whole-text match of an ECMAScript regular
// expression; an expression that does not compile throws Compatibility::Exception.
bool MatchesPattern(const ParamPattern& pattern, const wstr& text);
bool MatchesDetectInfo(const DetectInfo& info, const ProductInfo& product);
wstr GetProductGuid(const ProductInfo& product);

class InfoKeeper {
 public:
  // Throws Exception when the document does not parse.
  explicit InfoKeeper(const std::vector<uint8_t>& bytes);

  std::set<wstr> GetKnownProducts() const;
  std::set<wstr> GetCompatibleProducts(const wstr& id) const;
  std::set<wstr> GetSwitchProducts(const wstr& id) const;
  std::set<wstr> GetPreviousProducts(const wstr& id) const;
  std::set<wstr> GetNewerProducts(const wstr& id) const;
  std::set<wstr> GetAllArpGuids() const;
  std::set<wstr> GetCustomDetectionProducts() const;
  // The smallest id whose criteria the record meets, or empty.
  wstr IdentifyProduct(const ProductInfo& product) const;

  std::map<wstr, DetectInfo> products;
  std::map<wstr, ProductRelations> relations;

 private:
  std::set<wstr> Closure(const wstr& id, bool previous) const;
};

// Null when the resource cannot be loaded.
std::shared_ptr<InfoKeeper> LoadCompatibilityInfo();

}  // namespace Compatibility
}  // namespace setup
