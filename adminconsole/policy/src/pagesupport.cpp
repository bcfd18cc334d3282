/*
 * Common ground of the policy pages: it builds setting paths, screens typed text and reports the
 * outcome of loads and saves. Failures and conflicts of a save go to the page's status line and
 * also to a message box, while a failed load and a plain success use the status line alone. Most
 * reporting functions accept a null status. The error style set by a failed save stays on the line
 * until a successful one removes it.
 */
#include "adminconsole/policy/pagesupport.h"

#include <Wt/WDialog.h>

namespace ADMIN_WC {

// group must bring its own slashes, since name is appended directly.
std::string ProfileSettingPath(const std::string& profile, const std::string& group, const std::string& name) {
  return MakeSettingPath(kScanServiceApp, MakeProfilePath(profile, (group + name).c_str()));
}

std::string NotificationSettingPath(const std::string& name) {
  return MakeSettingPath(kScanServiceApp, "/Application Settings/Notifications/" + name);
}

// Returns the translation key of the reason, or null when the text is acceptable. A NUL is refused
// in either case, CR and LF just when lineBreaks is false.
const char* RefusedTextReason(const std::string& text, bool lineBreaks) {
  if (text.find('\0') != std::string::npos) return "TextHoldsNul";
  if (!lineBreaks && text.find_first_of("\r\n") != std::string::npos) return "TextHoldsLineBreak";
  return nullptr;
}

Wt::WText* NewStatusText(Wt::WContainerWidget* parent) {
  // Plain text, so that paths and store messages put into it are not read as markup. It stays
  // hidden until there is something to report.
  auto* t = new Wt::WText(Wt::WString(), Wt::PlainText, parent);
  t->setStyleClass("page-status");
  t->hide();
  return t;
}

void ShowReadFailure(Wt::WText* status, const std::string& path) {
  if (!status) return;
  const std::string away = StoreAwayNote();
  status->setText(away.empty() ? Wt::WString::tr("could not be read").arg(path)
                               : Wt::WString::tr("could not be read, store away").arg(path).arg(away));
  status->show();
}

std::string PageErrorText(const std::string& what) {
  std::string text = UserErrorText(what);
  const std::string away = StoreAwayNote();
  // Adds the note about the store unless the error text already contains it, which avoids saying
  // it twice.
  if (!away.empty() && text.find(away) == std::string::npos) text += "; " + away;
  return text;
}

void ShowSaveRefused(Wt::WText* status, const Wt::WString& text) {
  if (status) {
    status->addStyleClass("error");
    status->setText(text);
    status->show();
  }
  Wt::WMessageBox::show(Wt::WString::tr("Error"), text, Wt::Ok);
}

void ShowWriteFailure(Wt::WText* status, const std::string& path, std::uint32_t code) {
  // A store that does not answer is watched: the page is read again once it does (the
  // edits stay: an edited page is not read again).
  if (StoreUnreachable(code)) StoreAwayNote();
  ShowSaveRefused(status, Wt::WString::tr("could not be written").arg(path).arg(StoreResultWords(code)));
}

// Returns true when no conflicts were recorded, which callers take as leave to clear the changed
// mark. Taking the conflicts from loaded comes first because it decides between "Saved" and the
// warning.
bool ShowSaveResult(Wt::WText* status, LoadedValues& loaded, const Wt::WString& note) {
  const std::vector<std::string> conflicts = loaded.TakeConflicts();
  if (conflicts.empty()) {
    if (status) {
      status->removeStyleClass("error");
      status->setText(note.empty() ? Wt::WString::tr("Saved")
                                   : Wt::WString::fromUTF8(Wt::WString::tr("Saved").toUTF8() + ". " + note.toUTF8()));
      status->show();
    }
    return true;
  }
  std::string paths;
  // Two conflicts "a" and "b" become "a, b".
  for (const std::string& p : conflicts) paths += (paths.empty() ? "" : ", ") + p;
  const Wt::WString text = Wt::WString::tr("Changed meanwhile").arg(paths);
  if (status) {
    status->addStyleClass("error");
    status->setText(text);
    status->show();
  }
  Wt::WMessageBox::show(Wt::WString::tr("Warning"), text, Wt::Ok);
  return false;
}

void ShowRefusedText(Wt::WText* status, const char* field, const char* reason) {
  ShowSaveRefused(status, Wt::WString::tr(reason).arg(Wt::WString::tr(field)));
}

}  // namespace ADMIN_WC
