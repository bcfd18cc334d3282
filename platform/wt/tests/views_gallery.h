// The item views' gallery: a long sortable, editable table over a filter proxy and a tree,
// for the protocol client and the browser.
#pragma once
#include <Wt/WApplication.h>
#include <Wt/WSortFilterProxyModel.h>
#include <Wt/WStandardItemModel.h>
#include <Wt/WTableView.h>
#include <Wt/WTreeView.h>

#include <string>
#include <thread>

namespace {

// Builds a page whose single status text records the last user action, so a client can check an
// event by reading one string. The table shows the source model through a sorting proxy, while the
// tree reads its own model directly. View signals and the source model's change signal write to
// the status. The Add button takes another path: a detached thread changes the model under the
// application's lock and then pushes the result.
class ViewsGallery : public Wt::WApplication {
 public:
  explicit ViewsGallery(const Wt::WEnvironment& env) : Wt::WApplication(env) {
    using namespace Wt;
    setTitle("Views");
    // Server push must be on, or the triggerUpdate call in the Add thread has no way to reach the
    // page.
    enableUpdates(true);
    status = new WText("idle", PlainText, root());
    model = new WStandardItemModel(0, 3, this);
    model->setHeaderData(0, WString("Name"));
    model->setHeaderData(1, WString("Size"));
    model->setHeaderData(2, WString("Hidden"));
    for (int r = 0; r < 500; ++r) {
      auto* name = new WStandardItem("row " + std::to_string(r));
      name->setEditable(true);
      auto* size = new WStandardItem();
      // Stored as an integer, so sorting compares numbers. As 37 and 100 share no factor, 500 rows
      // give each value from 0 to 99 five times; row 3 gets 111 % 100 = 11.
      size->setData((r * 37) % 100, EditRole);
      model->appendRow({name, size, new WStandardItem("h")});
    }
    // Connected to the source model, so the reported row is the source row, whatever the proxy's
    // sort order.
    model->dataChanged().connect(this, [this](WModelIndex i, WModelIndex) {
      status->setText("changed " + std::to_string(i.row()) + "," + std::to_string(i.column()) + "=" +
                      asString(i.data()).toUTF8());
    });
    proxy = new WSortFilterProxyModel(this);
    proxy->setSourceModel(model);
    proxy->setDynamicSortFilter(true);
    table = new WTableView(root());
    table->setModel(proxy);
    table->setSelectionMode(ExtendedSelection);
    table->setEditTriggers(WAbstractItemView::SingleClicked);
    table->setAlternatingRowColors(true);
    table->setColumnWidth(0, 200);
    table->setColumnHidden(2, true);
    table->setRowWindow(50);
    table->resize("420px", "300px");
    table->selectionChanged().connect(this, [this]() {
      status->setText("selected " + std::to_string(table->selectedIndexes().size()));
    });
    table->mouseWentUp().connect(this, [this](WModelIndex i, WMouseEvent e) {
      // Reads column 0 of the same row, so the name is reported whichever column the release hit.
      if (e.button == 2) status->setText("up " + asString(i.sibling(i.row(), 0).data()).toUTF8());
    });

    treeModel = new WStandardItemModel(this);
    auto* h1 = new WStandardItem("h1");
    h1->appendRow(new WStandardItem("g1"));
    auto* g2 = new WStandardItem("g2");
    g2->appendRow(new WStandardItem("g21"));
    h1->appendRow(g2);
    treeModel->appendRow(h1);
    treeModel->appendRow(new WStandardItem("h2"));
    tree = new WTreeView(root());
    tree->setModel(treeModel);
    tree->setSelectionMode(SingleSelection);
    tree->setHeaderHeight(0);
    tree->resize("300px", "200px");
    tree->expanded().connect(this, [this](WModelIndex i) { status->setText("expanded " + asString(i.data()).toUTF8()); });
    tree->collapsed().connect(this, [this](WModelIndex i) { status->setText("collapsed " + asString(i.data()).toUTF8()); });

    auto* add = new WPushButton("Add", root());
    add->clicked().connect(this, [this]() {
      WApplication* app = this;
      std::thread([app]() {
        // This thread runs outside the session's event handling, so the model may be touched only
        // while the lock is held.
        WApplication::UpdateLock lock(app);
        if (!lock) return;
        auto* g = static_cast<ViewsGallery*>(app);
        g->model->insertRow(0, std::vector<Wt::WStandardItem*>{new Wt::WStandardItem("added"), new Wt::WStandardItem("1")});
        app->triggerUpdate();
      }).detach();
    });
  }
  // Plain pointers that own nothing: the widgets belong to root() and the models to the
  // application.
  Wt::WText* status;
  Wt::WStandardItemModel* model;
  Wt::WSortFilterProxyModel* proxy;
  Wt::WTableView* table;
  Wt::WStandardItemModel* treeModel;
  Wt::WTreeView* tree;
};

}  // namespace
