#include "instwizard/wizard_window.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "instengine/exchange_actions.h"
#include "instengine/payload_record.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/registry.h"
#include "instutils/system.h"
#include "instutils/updater.h"
#include "instwizard/page_resources.h"

namespace setup {
namespace {

const wstr kScope = u"GUI";

std::string N(const wstr& w) { return WideToUtf8(w); }
wstr W(const std::string& s) { return Utf8ToWide(s); }

void ReplaceWord(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

// The user who ran the program through sudo: an existing account other than root; else empty.
std::string DesktopUser() {
  const char* name = std::getenv("SUDO_USER");
  if (!name || !*name || std::strlen(name) > 64) return "";
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || !found || found->pw_uid == 0) return "";
  return found->pw_name;
}

// A program's full path by the PATH this process has; empty when there is none.
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string full = dir + "/" + program;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

bool IsEditKind(const htmlayout::Element* e) {
  return e->Kind() == htmlayout::WidgetKind::Edit || e->Kind() == htmlayout::WidgetKind::Password;
}

// The error ids and the kind of their go-on button ("" none).
const std::map<std::string, std::string>& ErrorIds() {
  static const std::map<std::string, std::string> ids = {
      {"ADMIN_PRIV_ERROR", ""}, {"NO_VALID_ROLES_ERROR", ""}, {"ANOTHER_VERSION_PRODUCT_ERROR", ""},
      {"HQ_INCOMPATIBLE", ""}, {"EXCHANGE_NOT_FOUND_ERROR", ""}, {"SHAREPOINT_NOT_FOUND_ERROR", ""},
      {"ISA_NOT_FOUND_ERROR", ""}, {"TOO_OLD_EXCHANGE_PLG", ""}, {"INCOMPATIBLE_OS_ERROR", ""},
      {"WRONG_OS_BITNESS_ERROR", ""}, {"FREE_SPACE_ERROR", ""}, {"INCOMPATIBLE_PLUG_INSTALLED", ""},
      {"NEW_VERSION_FOUND_ERROR", ""}, {"INSTALL_FAIL", ""}, {"UNINSTALL_FAIL", ""},
      {"INSTALLATION_CANCELED", ""}, {"POWERSHELL_FAIL_ATTENTION", "CONTINUE"}, {"CU5_NOT_INSTALLED", "CONTINUE"},
      {"ANOTHER_AV_FOUND_ERROR", "CONTINUE"}, {"OLD_VERSION_ERROR", "UPGRADE"},
      {"OLD_SETUP_VERSION_ERROR", "UPGRADE"}};
  return ids;
}

}  // namespace

WizardHooks DefaultWizardHooks() {
  WizardHooks h;
  h.firewall_running = [] {
    wstr name = GetFirewallServiceName();
    return IsServiceExist(name) && !IsServiceStopped(name);
  };
  h.updater_mutex_captured = [] {
    auto m = SetupUtils::UpdaterMutexHandler::Instance();
    std::lock_guard<std::recursive_mutex> lock(m->outer_lock());
    return m->IsCaptured();
  };
  // the holder keeps the process-wide handler (and the mutex it captures) for the window's life
  auto holder = std::make_shared<std::shared_ptr<SetupUtils::UpdaterMutexHandler>>();
  h.start_updater_capture = [holder] {
    if (!*holder) *holder = SetupUtils::UpdaterMutexHandler::Instance();
    std::lock_guard<std::recursive_mutex> lock((*holder)->outer_lock());
    (*holder)->StartCapture();
  };
  h.open_url = [](const std::string& url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
      Log(kScope, LOG_WARNING, u"Link not opened (not http or https): " + W(url));
      return;
    }
    if (::geteuid() != 0) {
      OpenUrl(W(url));
      return;
    }
    // as root the desktop's opener runs as the user who called sudo, never as root
    std::string user = DesktopUser();
    std::string opener = FindOnPath("xdg-open");
    std::string runuser = ::access("/usr/sbin/runuser", X_OK) == 0 ? "/usr/sbin/runuser" : "/sbin/runuser";
    if (user.empty() || opener.empty()) {
      Log(kScope, LOG_INFO, u"Link not opened as root: " + W(url));
      return;
    }
    pid_t pid = SpawnArgv({runuser, "-u", user, "--", opener, url});
    if (pid <= 0) {
      Log(kScope, LOG_WARNING, u"Link not opened: runuser could not be started");
      return;
    }
    ReapLater(pid);
  };
  h.open_services_console = [] { Log(kScope, LOG_INFO, u"services.msc: stop the service with the service tools."); };
  h.print = [](const std::string&) { Log(kScope, LOG_INFO, u"Printing is done by the browser front end."); };
  return h;
}

// --- window -----------------------------------------------------------------------------

PluginGUIWindow::PluginGUIWindow(PluginData* data, GuiHandOver* hand_over, htmlayout::Clock* clock, WizardHooks hooks)
    : data_(data), hand_over_(hand_over), loop_(clock), hooks_(std::move(hooks)) {
  auto index = WizardIndexDocument();
  std::string base = "file://" + N(GetModuleFilePath()).substr(0, 2041);
  if (!index || !doc_.Load(*index, base, LoadWizardResource)) throw std::runtime_error("InitInstance failed.");
  doc_.SetEventHandler([this](const htmlayout::BehaviorEvent& ev) { OnEvent(ev); });
  InitButtonClickHandlers();
  InitLinkClickHandlers();
}

PluginGUIWindow::~PluginGUIWindow() {
  hand_over_->Close();  // wakes a waiter for the next step: the window has gone
  std::lock_guard<std::mutex> lock(waiter_mutex_);
  if (step_waiter_.joinable()) step_waiter_.join();
}

wstr PluginGUIWindow::Setting(const char16_t* key) const { return data_->settings().Get(key).AsString(); }
void PluginGUIWindow::SetSetting(const char16_t* key, const wstr& value) { data_->settings().Set(key, value); }
const PluginSetupLocalizer* PluginGUIWindow::localizer() const {
  return dynamic_cast<const PluginSetupLocalizer*>(data_->localizer);
}

bool PluginGUIWindow::Init() {
  ScopeTracer t(kScope, u"PluginGUIWindow::Init");
  auto* l = const_cast<PluginSetupLocalizer*>(localizer());
  if (!l) {
    Log(kScope, LOG_ERROR, u"Can't init PluginGUIWindow: commonData.setupLocalizer == NULL");
    return t.SetResult(false);
  }
  bool ok = l->LoadLanguage(Setting(u"lang"));
  ok = HtmlayoutLocalizer::LocalizeWindow(l, &doc_) && ok;
  return t.SetResult(ok);
}

int PluginGUIWindow::Run() {
  {
    ScopeTracer t(kScope, u"PluginGUIWindow::GUIInitialization");
    InitHTMLDefaultSettings();
    WaitNextStepAsync();  // answers the start hand-shake; the first page is posted
  }
  int code = loop_.Run();
  loop_.KillTimer(kProgressTimer);
  loop_.KillTimer(kWaitTimer);
  loop_.KillTimer(kServiceTimer);
  gui_timer_running_ = false;
  hand_over_->AnswerOnly();
  return code;
}

void PluginGUIWindow::Close() { loop_.Quit(0); }

// The logic is released and the next step awaited off the loop, so that message boxes the
// logic asks meanwhile are still shown.
void PluginGUIWindow::WaitNextStepAsync() {
  std::lock_guard<std::mutex> lock(waiter_mutex_);
  if (step_waiter_.joinable()) step_waiter_.join();
  step_waiter_ = std::thread([this] {
    wstr step = hand_over_->AnswerStepAndWaitNext();
    loop_.Post([this, step] { ShowFirstPage(N(step)); });
  });
}

void PluginGUIWindow::ShowFirstPage(const std::string& step) {
  if (step.empty()) {
    Close();
    return;
  }
  GoToStep(step);
  hidden_ = false;
}

void PluginGUIWindow::CloseWhenIdle() {
  if (install_started_ && !hand_over_->Finished()) {
    close_when_finished_ = true;
    return;
  }
  if (!hand_over_->Finished()) hand_over_->SetDecision(false);
  Close();
}

// --- element helpers --------------------------------------------------------------------

htmlayout::Element* PluginGUIWindow::FindElement(const std::string& id) const { return doc_.FindById(id); }
void PluginGUIWindow::EnableElement(htmlayout::Element* e) {
  if (e) e->SetState(0, htmlayout::STATE_DISABLED);
}
void PluginGUIWindow::DisableElement(htmlayout::Element* e) {
  if (e) e->SetState(htmlayout::STATE_DISABLED, 0);
}
void PluginGUIWindow::ShowElement(htmlayout::Element* e) {
  if (e) e->SetStyleAttribute("visibility", "visible");
}
void PluginGUIWindow::CollapseElement(htmlayout::Element* e) {
  if (e) e->SetStyleAttribute("visibility", "collapse");
}
void PluginGUIWindow::Check(htmlayout::Element* e, bool on) {
  if (e) on ? e->SetState(htmlayout::STATE_CHECKED, 0) : e->SetState(0, htmlayout::STATE_CHECKED);
}

bool PluginGUIWindow::GetElementText(const std::string& selector, std::string* text) const {
  htmlayout::Element* e = nullptr;
  try {
    e = doc_.SelectFirst(selector);
  } catch (const std::exception&) {
    return false;
  }
  if (!e) return false;
  *text = IsEditKind(e) ? e->Value() : e->Text();
  return true;
}

bool PluginGUIWindow::GetVocabularyText(const std::string& selector, std::string* text) const {
  std::string full = "div#vocabulary > " + selector + " vxl";
  if (full.size() >= 2048) return false;
  return GetElementText(full, text);
}

void PluginGUIWindow::LocalizeSubtree(htmlayout::Element* e) {
  if (e) HtmlayoutLocalizer::LocalizeElement(localizer(), e);
}

void PluginGUIWindow::SetInputFromSetting(const std::string& id, const char16_t* key) {
  htmlayout::Element* e = FindElement(id);
  if (!e) return;
  if (IsEditKind(e))
    e->SetValue(N(Setting(key)));
  else
    e->SetText(N(Setting(key)));
}
void PluginGUIWindow::ReadInputToSetting(const std::string& id, const char16_t* key) {
  htmlayout::Element* e = FindElement(id);
  SetSetting(key, e ? W(IsEditKind(e) ? e->Value() : e->Text()) : wstr());
}
void PluginGUIWindow::SetCheckboxFromSetting(const std::string& id, const char16_t* key) {
  Check(FindElement(id), IsYes(key));
}
void PluginGUIWindow::SaveCheckboxToSetting(const std::string& id, const char16_t* key) {
  htmlayout::Element* e = FindElement(id);
  SetSetting(key, e && e->IsChecked() ? u"yes" : u"no");
}

// --- handlers ---------------------------------------------------------------------------

void PluginGUIWindow::InitButtonClickHandlers() {
  ScopeTracer t(kScope, u"PluginGUIWindow::InitButtonClickHandlers");
  auto go = [this](const char* step) { return [this, step](htmlayout::Element*) { GoToStep(step); }; };
  auto exit = [this](htmlayout::Element*) { ProcessExitButtonClick(); };
  auto cancel = [this](htmlayout::Element*) { ProcessCancelButtonClick(); };
  auto to_ready = go("06_ready");
  buttons_ = {
      {"start_next",
       [this](htmlayout::Element*) {
         if (IsFirewallServiceRunning())
           GoToStep("02_service_off");
         else
           NextPageAfterStart();
       }},
      {"start_exit", exit},
      {"service_off_back",
       [this](htmlayout::Element*) {
         if (ParamUtils::IsInstallMode(*data_)) GoToStep("01_start");
       }},
      {"service_off_next",
       [this](htmlayout::Element*) {
         if (ParamUtils::IsInstallMode(*data_))
           NextPageAfterStart();
         else if (ParamUtils::IsRemoveMode(*data_))
           GoToStep("03_remove");
       }},
      {"service_off_exit", exit},
      {"license-ok-button", go("01_start")},
      {"license-print-button", [this](htmlayout::Element*) { PrintLicense(); }},
      {"old_settings_back", go("01_start")},
      {"old_settings_next", to_ready},
      {"old_settings_exit", exit},
      {"ready_back",
       [this](htmlayout::Element*) { GoToStep(IsYes(u"isOldSettingsExist") ? "05_old_settings" : "01_start"); }},
      {"ready_install", [this](htmlayout::Element*) { ProcessReadyInstallButtonClick(); }},
      {"ready_exit", exit},
      {"options_ok", to_ready},
      {"options_cancel", to_ready},
      {"installation_cancel",
       [this](htmlayout::Element* e) {
         hand_over_->RequestCancel();
         DisableElement(e);
       }},
      {"complete_restart_now", [this](htmlayout::Element*) { ProcessCompleteRestartNowButtonClick(); }},
      {"complete_restart_later", exit},
      {"complete_exit", exit},
      {"remove_cancel", cancel},
      {"remove_delete",
       [this](htmlayout::Element*) {
         SetSetting(u"instMode", u"remove");
         WaitUntilUpdaterBusy();
       }},
      {"error_step_button", [this](htmlayout::Element*) { ProcessErrorButtonClick(); }},
      {"error-exit-button", cancel},
      {"error-reboot-button", [this](htmlayout::Element*) { ProcessCompleteRestartNowButtonClick(); }},
      {"error-recall-button", exit},
      {"waiting_cancel_button", cancel},
  };
}

void PluginGUIWindow::InitLinkClickHandlers() {
  ScopeTracer t(kScope, u"PluginGUIWindow::InitLinkClickHandlers");
  links_ = {
      {"services_msc_link", [this](htmlayout::Element*) { hooks_.open_services_console(); }},
      {"license_link", [this](htmlayout::Element*) { GoToStep("02_license"); }},
      {"options_link", [this](htmlayout::Element*) { GoToStep("07_options"); }},
  };
}

void PluginGUIWindow::OnEvent(const htmlayout::BehaviorEvent& ev) {
  if (!ev.target || ev.reason == htmlayout::SYNTHESIZED) return;
  switch (ev.cmd) {
    case htmlayout::BUTTON_CLICK: OnButtonClick(ev.target); break;
    case htmlayout::HYPERLINK_CLICK: OnHyperlinkClick(ev.target); break;
    case htmlayout::BUTTON_STATE_CHANGED: OnButtonStateChanged(ev.target); break;
    default: break;  // edit values: no page checks them as they change
  }
}

void PluginGUIWindow::OnButtonClick(htmlayout::Element* target) {
  auto h = buttons_.find(target->Id());
  if (h != buttons_.end()) h->second(target);
}

void PluginGUIWindow::OnHyperlinkClick(htmlayout::Element* target) {
  auto h = links_.find(target->Id());
  if (h != links_.end()) {
    h->second(target);
    return;
  }
  if (auto href = target->Attribute("exhref")) hooks_.open_url(*href);
}

void PluginGUIWindow::OnButtonStateChanged(htmlayout::Element* target) {
  if (target->Tag() == "button" && target->HasClass("language_select")) {
    ChangeLanguage(target);
    return;
  }
  std::string id = target->Id();
  if (id == "old_settings_apply") {
    SetSetting(u"applyExistingSettings", u"yes");
  } else if (id == "old_settings_remove") {
    SetSetting(u"applyExistingSettings", u"no");
  } else if (id == "options_vsapi_checkbox") {
    htmlayout::Element* adv = FindElement("vsapi_advanced");
    target->IsChecked() ? ShowElement(adv) : CollapseElement(adv);
  } else if (id == "connection_point" || id == "platform" || id == "update_all") {
    ReadyRadio(id);
  } else if (id == "remove_save_settings_checkbox") {
    SetSetting(u"isSaveSettingsChecked", IsYes(u"isSaveSettingsChecked") ? u"no" : u"yes");
  }
}

// --- languages and the licence ------------------------------------------------------------

std::string PluginGUIWindow::LanguageName(const std::string& code) const {
  static const std::map<std::string, std::string> selectors = {
      {"en", "english_language"}, {"ru", "russian_language"},   {"fr", "french_language"},
      {"de", "deutsch_language"}, {"cn", "chinese_language"},   {"ja", "japanese_language"},
      {"it", "italian_language"}, {"uk", "ukrainian_language"}, {"et", "estonian_language"},
      {"sk", "slovak_language"}};
  auto s = selectors.find(code);
  std::string name;
  if (s != selectors.end()) GetVocabularyText("div#setup_languages_list > div#" + s->second, &name);
  return name;
}

void PluginGUIWindow::InitHTMLDefaultSettings() {
  ScopeTracer t(kScope, u"PluginGUIWindow::InitHTMLDefaultSettings");
  LoadLicenseText();
  InitLanguageButtons();
}

void PluginGUIWindow::InitLanguageButtons() {
  std::string current = N(Setting(u"lang"));
  for (htmlayout::Element* button : doc_.Select("button.language_select")) {
    if (htmlayout::Element* popup = button->SelectFirst("popup")) {
      popup->RemoveChildren();
      for (const wstr& code : data_->GetLanguageCodes()) {
        htmlayout::Element* li = popup->AppendElement("li");
        li->SetAttribute("value", N(code));
        li->SetText(LanguageName(N(code)));
      }
    }
    if (htmlayout::Element* caption = button->SelectFirst("caption")) caption->SetText(LanguageName(current));
    button->SetAttribute("value", current);
  }
}

void PluginGUIWindow::ChangeLanguage(htmlayout::Element* chosen) {
  std::string code = chosen->AttributeOr("value");
  if (code.empty()) return;
  SetSetting(u"lang", W(code));
  if (auto* l = const_cast<PluginSetupLocalizer*>(localizer())) l->LoadLanguage(W(code));
  HtmlayoutLocalizer::LocalizeWindow(localizer(), &doc_);
  std::string name = LanguageName(code);
  for (htmlayout::Element* button : doc_.Select("button.language_select")) {
    if (htmlayout::Element* popup = button->SelectFirst("popup"))
      for (htmlayout::Element* li : popup->Select("li")) li->SetText(LanguageName(li->AttributeOr("value")));
    if (htmlayout::Element* caption = button->SelectFirst("caption")) caption->SetText(name);
    button->SetAttribute("value", code);
  }
  LoadLicenseText();
}

void PluginGUIWindow::LoadLicenseText() {
  ScopeTracer t(kScope, u"LoadLicenseText");
  std::string lang = N(Setting(u"lang"));
  auto bytes = LoadWizardResource(lang == "ru" ? "license_ru.html" : "license_en.html");
  htmlayout::Element* e = FindElement("license_text");
  if (!bytes || !e) return;
  if (bytes->empty())
    e->SetText("");
  else
    e->SetInnerHtml(*bytes);
}

void PluginGUIWindow::PrintLicense() {
  htmlayout::Element* e = FindElement("license_text");
  if (!e) return;
  hooks_.print(
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head><body>" +
      e->InnerHtml() + "</body></html>");
}

// --- leaving ----------------------------------------------------------------------------

bool PluginGUIWindow::AskExitQuestion() {
  std::string question;
  if (!GetVocabularyText("div#exit_question", &question)) return true;
  return loop_.AskBox(N(Setting(u"productName")), question, htmlayout::MB_YESNO | 0x100) == htmlayout::IDYES;
}

void PluginGUIWindow::ProcessExitButtonClick() {
  ScopeTracer t(kScope, u"PluginGUIWindow::ProcessExitButtonClick");
  if (hand_over_->Finished()) {
    Close();
    return;
  }
  if (AskExitQuestion()) {
    hand_over_->SetDecision(false);
    Close();
    Log(kScope, LOG_INFO, u"AskExitQuestion");
  }
}

void PluginGUIWindow::ProcessCancelButtonClick() {
  ScopeTracer t(kScope, u"PluginGUIWindow::ProcessCancelButtonClick");
  loop_.KillTimer(kWaitTimer);
  hand_over_->SetDecision(false);
  Close();
}

void PluginGUIWindow::ProcessCompleteRestartNowButtonClick() {
  ScopeTracer t(kScope, u"ProcessCompleteRestartNowButtonClick");
  SetSetting(u"reboot", u"yes");
  Close();
}

// --- the firewall service page ------------------------------------------------------------

bool PluginGUIWindow::IsFirewallServiceRunning() const { return hooks_.firewall_running && hooks_.firewall_running(); }

void PluginGUIWindow::InitServiceOffPage() {
  if (ParamUtils::IsRemoveMode(*data_)) CollapseElement(FindElement("service_off_back"));
  if (IsFirewallServiceRunning()) DisableElement(FindElement("service_off_next"));
  if (!loop_.HasTimer(kServiceTimer)) loop_.SetTimer(kServiceTimer, 1000, [this] { ServiceTimerTick(); });
}

void PluginGUIWindow::ServiceTimerTick() {
  htmlayout::Element* next = FindElement("service_off_next");
  if (IsFirewallServiceRunning())
    DisableElement(next);
  else
    EnableElement(next);
}

// --- page flow --------------------------------------------------------------------------

std::string PluginGUIWindow::GetCurrentStep() const {
  for (htmlayout::Element* e : doc_.Select("body#installer > div"))
    if (e->HasClass("visible")) return e->Id();
  return "";
}

bool PluginGUIWindow::ShowErrorStepIfError(const std::string& step) {
  auto e = ErrorIds().find(step);
  if (e == ErrorIds().end()) return false;
  ShowErrorDialog(e->first, e->second);
  return true;
}

void PluginGUIWindow::GoToStep(const std::string& step) {
  ScopeTracer t(kScope, u"GoToStep(" + W(step) + u")");
  if (ShowErrorStepIfError(step)) return;
  DeInitInstallStep(GetCurrentStep());
  for (htmlayout::Element* e : doc_.Select("body#installer > div")) {
    std::string cls = e->AttributeOr("class");
    ReplaceWord(cls, "visible", "hidden");
    e->SetAttribute("class", cls);
  }
  for (htmlayout::Element* e : doc_.Select("body#installer > div")) {
    if (e->Id() != step) continue;
    std::string cls = e->AttributeOr("class");
    ReplaceWord(cls, "hidden", "visible");
    e->SetAttribute("class", cls);
  }
  InitInstallStep(step);
  doc_.Changed();
}

void PluginGUIWindow::InitInstallStep(const std::string& step) {
  ScopeTracer t(kScope, u"PluginGUIWindow::InitInstallStep(" + W(step) + u")");
  if (step == "07_options") InitOptionsPage();
  else if (step == "05_old_settings") InitOldSettingsPage();
  else if (step == "06_ready") InitReadyPage();
  else if (step == "02_service_off") InitServiceOffPage();
  else if (step == "08_installation") LocalizeSubtree(FindElement("08_installation"));
  else if (step == "09_complete") InitCompletePage();
  else if (step == "03_remove") InitRemovePage();
}

void PluginGUIWindow::DeInitInstallStep(const std::string& step) {
  ScopeTracer t(kScope, u"PluginGUIWindow::DeInitInstallStep(" + W(step) + u")");
  if (step == "03_remove") {
    SaveCheckboxToSetting("remove_save_settings_checkbox", u"isSaveSettingsChecked");
  } else if (step == "02_service_off") {
    loop_.KillTimer(kServiceTimer);
  } else if (step == "05_old_settings") {
    ReadInputToSetting("old_settings_username", u"kvddbUsername");
    ReadInputToSetting("old_settings_password", u"kvddbPassword");
  }
}

void PluginGUIWindow::NextPageAfterStart() { GoToStep(IsYes(u"isOldSettingsExist") ? "05_old_settings" : "06_ready"); }

void PluginGUIWindow::ShowErrorDialog(const std::string& error_id, const std::string& button_kind) {
  ScopeTracer t(kScope, u"ShowErrorDialog(" + W(error_id) + u")");
  if (auto* l = const_cast<PluginSetupLocalizer*>(localizer())) l->SetErrorPage(error_id, button_kind);
  LocalizeSubtree(FindElement("error_step_title"));
  LocalizeSubtree(FindElement("error_step_text"));
  htmlayout::Element* button = FindElement("error_step_button");
  if (!button_kind.empty()) {
    LocalizeSubtree(button);
    ShowElement(button);
  } else {
    CollapseElement(button);
  }
  ShowElement(FindElement("error-exit-button"));
  htmlayout::Element* skip = FindElement("error-skip-button");
  CollapseElement(skip);
  DisableElement(skip);
  bool rollback = Setting(u"execType") == u"rollback";
  bool restart =
      rollback && RegistryIsKeyExist(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Settings\\av-service\\reboot_key", false);
  if (restart) CollapseElement(FindElement("error-exit-button"));
  for (const char* id : {"error_step_restart_text", "error-reboot-button", "error-recall-button"})
    restart ? ShowElement(FindElement(id)) : CollapseElement(FindElement(id));
  const char* reminders[] = {"install_error_reminder_text", "uninstall_error_reminder_text",
                             "recovery_error_reminder_text", "change_error_reminder_text"};
  for (const char* id : reminders) CollapseElement(FindElement(id));
  if (rollback && !hand_over_->IsCancelRequested()) {
    const char* shown = ParamUtils::IsInstallMode(*data_)    ? reminders[0]
                        : ParamUtils::IsRemoveMode(*data_)   ? reminders[1]
                        : ParamUtils::IsRecoveryMode(*data_) ? reminders[2]
                                                             : reminders[3];
    ShowElement(FindElement(shown));
  }
  GoToStep("error-step");
}

void PluginGUIWindow::ProcessErrorButtonClick() {
  ScopeTracer t(kScope, u"ProcessErrorButtonClick");
  hand_over_->SetErrorAnswer(true);
  ResumeToSetup();
}

void PluginGUIWindow::ResumeToSetup() {
  ScopeTracer t(kScope, u"ResumeToSetup");
  hidden_ = true;
  doc_.Changed();  // front ends stop showing the page
  WaitNextStepAsync();
}

void PluginGUIWindow::InitOldSettingsPage() {
  bool apply = IsYes(u"applyExistingSettings");
  Check(FindElement("old_settings_apply"), apply);
  Check(FindElement("old_settings_remove"), !apply);
  SetInputFromSetting("old_settings_username", u"kvddbUsername");
  SetInputFromSetting("old_settings_password", u"kvddbPassword");
}

void PluginGUIWindow::ClearTransportAgentFlags() {
  for (const char16_t* k : {u"needUnregisterTA", u"needRegisterTA", u"needDesableTA", u"needEnableTA"})
    SetSetting(k, u"no");
}

void PluginGUIWindow::SetTransportAgentFlags() {
  SetSetting(u"needUnregisterTA", u"no");
  SetSetting(u"needRegisterTA", u"no");
  wstr v = IsYes(u"isInstallExchPlg") ? u"yes" : u"no";
  SetSetting(u"needDesableTA", v);
  SetSetting(u"needEnableTA", v);
}

void PluginGUIWindow::InitReadyPage() {
  CollapseElement(FindElement("ready_antispam_agent_only"));
  if (!ready_one_shot_) return;
  auto need = [this](const char16_t* install_kvd, const char16_t* install_plugin, const char16_t* update_plugin,
                     const char16_t* update_kvd) {
    SetSetting(u"needInstallKVD", install_kvd);
    SetSetting(u"needInstallPlugin", install_plugin);
    SetSetting(u"needUpdatePlugin", update_plugin);
    SetSetting(u"needUpdateKVD", update_kvd);
  };
  if (Setting(u"isInstallKVD") == u"no" && Setting(u"isAnotherPlugins") == u"no") {
    need(u"yes", u"yes", u"no", u"no");
    for (const char* id : {"ready_settings_link", "install_property", "off_plugin"}) CollapseElement(FindElement(id));
  } else {
    need(u"no", u"no", u"no", u"yes");
    CollapseElement(FindElement("ready_settings_link"));
    if (Setting(u"isAnotherPlugins") == u"no") CollapseElement(FindElement("off_plugin"));
    SetTransportAgentFlags();
    Check(FindElement("platform"), true);
  }
  ready_one_shot_ = false;
}

void PluginGUIWindow::ReadyRadio(const std::string& id) {
  for (const char* r : {"connection_point", "platform", "update_all"}) Check(FindElement(r), false);
  bool plugin = IsYes(u"isInstallPlugin");
  auto need = [this](const char16_t* install_plugin, const char16_t* install_kvd, const char16_t* update_plugin,
                     const char16_t* update_kvd) {
    SetSetting(u"needInstallPlugin", install_plugin);
    SetSetting(u"needInstallKVD", install_kvd);
    SetSetting(u"needUpdatePlugin", update_plugin);
    SetSetting(u"needUpdateKVD", update_kvd);
  };
  htmlayout::Element* off = FindElement("off_plugin");
  if (id == "connection_point") {
    plugin ? need(u"no", u"no", u"yes", u"no") : need(u"yes", u"no", u"no", u"no");
    ClearTransportAgentFlags();
    CollapseElement(off);
  } else {
    if (id == "platform")
      need(u"no", u"no", u"no", u"yes");
    else
      plugin ? need(u"no", u"no", u"yes", u"yes") : need(u"yes", u"no", u"no", u"yes");
    SetTransportAgentFlags();
    IsYes(u"isAnotherPlugins") ? ShowElement(off) : CollapseElement(off);
  }
  Check(FindElement(id), true);
  CollapseElement(FindElement("ready_settings_link"));
}

void PluginGUIWindow::InitOptionsPage() {
  for (const char* id : {"options_transport_checkbox", "options_vsapi_checkbox", "vsapi_advanced", "noexit_param"})
    CollapseElement(FindElement(id));
}

void PluginGUIWindow::InitCompletePage() {
  ShowElement(FindElement("complete_restart_now"));
  ShowElement(FindElement("complete_restart_later"));
  CollapseElement(FindElement("complete_exit"));
  ShowElement(FindElement("complete_reboot_text"));
  htmlayout::Element* ps = FindElement("complete_powershell_fail_attention");
  ParamUtils::IsInstallMode(*data_) && CheckPowerShellFailFlag(data_) ? ShowElement(ps) : CollapseElement(ps);
  LocalizeSubtree(FindElement("09_complete"));
}

void PluginGUIWindow::InitRemovePage() {
  SetCheckboxFromSetting("remove_save_settings_checkbox", u"isSaveSettingsChecked");
  if (IsFirewallServiceRunning()) GoToStep("02_service_off");
  if (Setting(u"isAnotherPlugins") != u"no") {
    SetSetting(u"needUninstallKVD", u"no");
    CollapseElement(FindElement("remove_save_settings"));
    CollapseElement(FindElement("remove_save_settings_checkbox"));
  } else {
    SetSetting(u"needUninstallKVD", u"yes");
    ShowElement(FindElement("remove_save_settings"));
    ShowElement(FindElement("remove_save_settings_checkbox"));
  }
  SetSetting(u"needUninstallPlugin", u"yes");
  SetSetting(u"needUpdatePlugin", u"no");
  SetSetting(u"needUpdateKVD", u"no");
}

void PluginGUIWindow::ProcessReadyInstallButtonClick() {
  ScopeTracer t(kScope, u"PluginGUIWindow::ProcessReadyInstallButtonClick");
  WaitUntilUpdaterBusy();
}

void PluginGUIWindow::WaitUntilUpdaterBusy() {
  ScopeTracer t(kScope, u"WaitUntilUpdaterBusy");
  if (hooks_.start_updater_capture) hooks_.start_updater_capture();
  auto held = [this] { return hooks_.updater_mutex_captured && hooks_.updater_mutex_captured(); };
  bool captured = held();
  if (!captured) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    captured = held();
  }
  if (captured) {
    if (ParamUtils::IsRemoveMode(*data_))
      StartUninstallProcess();
    else if (ParamUtils::IsInstallMode(*data_) || ParamUtils::IsChangeMode(*data_) ||
             ParamUtils::IsRecoveryMode(*data_) || ParamUtils::IsSwitchMode(*data_))
      StartInstallProcess();
    return;
  }
  EnableElement(FindElement("waiting_cancel_button"));
  GoToStep("03_waiting");
  if (!loop_.HasTimer(kWaitTimer)) loop_.SetTimer(kWaitTimer, 1000, [this] { WaitTimerTick(); });
}

void PluginGUIWindow::WaitTimerTick() {
  if (!hooks_.updater_mutex_captured || !hooks_.updater_mutex_captured()) return;
  Log(kScope, LOG_INFO, u"updater is not running");
  loop_.KillTimer(kWaitTimer);
  if (ParamUtils::IsRemoveMode(*data_)) {
    Log(kScope, LOG_INFO, u"it's remove mode");
    StartUninstallProcess();
  } else {
    Log(kScope, LOG_INFO, u"it's not remove mode");
    StartInstallProcess();
  }
}

void PluginGUIWindow::StartInstallProcess() {
  ScopeTracer t(kScope, u"StartInstallProcess");
  install_started_ = true;
  hand_over_->SetDecision(true);
  // The installation page comes first: the logic thread runs from the decision on and
  // may finish before the first progress update, which then shows the last page.
  GoToStep("08_installation");
  StartUpdateGUITimer();
}

void PluginGUIWindow::StartUninstallProcess() {
  ScopeTracer t(kScope, u"StartUninstallProcess");
  SetSetting(u"instMode", u"remove");
  install_started_ = true;
  hand_over_->SetDecision(true);
  GoToStep("08_installation");
  StartUpdateGUITimer();
}

bool PluginGUIWindow::StartUpdateGUITimer() {
  ScopeTracer t(kScope, u"StartUpdateGUITimer");
  if (gui_timer_running_) {
    Log(kScope, LOG_INFO, u"is already running");
    return t.SetResult(false);
  }
  // Running before the first update, so that an update finding the run over stops it.
  loop_.SetTimer(kProgressTimer, 300, [this] { UpdateInstallationProgress(); });
  gui_timer_running_ = true;
  UpdateInstallationProgress();
  return t.SetResult(true);
}

bool PluginGUIWindow::KillUpdateGUITimer() {
  ScopeTracer t(kScope, u"KillUpdateGUITimer");
  if (!gui_timer_running_) {
    Log(kScope, LOG_INFO, u"is not present");
    return t.SetResult(false);
  }
  loop_.KillTimer(kProgressTimer);
  gui_timer_running_ = false;
  return t.SetResult(true);
}

}  // namespace setup
