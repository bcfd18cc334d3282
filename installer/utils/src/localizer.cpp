// Language data and the localizer.
#include "instutils/localizer.h"

#include <cstring>
#include <mutex>

#include "instutils/log.h"
#include "instutils/settings.h"
#include "instutils/setup_utils.h"
#include "instutils/system.h"

namespace setup {

namespace {

const char kScrambleKey[] = "Vx9#lQ2@pR7!mK4$tZ";  // 18 printable characters
constexpr size_t kKeyLength = sizeof(kScrambleKey) - 1;

void Scramble(std::vector<uint8_t>* bytes) {
  for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] ^= static_cast<uint8_t>(kScrambleKey[i % kKeyLength]);
}

void Put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

std::mutex g_load_lock;  // one load at a time

}  // namespace

std::vector<uint8_t> BuildLanguageData(const std::vector<LanguageSection>& sections, const std::string& skipped) {
  std::vector<uint8_t> body;
  Put32(&body, static_cast<uint32_t>(sections.size()));
  std::vector<std::string> blocks;
  for (const auto& s : sections) {
    std::string block;
    for (const auto& kv : s.second) {
      block += kv.first;
      block.push_back('\0');
      block += WideToUtf8(kv.second);
      block.push_back('\0');
    }
    blocks.push_back(block);
    Put32(&body, static_cast<uint32_t>(s.first.size()));
    Put32(&body, static_cast<uint32_t>(block.size()));
  }
  for (const auto& s : sections) {
    body.insert(body.end(), s.first.begin(), s.first.end());
    body.push_back(0);
  }
  for (const auto& b : blocks) body.insert(body.end(), b.begin(), b.end());
  Scramble(&body);
  std::vector<uint8_t> out = {'A', 'A'};
  Put32(&out, 1);
  std::string field = skipped.substr(0, 255);
  out.push_back(static_cast<uint8_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool LoadLanguageSection(const std::string& section, const uint8_t* data, size_t size,
                         std::map<std::string, wstr>* dictionary) {
  dictionary->clear();
  if (size <= 6 || size < 2) return false;
  size_t n = data[6];
  if (size < n + 11) return false;
  if (data[0] != 'A' || data[1] != 'A' || Get32(data + 2) != 1) return false;
  std::vector<uint8_t> body(data + 7 + n, data + size);
  Scramble(&body);
  const uint64_t total = body.size();
  uint32_t count = Get32(body.data());
  uint64_t header = 4 + 8ull * count;
  if (total < header) return false;
  std::vector<std::pair<std::string, uint32_t>> dir;
  uint64_t names = header;
  uint64_t data_sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t l = Get32(&body[4 + 8 * i]), d = Get32(&body[8 + 8 * i]);
    if (names + l > total) return false;
    dir.emplace_back(std::string(reinterpret_cast<const char*>(&body[names]), l), d);
    names += l + 1ull;
    data_sum += d;
  }
  if (names > total || data_sum > total - names) return false;
  uint64_t off = names;
  for (const auto& e : dir) {
    if (e.first == section) {
      const char* p = reinterpret_cast<const char*>(&body[off]);
      const char* end = p + e.second;
      std::string key;
      bool have_key = false;
      const char* start = p;
      for (; p < end; ++p) {
        if (*p != '\0') continue;
        std::string s(start, p);
        start = p + 1;
        if (!have_key) {
          key = s;
          have_key = true;
        } else {
          dictionary->emplace(key, Utf8ToWide(s));
          have_key = false;
        }
      }
      break;
    }
    off += e.second;
  }
  return true;
}

bool Localizer::Load(int resource_id, const std::string& section) {
  std::lock_guard<std::mutex> lock(g_load_lock);
  dictionary_.clear();
  std::vector<uint8_t> bytes;
  if (!GetResource(vxl::ResourceId(static_cast<uint32_t>(resource_id)), vxl::ResourceId(RT_RCDATA), &bytes))
    return false;
  return LoadLanguageSection(section, bytes.data(), bytes.size(), &dictionary_);
}

bool Localizer::Translate(const wstr& key, wstr* text) const {
  std::string narrow;
  for (char16_t c : key) narrow.push_back(static_cast<char>(c & 0xFF));
  auto it = dictionary_.find(narrow);
  if (it == dictionary_.end()) return false;
  wstr t = it->second;
  PostProcess(t);
  *text = t;
  return true;
}

bool Localizer::TranslateMultiline(const wstr& key, wstr* text) const {
  if (!Translate(key, text)) return false;
  ReplaceAll(*text, u"<br>", u"\n");
  ReplaceAll(*text, u"<br/>", u"\n");
  return true;
}

void CommonData::SetSetupLanguage() {
  ScopeTracer t(kScopePreInstall, u"SetSetupLanguage");
  wstr guid = settings().Get(param::PRODUCT_GUID).AsString();
  wstr language = IsVexlor8PlusProductInstalled(guid) ? GetLanguageFromRegistry() : DetectOsLanguage();
  wstr stored = HasLanguageResource(language) ? language : wstr(u"en");
  settings().Set(param::LANG, stored);
  if (localizer) localizer->SetLanguage(stored);
  Log(kScopePreInstall, LOG_INFO, u"Setup language: " + stored);
}

}  // namespace setup
