// Item views over real TLS: windows of rows, selection, sorting, cell editors, a tree's
// expansion and rows pushed from another thread, driven by the protocol's test client.
#include <Wt/WServer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/testkit.h"
#include "views_gallery.h"
#include "wttest/client.h"

using namespace Wt;
using wttest::Client;
using Json = nlohmann::json;

namespace {

struct Views : ::testing::Test {
  testkit::TempRoot root;
  std::unique_ptr<WServer> server;
  int port = 0;
  Client c;
  std::string table, tree;

  void SetUp() override {
    std::string cert = wttest::makeCertificate(root.path());
    std::string cfg = root.path() + "/wt_config.xml";
    testkit::WriteFile(cfg, "<wt-config><threads>2</threads><disconnect-timeout>2</disconnect-timeout></wt-config>");
    ::mkdir((root.path() + "/docroot").c_str(), 0700);
    std::vector<std::string> args = {"", "--config", cfg, "--docroot", root.path() + "/docroot",
                                     "--https-address", "127.0.0.1", "--https-port", "0",
                                     "--ssl-certificate", cert, "--ssl-private-key", cert};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    server.reset(new WServer());
    server->setServerConfiguration(static_cast<int>(argv.size()), argv.data());
    server->addEntryPoint(Application, [](const WEnvironment& env) { return new ViewsGallery(env); }, "/views");
    ASSERT_TRUE(server->start());
    port = server->httpPort();
    std::string err;
    ASSERT_TRUE(c.open(port, "/views", &err)) << err;
    auto views = c.all("itemview");
    ASSERT_EQ(views.size(), 2u);
    for (auto& v : views) (v.props.value("tree", false) ? tree : table) = v.id;
  }
  void TearDown() override {
    c.close();
    if (server) server->stop();
  }

  Json props(const std::string& id) { return c.node(id)->props; }
  std::string status() { return c.textOf(c.find("text")); }
  bool waitStatus(const std::string& want) {
    return c.waitFor([&]() { return status() == want; });
  }
  // The text a cell's widget shows (the default cell holds one text).
  std::string cell(const std::string& view, int row, int column) {
    Json p = props(view);
    int k = row - p.value("first", 0);
    if (k < 0 || k >= static_cast<int>(p["rows"].size())) return "<outside>";
    const Json& id = p["rows"][k]["c"][column];
    if (!id.is_string()) return "<none>";
    std::function<std::string(const std::string&)> textIn = [&](const std::string& w) -> std::string {
      auto n = c.node(w);
      if (!n) return "";
      if (n->kind == "text") return c.textOf(w);
      if (n->kind == "lineedit") return "[" + n->props.value("v", std::string()) + "]";
      for (auto& k2 : n->kids) {
        std::string t = textIn(k2);
        if (!t.empty()) return t;
      }
      return "";
    };
    return textIn(id.get<std::string>());
  }
  std::string editorIn(const std::string& view) {
    for (auto& n : c.all("lineedit")) {
      for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
        if (p == view) return n.id;
    }
    return "";
  }
  void sendRefused(const std::string& id, const std::string& signal, const Json& v, const char* what) {
    int before = c.refused();
    c.event(id, signal, v);
    EXPECT_TRUE(c.waitFor([&]() { return c.refused() == before + 1; })) << what;
  }
};

Json at(int r, int col, int modifiers = 0, int button = 0) {
  return {{"r", r}, {"c", col}, {"x", 1}, {"y", 1}, {"b", button}, {"m", modifiers}};
}

}  // namespace

TEST_F(Views, TheTableShowsAWindowOfRowsAndFetchesOthers) {
  Json p = props(table);
  EXPECT_EQ(p["rc"], 500);
  EXPECT_EQ(p["first"], 0);
  EXPECT_EQ(p["rows"].size(), 50u);
  EXPECT_TRUE(p["cols"][2].value("hid", false));
  EXPECT_EQ(p["cols"][0]["w"], "200px");
  EXPECT_EQ(cell(table, 0, 0), "row 0");
  EXPECT_EQ(cell(table, 3, 1), "11");
  EXPECT_EQ(cell(table, 0, 2), "<none>");  // hidden columns have no cells
  EXPECT_EQ(c.textOf(p["hdr"][1].get<std::string>()).empty(), true);  // the header cell is a container
  c.event(table, "win", {{"f", 300}});
  ASSERT_TRUE(c.waitFor([&]() { return props(table)["first"] == 300; }));
  EXPECT_EQ(cell(table, 300, 0), "row 300");
  EXPECT_EQ(cell(table, 349, 0), "row 349");
  // The last window is full: a start near the end shows the rows up to the end.
  c.event(table, "win", {{"f", 499}});
  ASSERT_TRUE(c.waitFor([&]() { return props(table)["first"] == 499; }));
  EXPECT_EQ(props(table)["rows"].size(), 1u);
  for (Json bad : {Json{{"f", -1}}, Json{{"f", "3"}}, Json(7), Json{{"g", 1}}}) sendRefused(table, "win", bad, "bad window");
  // Rows outside the window and hidden or absent columns take no events.
  sendRefused(table, "iclick", at(10, 0), "row outside the window");
  sendRefused(table, "iclick", at(499, 2), "hidden column");
  sendRefused(table, "iclick", at(499, 3), "absent column");
  sendRefused(table, "iclick", {{"r", 499}}, "no column");
  EXPECT_EQ(status(), "idle");
}

TEST_F(Views, ClicksSelectRowsAndHeadersSortThem) {
  c.event(table, "iclick", at(2, 1));
  ASSERT_TRUE(waitStatus("selected 1"));
  EXPECT_TRUE(props(table)["rows"][2].value("sel", false));
  c.event(table, "iclick", at(4, 1, ControlModifier));
  ASSERT_TRUE(waitStatus("selected 2"));
  c.event(table, "iclick", at(7, 1, ShiftModifier));  // from the last clicked row: 4 to 7
  ASSERT_TRUE(waitStatus("selected 4"));
  c.event(table, "iclick", at(5, 1, ControlModifier));
  ASSERT_TRUE(waitStatus("selected 3"));

  // A click on the Size header sorts by value; the selection stays on its rows.
  c.event(table, "hclick", {{"c", 1}, {"b", 0}});
  ASSERT_TRUE(c.waitFor([&]() { return props(table)["cols"][1].value("o", "") == "a"; }));
  EXPECT_EQ(cell(table, 0, 1), "0");
  EXPECT_EQ(cell(table, 0, 0), "row 0");
  std::set<std::string> selected;
  c.event(table, "win", {{"f", 0}});
  for (int f = 0; f < 500; f += 50) {
    c.event(table, "win", {{"f", f}});
    ASSERT_TRUE(c.waitFor([&]() { return props(table)["first"] == f; }));
    Json p = props(table);
    for (size_t k = 0; k < p["rows"].size(); ++k)
      if (p["rows"][k].value("sel", false)) selected.insert(cell(table, f + static_cast<int>(k), 0));
  }
  EXPECT_EQ(selected, (std::set<std::string>{"row 4", "row 6", "row 7"}));
  c.event(table, "hclick", {{"c", 1}, {"b", 0}});
  ASSERT_TRUE(c.waitFor([&]() { return props(table)["cols"][1].value("o", "") == "d"; }));
  EXPECT_EQ(cell(table, 450, 1), "9");  // each size five times, 99 first
  sendRefused(table, "hclick", {{"c", 2}}, "hidden header");

  // The right button's release reaches the page with its row.
  c.event(table, "iup", at(450, 0, 0, 2));
  EXPECT_TRUE(waitStatus("up " + cell(table, 450, 0)));
}

TEST_F(Views, AClickedCellOpensAnEditorAndEnterSavesIt) {
  c.event(table, "iclick", at(0, 0));
  ASSERT_TRUE(c.waitFor([&]() { return !editorIn(table).empty(); }));
  std::string editor = editorIn(table);
  EXPECT_EQ(cell(table, 0, 0), "[row 0]");
  c.type(editor, "renamed");
  c.event(editor, "enter");
  ASSERT_TRUE(waitStatus("changed 0,0=renamed"));
  EXPECT_TRUE(c.waitFor([&]() { return cell(table, 0, 0) == "renamed" && editorIn(table).empty(); }));
  // The closed editor takes no more events.
  sendRefused(editor, "enter", Json(), "closed editor");

  // Escape drops the typed text.
  c.event(table, "iclick", at(1, 0));
  ASSERT_TRUE(c.waitFor([&]() { return !editorIn(table).empty(); }));
  editor = editorIn(table);
  c.type(editor, "dropped");
  c.event(editor, "escape");
  EXPECT_TRUE(c.waitFor([&]() { return editorIn(table).empty(); }));
  EXPECT_EQ(cell(table, 1, 0), "row 1");
  EXPECT_EQ(status(), "selected 1");

  // A cell without the editable flag gets no editor.
  c.event(table, "iclick", at(3, 1));
  ASSERT_TRUE(c.waitFor([&]() { return props(table)["rows"][3].value("sel", false); }));
  EXPECT_TRUE(editorIn(table).empty());
  EXPECT_EQ(cell(table, 3, 1), "11");
}

TEST_F(Views, TreeRowsExpandAndCollapse) {
  Json p = props(tree);
  ASSERT_EQ(p["rows"].size(), 2u);
  EXPECT_EQ(p["rows"][0]["x"], 1);  // a collapsed parent
  EXPECT_FALSE(p["rows"][1].contains("x"));
  sendRefused(tree, "exp", {{"r", 1}}, "a leaf");
  sendRefused(tree, "col", {{"r", 0}}, "collapsed already");
  c.event(tree, "exp", {{"r", 0}});
  ASSERT_TRUE(waitStatus("expanded h1"));
  ASSERT_TRUE(c.waitFor([&]() { return props(tree)["rows"].size() == 4u; }));
  EXPECT_EQ(cell(tree, 1, 0), "g1");
  EXPECT_EQ(props(tree)["rows"][2]["d"], 1);
  EXPECT_EQ(cell(tree, 3, 0), "h2");
  c.event(tree, "exp", {{"r", 2}});
  ASSERT_TRUE(waitStatus("expanded g2"));
  ASSERT_TRUE(c.waitFor([&]() { return props(tree)["rows"].size() == 5u; }));
  EXPECT_EQ(cell(tree, 3, 0), "g21");
  EXPECT_EQ(props(tree)["rows"][3]["d"], 2);
  c.event(tree, "iclick", at(3, 0));
  ASSERT_TRUE(waitStatus("expanded g2"));  // a tree's selection fires its own signal only
  ASSERT_TRUE(c.waitFor([&]() { return props(tree)["rows"][3].value("sel", false); }));
  c.event(tree, "col", {{"r", 0}});
  ASSERT_TRUE(waitStatus("collapsed h1"));
  ASSERT_TRUE(c.waitFor([&]() { return props(tree)["rows"].size() == 2u; }));
  // Expanded again, the branch shows as it was left.
  c.event(tree, "exp", {{"r", 0}});
  ASSERT_TRUE(c.waitFor([&]() { return props(tree)["rows"].size() == 5u; }));
  EXPECT_TRUE(props(tree)["rows"][3].value("sel", false));
}

TEST_F(Views, RowsAddedFromAnotherThreadArriveAndSelectionFollows) {
  c.event(table, "iclick", at(5, 0, 0));
  ASSERT_TRUE(c.waitFor([&]() { return !editorIn(table).empty(); }));
  c.click(c.find("button", "Add"));
  ASSERT_TRUE(c.waitFor([&]() { return props(table)["rc"] == 501; }));
  EXPECT_EQ(cell(table, 0, 0), "added");
  // The selection and the open editor moved down with their row.
  EXPECT_TRUE(props(table)["rows"][6].value("sel", false));
  EXPECT_EQ(cell(table, 6, 0), "[row 5]");
}

namespace {

// Counts the cells it is asked for.
class CountingDelegate : public WItemDelegate {
 public:
  using WItemDelegate::WItemDelegate;
  WWidget* update(WWidget* widget, const WModelIndex& index, int flags) override {
    ++calls;
    if (!widget) ++made;
    return WItemDelegate::update(widget, index, flags);
  }
  int calls = 0, made = 0;
};

struct ViewTree : ::testing::Test {
  WEnvironment env;
  std::unique_ptr<WApplication> app;
  void SetUp() override { app.reset(new WApplication(env)); }
  void TearDown() override {
    app.reset();
    WApplication::setInstance(nullptr);
  }
};

}  // namespace

TEST_F(ViewTree, DelegatesAreAskedOnlyForChangedCells) {
  auto* model = new WStandardItemModel(0, 2, app.get());
  model->setHeaderData(0, WString("A"));
  model->setHeaderData(1, WString("B"));
  for (int r = 0; r < 10; ++r) model->appendRow({new WStandardItem("a" + std::to_string(r)), new WStandardItem("b")});
  auto* view = new WTableView(app->root());
  auto* cells = new CountingDelegate(view);
  auto* header = new CountingDelegate(view);
  view->setItemDelegate(cells);
  view->setHeaderItemDelegate(header);
  view->setModel(model);
  app->snapshot();
  EXPECT_EQ(cells->calls, 20);
  EXPECT_EQ(header->calls, 2);
  // One changed cell: one call, the widget updated in place.
  model->item(3, 1)->setText("changed");
  app->takeUpdate();
  EXPECT_EQ(cells->calls, 21);
  EXPECT_EQ(cells->made, 20);
  // A new selection asks again for the selected row's cells only.
  view->setSelectionMode(SingleSelection);
  view->select(model->index(4, 0));
  app->takeUpdate();
  EXPECT_EQ(cells->calls, 23);
  // Header cells are made once; a new title asks again.
  EXPECT_EQ(header->calls, 2);
  model->setHeaderData(1, WString("B2"));
  app->takeUpdate();
  EXPECT_EQ(header->calls, 4);
  // Rows inserted above move every row of the window: all cells again, widgets reused.
  model->insertRow(0, std::vector<WStandardItem*>{new WStandardItem("top"), new WStandardItem("x")});
  app->takeUpdate();
  EXPECT_EQ(cells->calls, 23 + 22);
  EXPECT_EQ(cells->made, 22);
  EXPECT_TRUE(view->isSelected(model->index(5, 0)));  // the selection moved with its row
}

// Every column is described to the page, also one with nothing of its own to say (auto
// width, no sorting): the renderer reads each entry's fields.
TEST_F(ViewTree, EveryColumnIsAnObjectForThePage) {
  auto* model = new WStandardItemModel(0, 3, app.get());
  model->appendRow({new WStandardItem("a"), new WStandardItem("b"), new WStandardItem("c")});
  auto* view = new WTableView(app->root());
  view->setModel(model);
  view->setColumnWidth(0, 100);
  view->setSortingEnabled(false);
  Json s = app->snapshot();
  std::function<const Json*(const Json&)> find = [&](const Json& n) -> const Json* {
    if (n.value("id", "") == view->id()) return &n;
    for (auto& k : n["ch"])
      if (const Json* f = find(k)) return f;
    return nullptr;
  };
  const Json* n = find(s["root"]);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ((*n)["cols"].size(), 3u);
  for (auto& col : (*n)["cols"]) EXPECT_TRUE(col.is_object()) << col.dump();
  EXPECT_EQ((*n)["cols"][0].value("w", ""), "100px");
}

TEST_F(ViewTree, AttributesOfElements) {
  auto* view = new WTableView(app->root());
  view->setAttributeValue("oncontextmenu", "event.cancelBubble = true; event.returnValue = false; return false;");
  view->setAttributeValue("onclick", "alert(1)");
  view->setAttributeValue("data-page", "profiles");
  view->setAttributeValue("style", "x");
  Json s = app->snapshot();
  std::function<const Json*(const Json&)> find = [&](const Json& n) -> const Json* {
    if (n.value("id", "") == view->id()) return &n;
    for (auto& k : n["ch"])
      if (const Json* f = find(k)) return f;
    return nullptr;
  };
  const Json* n = find(s["root"]);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->value("noctx", false));  // the browser's menu is kept closed; no script runs
  EXPECT_EQ((*n)["attr"], (Json{{"data-page", "profiles"}}));
  EXPECT_EQ(view->attributeValue("onclick").toUTF8(), "alert(1)");
}

TEST_F(ViewTree, AnEditSavedInASortedProxyMovesTheRowWithItsSelection) {
  auto* model = new WStandardItemModel(0, 1, app.get());
  for (const char* n : {"b", "d", "f"}) {
    auto* i = new WStandardItem(n);
    i->setEditable(true);
    model->appendRow(i);
  }
  auto* proxy = new WSortFilterProxyModel(app.get());
  proxy->setSourceModel(model);
  proxy->setDynamicSortFilter(true);
  proxy->sort(0);
  auto* view = new WTableView(app->root());
  view->setModel(proxy);
  view->setSelectionMode(ExtendedSelection);
  int changes = 0;
  model->dataChanged().connect([&](WModelIndex i, WModelIndex) {
    ++changes;
    EXPECT_EQ(asString(i.data()).toUTF8(), "z");
  });
  app->snapshot();
  view->select(proxy->index(0, 0));
  view->edit(proxy->index(0, 0));
  ASSERT_TRUE(view->isEditing(proxy->index(0, 0)));
  app->takeUpdate();
  // The editor is the cell's widget now: a container holding a line edit.
  WLineEdit* edit = nullptr;
  for (WWidget* w : view->renderChildren())
    if (auto* box = dynamic_cast<WContainerWidget*>(w))
      if (box->count() && (edit = dynamic_cast<WLineEdit*>(box->widget(0)))) break;
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text().toUTF8(), "b");
  edit->setText("z");
  edit->enterPressed().emit();
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(view->isEditing(proxy->index(0, 0)));
  EXPECT_FALSE(view->isEditing(proxy->index(2, 0)));
  EXPECT_EQ(asString(proxy->data(2, 0)).toUTF8(), "z");
  WModelIndexSet sel = view->selectedIndexes();
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel.begin()->row(), 2);  // the selection went with the row to its sorted place
  app->takeUpdate();  // the closed editor is deleted once its event is over
}
