#include "default_tree.h"

namespace settingstool {
namespace {

using K = DefaultKind;

// One row of the table: where it lies, its kind and its value. Profile rows
// carry one value per profile (Default, PrByDD, PrByDS); a rule row carries
// its four fields.
enum class Place {
  Settings,      // below "/Application Settings"
  Profile,       // below "/Application Settings/Profiles/<profile>"
  Rule,          // "/Application Statistics/Rules/<set>/<rule>", four UInt32 fields
  Localization,  // below "/Application Localization"
};

enum class Section { App, Priority, ProfileScan, ProfileSpam, ProfileFilter, Notif, Groups, Rules, Texts };

struct Row {
  Section section;
  bool queueApp;  // below the requests queue's code instead of the agent's
  const char* sub;
  K kind;
  std::int64_t n[4];  // per profile, or the rule's Type/Interval/Rate/Window
  const char* text;
};

const char kAvTmpl[] =
    "%FEFF%%DataType% %FileName% was infected with a virus and has been %ScanAction% by "
    "%ApplicationName%.%NewLine%%NewLine%Viruses:%NewLine%%Viruses%";
const char kFilterTmpl[] = "%FEFF%%DataType% %FileName% was filtered and now is %ScanAction%.";

#define SCAN(sub, kind, v) {Section::ProfileScan, false, sub, kind, {v, v, v, 0}, nullptr}
#define SCANS(sub, t) {Section::ProfileScan, false, sub, K::WideString, {0, 0, 0, 0}, t}
#define SPAM(sub, kind, v) {Section::ProfileSpam, false, sub, kind, {v, v, v, 0}, nullptr}
#define SPAMS(sub, t) {Section::ProfileSpam, false, sub, K::WideString, {0, 0, 0, 0}, t}
#define FILT(sub, kind, a, b, c) {Section::ProfileFilter, false, sub, kind, {a, b, c, 0}, nullptr}
#define FILTS(sub, t) {Section::ProfileFilter, false, sub, K::WideString, {0, 0, 0, 0}, t}
#define RULE(q, set, rule, t, i, r, w) {Section::Rules, q, set "/" rule, K::UInt32, {t, i, r, w}, nullptr}
#define TEXT(key, t) {Section::Texts, false, "/eng/" key, K::WideString, {0, 0, 0, 0}, t}
#define NINE(q, set)                                              \
  RULE(q, set, "AvgForLastMin", 2, 60, 0, 60),                    \
      RULE(q, set, "MinForLastMin", 3, 60, 0, 60),                \
      RULE(q, set, "MaxForLastMin", 4, 60, 0, 60),                \
      RULE(q, set, "AvgForLastHour", 2, 3600, 0, 3600),           \
      RULE(q, set, "MinForLastHour", 3, 3600, 0, 3600),           \
      RULE(q, set, "MaxForLastHour", 4, 3600, 0, 3600),           \
      RULE(q, set, "AvgForLastDay", 2, 86400, 0, 86400),          \
      RULE(q, set, "MinForLastDay", 3, 86400, 0, 86400),          \
      RULE(q, set, "MaxForLastDay", 4, 86400, 0, 86400)

const Row kRows[] = {
    {Section::App, false, "/MinimalSEVersion", K::UInt32, {60302040}, nullptr},
    {Section::App, false, "/QuarantineAppCode", K::Int32, {0}, nullptr},
    {Section::App, false, "/UseMultipleProfiles", K::Boolean, {1}, nullptr},
    {Section::App, false, "/DefaultProfileName", K::NarrowString, {0}, "Default"},
    {Section::Priority, false, "/ProfilePriority", K::Int32, {0, 1, 2, 0}, nullptr},

    SCAN("/Scanner/ScannerFlags", K::Int32, 20),
    SCAN("/Scanner/ScannerMaxArchSize", K::Int32, 0),
    SCAN("/Scanner/ScannerMaxCompressionRatio", K::Int32, 1000),
    SCAN("/Scanner/ScannerMaxSizeToExtract", K::Int32, 524288),
    SCAN("/Scanner/ScannerRatioCheckThreshold", K::Int32, 512),
    SCAN("/Scanner/ScannerMaxArchLevel", K::Int32, 16),
    SCAN("/Scanner/ScannerMaxTimeMills", K::Int32, 10000),
    SCAN("/Scanner/ScannerTreatPswrdArchivesAsBad", K::Int32, 0),
    SCAN("/Scanner/ScannerCheckArchives", K::Boolean, 1),
    SCAN("/Scanner/ScannerUseHeuristic", K::Boolean, 1),
    SCAN("/Scanner/ScannerActionsFile", K::Int32, 1),
    SCAN("/Scanner/ScannerActionsAdware", K::Int32, 8),
    SCAN("/Scanner/ScannerActionsRiskware", K::Int32, 8),
    SCAN("/Scanner/ScannerActionsJoke", K::Int32, 8),
    SCAN("/Scanner/ScannerActionsDialer", K::Int32, 8),
    SCAN("/Scanner/ScannerActionsHacktool", K::Int32, 8),
    SCAN("/Scanner/ScannerActionsSuspicious", K::Int32, 1),
    SCANS("/Antivirus/AntivirusFileNameSuffix", "_infected.txt"),
    SCANS("/Antivirus/AntivirusNewFileBodyTmpl", kAvTmpl),
    SCAN("/Antivirus/AntivirusIncurableAction", K::Int32, 0),
    SCAN("/Antivirus/AntivirusSuspiciousAction", K::Int32, 0),

    SPAM("/Antispam/AntispamEnable", K::Boolean, 1),
    SPAMS("/Antispam/AntispamSubjectPrefix", "***SPAM***"),
    SPAMS("/Antispam/AntispamBWL", ""),
    SPAM("/Antispam/AntispamDefaultAction", K::Int32, 2),
    SPAM("/Antispam/AntispamDefaultScoreMax", K::Int32, 2147483647),
    SPAM("/Antispam/AntispamDefaultScoreMin", K::Int32, 1),
    SPAM("/Antispam/AntispamExactlyAction", K::Int32, 1),
    SPAM("/Antispam/AntispamExactlyScoreMax", K::Int32, 2147483647),
    SPAM("/Antispam/AntispamExactlyScoreMin", K::Int32, 5000),
    SPAM("/Antispam/AntispamProbablyAction", K::Int32, 4),
    SPAM("/Antispam/AntispamProbablyScoreMax", K::Int32, 4999),
    SPAM("/Antispam/AntispamProbablyScoreMin", K::Int32, 200),

    FILT("/Filtering/FilteringEnable", K::Boolean, 0, 1, 0),
    FILTS("/Filtering/FilteringFileNameSuffix", "_filtered.txt"),
    FILTS("/Filtering/FilteringNewFileBodyTmpl", kFilterTmpl),
    FILTS("/Filtering/FilteringSubjectPrefix", "***FILTERED***"),
    FILT("/Filtering/FilteringMsgAction", K::Int32, 1, 1, 1),
    FILT("/Filtering/FilteringFileAction", K::Int32, 1, 1, 1),

    {Section::Notif, false, "/Notifications/NotifFilterMsgEnabled", K::Boolean, {1}, nullptr},
    {Section::Notif, false, "/Notifications/NotifFilterFileEnabled", K::Boolean, {1}, nullptr},
    {Section::Notif, false, "/Notifications/NotifFilterMsgTmpl", K::WideString, {0},
     "%ApplicationName% has filtered %DataType%. The %DataType% is now %ScanAction%.%NewLine%File name: "
     "%FileName%%NewLine%Sent from: %DataSource%%NewLine%Recipients: %DataDestination%"},
    {Section::Notif, false, "/Notifications/NotifFilterFileTmpl", K::WideString, {0},
     "%ApplicationName% has filtered %DataType%. The %DataType% is now %ScanAction%.%NewLine%Message subject: "
     "%MessageSubject%%NewLine%Sent from: %DataSource%%NewLine%Recipients: %DataDestination%"},
    {Section::Notif, false, "/Notifications/NotifSpamEnabled", K::Boolean, {1}, nullptr},
    {Section::Notif, false, "/Notifications/NotifSpamTmpl", K::WideString, {0},
     "%ApplicationName% has detected a spam. Now it is %ScanAction%.%NewLine%Message subject: "
     "%MessageSubject%%NewLine%Sent from: %DataSource%%NewLine%Recipients: %DataDestination%%NewLine%"
     "SpamDetails: %SpamDetails%"},
    {Section::Notif, false, "/Notifications/NotifInfectEnabled", K::Boolean, {1}, nullptr},
    {Section::Notif, false, "/Notifications/NotifInfectTmpl", K::WideString, {0},
     "%ApplicationName% has detected that %DataType% is infected with a virus and it is %ScanResult%. The "
     "%DataType% is now %ScanAction%.%NewLine%File name: %FileName%%NewLine%Sent from: "
     "%DataSource%%NewLine%Recipients: %DataDestination%%NewLine%%NewLine%Viruses:%NewLine%%Viruses%"},

    {Section::Groups, false, "/Groups/GroupDest/Type", K::Int32, {0}, nullptr},
    {Section::Groups, false, "/Groups/GroupDest/Profile", K::NarrowString, {0}, "PrByDD"},
    {Section::Groups, false, "/Groups/GroupDest/ItemList", K::WideString, {0}, "recipient;recipient1;recipient2"},
    {Section::Groups, false, "/Groups/GroupSrc/Type", K::Int32, {0}, nullptr},
    {Section::Groups, false, "/Groups/GroupSrc/Profile", K::NarrowString, {0}, "PrByDS"},
    {Section::Groups, false, "/Groups/GroupSrc/ItemList", K::WideString, {0}, "sender;sender1;sender2"},

    RULE(false, "CountRulesSet", "Count", 1, 1, 0, 0),
    RULE(false, "CountRulesSet", "SumForMin", 0, 60, 60, 1),
    RULE(false, "CountRulesSet", "SumForHour", 0, 3600, 3600, 1),
    RULE(false, "CountRulesSet", "SumForDay", 0, 86400, 86400, 1),
    RULE(false, "CountRulesSet", "AvgPerSecForMin", 2, 60, 1, 60),
    RULE(false, "CountRulesSet", "AvgPerMinForHour", 2, 3600, 60, 60),
    RULE(false, "CountRulesSet", "AvgPerHourForDay", 2, 86400, 3600, 24),
    RULE(false, "CountRulesSet", "MinPerSecForMin", 3, 60, 1, 60),
    RULE(false, "CountRulesSet", "MinPerMinForHour", 3, 3600, 60, 60),
    RULE(false, "CountRulesSet", "MinPerHourForDay", 3, 86400, 3600, 24),
    RULE(false, "CountRulesSet", "MaxPerSecForMin", 4, 60, 1, 60),
    RULE(false, "CountRulesSet", "MaxPerMinForHour", 4, 3600, 60, 60),
    RULE(false, "CountRulesSet", "MaxPerHourForDay", 4, 86400, 3600, 24),
    NINE(false, "SpeedRulesSet"),
    NINE(false, "NotifCountRulesSet"),
    NINE(true, "CountRulesSet"),

    {Section::Texts, false, "/CurrentLocale", K::NarrowString, {0}, "eng"},
    TEXT("FullAppName", "Vexlor Test application for VXLCORE 2.0"),
    TEXT("File", "File"),
    TEXT("Message", "Message"),
    TEXT("UnknownDataType", "Unknown data type"),
    TEXT("NewLine", "\\0x0A\\0x0D"),
    TEXT("FEFF", "\\0xFEFF"),
    TEXT("MovedToQuarantine", "moved to quarantine"),
    TEXT("Deleted", "deleted"),
    TEXT("Skipped", "skipped"),
    TEXT("Cured", "cured"),
    TEXT("ChangedSubj", "changed subject"),
    TEXT("Blocked", "blocked"),
    TEXT("UnknownScanAction", "unknown action"),
    TEXT("Clean", "clean"),
    TEXT("Infected", "incurable"),
    TEXT("Suspicious", "suspicious"),
    TEXT("Curable", "curable"),
    TEXT("CurableByDeletion", "curable by deletion"),
    TEXT("BadObject", "bad object"),
    TEXT("UnknownScanResult", "unknown scanning result"),
    TEXT("FilteredObject", "Filtered Object"),
    TEXT("ApplicationStart", "Application started."),
    TEXT("ApplicationStop", "Application stopped."),
    TEXT("ApplicationInitFailed", "Application can not be initialized."),
    TEXT("SpamDetected", "Spam detected."),
    TEXT("FilteredObjectDetected", "Filtered object detected."),
    TEXT("InfectionDetected", "Infection detected."),
    TEXT("BadSE", "Problem with Vexlor Scanning Engine."),
    TEXT("SENotFound", "Can't find Vexlor Scanning Engine service!"),
    TEXT("BadSEVersion",
         "Your version of Vexlor Scanning Engine is not compatible with the current product version. Please "
         "install the compatible Vexlor version or contact Vexlor Technical Support."),
    TEXT("NeedSEVersion", "Need Vexlor SE version not less than"),
    TEXT("CurrentVersion", "Current version"),
};

const char* const kProfiles[3] = {"Default", "PrByDD", "PrByDS"};
const char* const kRuleFields[4] = {"Type", "Interval", "Rate", "Window"};

}  // namespace

std::vector<DefaultSetting> BuildDefaultTree(const std::string& agentApp, const std::string& queueApp) {
  std::vector<DefaultSetting> out;
  const std::string agent = "/" + agentApp;
  auto add = [&](std::string path, K kind, std::int64_t n, const char* text) {
    out.push_back(DefaultSetting{std::move(path), kind, n, text ? std::string(text) : std::string()});
  };
  auto section = [&](Section s, auto&& each) {
    for (const Row& r : kRows)
      if (r.section == s) each(r);
  };
  const std::string settings = agent + "/Application Settings";
  const std::string profiles = settings + "/Profiles/";
  section(Section::App, [&](const Row& r) { add(settings + r.sub, r.kind, r.n[0], r.text); });
  section(Section::Priority, [&](const Row& r) {
    for (int p = 0; p < 3; ++p) add(profiles + kProfiles[p] + r.sub, r.kind, r.n[p], r.text);
  });
  for (Section s : {Section::ProfileScan, Section::ProfileSpam, Section::ProfileFilter})
    for (int p = 0; p < 3; ++p)
      section(s, [&](const Row& r) { add(profiles + kProfiles[p] + r.sub, r.kind, r.n[p], r.text); });
  section(Section::Notif, [&](const Row& r) { add(settings + r.sub, r.kind, r.n[0], r.text); });
  section(Section::Groups, [&](const Row& r) { add(settings + r.sub, r.kind, r.n[0], r.text); });
  section(Section::Rules, [&](const Row& r) {
    std::string base = "/" + (r.queueApp ? queueApp : agentApp) + "/Application Statistics/Rules/" + r.sub + "/";
    for (int f = 0; f < 4; ++f) add(base + kRuleFields[f], K::UInt32, r.n[f], nullptr);
  });
  section(Section::Texts,
          [&](const Row& r) { add(agent + "/Application Localization" + r.sub, r.kind, r.n[0], r.text); });
  return out;
}

const std::vector<DefaultSetting>& DefaultTree() {
  static const std::vector<DefaultSetting> tree = BuildDefaultTree("VXLScanAgentTest_1.0", "VexlorRequestsQueue_1.0");
  return tree;
}

}  // namespace settingstool
