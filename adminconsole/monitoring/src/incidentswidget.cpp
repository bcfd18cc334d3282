/*
 * Shows the incidents page and sends its rows to the browser as an HTML or TSV file. An export
 * runs in two halves: OnExport asks for the format in a dialog, puts the choice into the
 * resource's file name and starts a download; the browser's request then reaches ExportResource,
 * which reads the format back from that name and has the page write the body. The name must
 * therefore be set before the download starts.
 */
#include "adminconsole/monitoring/incidentswidget.h"

#include <Wt/WDialog.h>
#include <Wt/WLayout.h>

#include <stdexcept>

#include "adminconsole/monitoring/incidentexport.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {
const char16_t kFile[] = u"monitoring/incidentswidget.cpp";
}

void ExportResource::handleRequest(const Wt::Http::Request&, Wt::Http::Response& response) {
  const ExportFormat format = ExportFormatForFileName(suggestedFileName());
  response.setMimeType(format == ExportFormat::Html ? "text/html" : "text/plain");
  owner_->CreateExport(response, static_cast<int>(format));
}

IncidentsWidget::IncidentsWidget(const NodeData&, IncidentsWidgetModel* model, bool readOnly)
    : WindowTablePage(model, readOnly, {"Datetime", "Name", "Source", "Destination", "Threat", "Action", "Protocol", "Profile"},
                      IncidentsWidgetModel::kTimeText) {
  setStyleClass("incidents");
  // The table's width is shared out among the columns whenever it changes: the date and
  // time take two shares, so that they read whole with their seconds.
  table_->SetColumnWeight(0, 2);
  export_ = new Wt::WPushButton(Wt::WString::tr("Export"));
  export_->resize("100px", "");
  resource_ = new ExportResource(this);
  export_->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnExport(); });
  CreateLayout({export_});
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::IncidentsWidget::IncidentsWidget");
  ShowModelState();
}

// The resource goes with the page, as it calls back into the page through its owner pointer.
IncidentsWidget::~IncidentsWidget() { delete resource_; }

void IncidentsWidget::OnExport() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::IncidentsWidget::OnExport");
  auto* dialog = new Wt::WDialog(Wt::WString::tr("Export"));
  dialog->resize("150px", "");
  auto* kind = new Wt::WComboBox(dialog->contents());
  kind->addItem(Wt::WString("HTML"));
  kind->addItem(Wt::WString("TSV"));
  kind->setCurrentIndex(0);
  auto* buttons = new Wt::WContainerWidget(dialog->contents());
  buttons->setFlow(Wt::Horizontal);
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  ok->clicked().connect(dialog, [dialog](const Wt::WMouseEvent&) { dialog->accept(); });
  cancel->clicked().connect(dialog, [dialog](const Wt::WMouseEvent&) { dialog->reject(); });
  // The dialog is not a child of this page and can outlive it, so the handler holds a weak token
  // and asks it before touching the page.
  std::weak_ptr<void> alive = lifeToken();
  dialog->exec([this, dialog, kind, alive](Wt::WDialog::DialogCode code) {
    const bool html = kind->currentIndex() == 0;
    // This handler runs on behalf of the dialog itself, so the delete is posted to run later,
    // after a cancel too.
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([dialog]() { delete dialog; }, dialog->lifeToken());
    if (alive.expired() || code != Wt::WDialog::Accepted) return;
    resource_->suggestFileName(Wt::WString(html ? "export.html" : "export.tsv"), Wt::WResource::Attachment);
    StartDownload(resource_->url());
  });
}

void IncidentsWidget::CreateExport(Wt::Http::Response& response, int format) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::IncidentsWidget::CreateExport");
  // A resource request can be served outside the session's own event handling, so the lock is
  // taken before the model is read; without it the body stays empty.
  Wt::WApplication::UpdateLock update(app_);
  if (!update) return;
  try {
    std::array<std::string, 8> captions;
    static const char* const kCaptions[] = {"Datetime", "Name", "Source", "Destination", "Threat", "Action", "Protocol", "Profile"};
    for (int c = 0; c < 8; ++c) captions[c] = Wt::WString::tr(kCaptions[c]).toUTF8();
    std::vector<IncidentExportRow> rows;
    const int count = model_->GetRowCount();
    // The model's last column is left out and no more than eight are taken, the number of
    // captions: nine columns give eight cells, six give five.
    const int columns = std::min(model_->GetColumnCount() - 1, 8);
    rows.reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
      IncidentExportRow row;
      for (int c = 0; c < columns; ++c) row[c] = model_->GetData(r, c);
      rows.push_back(std::move(row));
    }
    WriteIncidentsExport(response.out(), format == 0 ? ExportFormat::Html : ExportFormat::Tsv, captions, rows);
  } catch (const std::exception& e) {
    TraceModelError(e.what());
  } catch (...) {
    TraceModelError("Unknown fatal error!");
  }
  if (app_) app_->triggerUpdate();
}

}  // namespace ADMIN_WC
