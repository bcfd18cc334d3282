// The incidents page of a host: the window's incidents, pushed ones as they come, a filter
// and an export of the shown rows as HTML or tab-separated text.
#pragma once

#include <Wt/WResource.h>

#include "adminconsole/monitoring/incidentsmodel.h"
#include "adminconsole/monitoring/windowpage.h"

namespace ADMIN_WC {

class IncidentsWidget;

class ExportResource : public Wt::WResource {
 public:
  explicit ExportResource(IncidentsWidget* owner) : owner_(owner) {}
  ~ExportResource() override { beingDeleted(); }
  void handleRequest(const Wt::Http::Request& request, Wt::Http::Response& response) override;

 private:
  IncidentsWidget* owner_;
};

class IncidentsWidget : public WindowTablePage {
 public:
  IncidentsWidget(const NodeData& node, IncidentsWidgetModel* model, bool readOnly);
  ~IncidentsWidget() override;

  void OnExport();
  // Format 0 HTML, 1 tab-separated text; on the resource's request thread.
  void CreateExport(Wt::Http::Response& response, int format);

 private:
  Wt::WPushButton* export_;
  ExportResource* resource_;
};

}  // namespace ADMIN_WC
