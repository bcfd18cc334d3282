// Item models without a server: standard items, their signals, sorting, matching and the
// sorting and filtering proxy.
#include <Wt/WSortFilterProxyModel.h>
#include <Wt/WStandardItemModel.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Wt;

namespace {

// Values of every type are compared as UTF-8 text, so a number 10 reads as "10".
std::string text(const WAbstractItemModel& m, int row, int column, int role = DisplayRole) {
  return asString(m.data(row, column, role)).toUTF8();
}

// Reads the top-level rows in the model's present order, which makes sorting and filtering visible
// as a list.
std::vector<std::string> column(const WAbstractItemModel& m, int c) {
  std::vector<std::string> out;
  for (int r = 0; r < m.rowCount(); ++r) out.push_back(text(m, r, c));
  return out;
}

// A table of (name, size) rows.
WStandardItemModel* table(const std::vector<std::pair<std::string, int>>& rows) {
  // The caller owns the model; the tests put it into a unique_ptr.
  auto* m = new WStandardItemModel(0, 2);
  m->setHeaderData(0, Horizontal, WString("Name"));
  m->setHeaderData(1, Horizontal, WString("Size"));
  for (auto& r : rows) {
    auto* size = new WStandardItem();
    // The size stays an int and isn't turned into text, so sorting goes by value. As text, "10"
    // and "100" would come before "9".
    size->setData(r.second, EditRole);
    m->appendRow({new WStandardItem(r.first), size});
  }
  return m;
}

}  // namespace

TEST(Models, ItemsHoldRolesAndTellTheModel) {
  WStandardItemModel m;
  std::vector<std::string> events;
  // The handlers are connected before the first row goes in, so the list holds the full order of
  // signals: each "about" must come before its "rows".
  m.rowsAboutToBeInserted().connect([&](WModelIndex, int a, int b) { events.push_back("about " + std::to_string(a) + "-" + std::to_string(b)); });
  m.rowsInserted().connect([&](WModelIndex, int a, int b) { events.push_back("rows " + std::to_string(a) + "-" + std::to_string(b)); });
  m.dataChanged().connect([&](WModelIndex a, WModelIndex) { events.push_back("data " + std::to_string(a.row())); });
  int itemChanges = 0;
  m.itemChanged().connect([&](WStandardItem*) { ++itemChanges; });

  auto* host = new WStandardItem("icons/host.png", "h1");
  // Set while the item belongs to no model yet, so this leaves no "data" entry in the events.
  host->setData(std::string("h1/"), UserRole);
  m.appendRow(host);
  EXPECT_EQ(m.rowCount(), 1);
  // Appending to a model without columns gives it as many as the row has, here one.
  EXPECT_EQ(m.columnCount(), 1);
  EXPECT_EQ(text(m, 0, 0), "h1");
  EXPECT_EQ(text(m, 0, 0, EditRole), "h1");  // the edit role is the display value
  EXPECT_EQ(text(m, 0, 0, DecorationRole), "icons/host.png");
  EXPECT_EQ(text(m, 0, 0, UserRole), "h1/");

  host->appendRow(new WStandardItem("g1"));
  host->appendRow(new WStandardItem("g2"));
  WModelIndex hi = m.index(0, 0);
  EXPECT_EQ(m.rowCount(hi), 2);
  // Rows of children count from zero under their parent, so the index needs hi as well as row 1.
  WModelIndex g2 = m.index(1, 0, hi);
  EXPECT_EQ(g2.parent(), hi);
  EXPECT_EQ(g2.depth(), 1);
  EXPECT_EQ(m.itemFromIndex(g2)->text().toUTF8(), "g2");
  EXPECT_EQ(m.indexFromItem(m.itemFromIndex(g2)), g2);
  // A parent is ordered before its children.
  EXPECT_TRUE(hi < g2);

  m.itemFromIndex(g2)->setText("g2b");  // code changes fire dataChanged and itemChanged
  EXPECT_EQ(itemChanges, 1);
  // Row numbers are those under the parent: the host is 0-0, g1 is 0-0 again below it, g2 is 1-1,
  // and the new text of g2 reports row 1.
  EXPECT_EQ(events, (std::vector<std::string>{"about 0-0", "rows 0-0", "about 0-0", "rows 0-0",
                                              "about 1-1", "rows 1-1", "data 1"}));
  // Child counts go back to zero and delete the items.
  host->setRowCount(0);
  // hi is still good here, since the host stays and only its children went.
  EXPECT_FALSE(m.hasChildren(hi));
  EXPECT_EQ(m.rowCount(hi), 0);
}

TEST(Models, FlagsCheckStateAndEmptyCells) {
  WStandardItemModel m(2, 3);
  EXPECT_EQ(m.rowCount(), 2);
  EXPECT_EQ(m.columnCount(), 3);
  EXPECT_TRUE(m.data(1, 2).empty());
  // A cell without an item still has flags: selectable and nothing more.
  EXPECT_EQ(m.flags(m.index(1, 2)), ItemIsSelectable);
  EXPECT_TRUE(m.setData(1, 2, std::string("x")));  // an item is made for an empty cell
  EXPECT_EQ(m.item(1, 2)->text().toUTF8(), "x");
  m.item(1, 2)->setEditable(true);
  EXPECT_EQ(m.flags(m.index(1, 2)), ItemIsSelectable | ItemIsEditable);
  m.item(1, 2)->setCheckable(true);
  EXPECT_EQ(m.item(1, 2)->checkState(), Unchecked);
  m.item(1, 2)->setChecked(true);
  EXPECT_TRUE(m.item(1, 2)->isChecked());
  // With 2 rows and 3 columns the last valid cell is (1, 2); one past either end gives an invalid
  // index.
  EXPECT_FALSE(m.index(2, 0).isValid());
  EXPECT_FALSE(m.index(0, 3).isValid());
  // Writing outside the table fails and doesn't make it grow.
  EXPECT_FALSE(m.setData(5, 0, 1));
  EXPECT_FALSE(m.setHeaderData(3, Horizontal, WString("no such column")));
  EXPECT_TRUE(m.headerData(2).empty());  // no title set: no value
}

TEST(Models, ColumnsAndHeadersMoveTogether) {
  WStandardItemModel m;
  m.insertColumns(0, 9);
  EXPECT_EQ(m.columnCount(), 9);
  for (int c = 0; c < 9; ++c) m.setHeaderData(c, WString("c" + std::to_string(c)));
  // Removes c1 and c2, so c3 moves from column 3 to column 1.
  m.removeColumns(1, 2);
  EXPECT_EQ(m.columnCount(), 7);
  EXPECT_EQ(asString(m.headerData(1)).toUTF8(), "c3");
  // The new first column has no title and pushes the others along: c0 is now at 1.
  m.insertColumn(0);
  EXPECT_TRUE(m.headerData(0).empty());
  EXPECT_EQ(asString(m.headerData(1)).toUTF8(), "c0");
  // Titles go with the columns, so none is left over for columns added later.
  m.clear();
  EXPECT_EQ(m.columnCount(), 0);
  EXPECT_TRUE(m.headerData(0).empty());
}

TEST(Models, SortingComparesValuesAndKeepsItemsWithTheirRows) {
  std::unique_ptr<WStandardItemModel> m(table({{"b", 10}, {"a", 9}, {"c", 100}}));
  int layouts = 0;
  m->layoutChanged().connect([&]() { ++layouts; });
  m->sort(1);  // numbers by value: 9 < 10 < 100
  EXPECT_EQ(column(*m, 0), (std::vector<std::string>{"a", "b", "c"}));
  m->sort(0, DescendingOrder);
  EXPECT_EQ(column(*m, 0), (std::vector<std::string>{"c", "b", "a"}));
  // The sort went by name, yet each size is still beside its own name.
  EXPECT_EQ(column(*m, 1), (std::vector<std::string>{"100", "10", "9"}));
  // One signal for each of the two sorts so far.
  EXPECT_EQ(layouts, 2);
  EXPECT_EQ(m->item(2)->row(), 2);
  // A raw index follows its item across the sort.
  void* raw = m->toRawIndex(m->index(0, 0));
  // The raw index was taken at row 0 while the order was c, b, a, so it stands for "c", which
  // ascending order puts at row 2.
  m->sort(0);
  EXPECT_EQ(m->fromRawIndex(raw).row(), 2);
}

TEST(Models, MatchFollowsTheFlags) {
  std::unique_ptr<WStandardItemModel> m(table({{"Alpha", 1}, {"alpha", 2}, {"beta", 3}, {"alphabet", 4}}));
  struct Case {
    // Text matches ignore case unless MatchCaseSensitive is added. MatchExactly compares the
    // values themselves, so "BETA" doesn't find "beta". Patterns must cover the whole text: "a.*a"
    // takes "Alpha" and "alpha" but not "alphabet", though that contains a match.
    int flags;
    std::string value;
    std::vector<int> rows;
  } cases[] = {
      {MatchStringExactly, "ALPHA", {0, 1}},
      {MatchStringExactly | MatchCaseSensitive, "alpha", {1}},
      {MatchStartsWith, "alp", {0, 1, 3}},
      {MatchEndsWith | MatchCaseSensitive, "bet", {3}},
      {MatchRegExp, "a.*a", {0, 1}},
      {MatchRegExp, "(", {}},  // a broken pattern finds nothing
      {MatchWildCard, "*ET", {3}},
      {MatchWildCard, "?eta", {2}},
      {MatchExactly, "beta", {2}},
      {MatchExactly, "BETA", {}},
  };
  for (auto& c : cases) {
    std::vector<int> got;
    // -1 asks for all hits, searched from row 0 down.
    for (auto& i : m->match(m->index(0, 0), DisplayRole, boost::any(WString(c.value)), -1, c.flags))
      got.push_back(i.row());
    EXPECT_EQ(got, c.rows) << c.value << " flags " << c.flags;
  }
  // From row 2 with wrapping, one hit.
  auto one = m->match(m->index(2, 0), DisplayRole, boost::any(WString("alpha")), 1, MatchStringExactly | MatchWrap);
  ASSERT_EQ(one.size(), 1u);
  // Rows 2 and 3 don't match, the search goes on at the top and finds "Alpha" in row 0. Row 1
  // would match too, but one hit was asked for.
  EXPECT_EQ(one[0].row(), 0);
  EXPECT_EQ(m->findItems("BETA", MatchStringExactly).size(), 1u);
}

TEST(Models, ValuesAsTextAndOrder) {
  EXPECT_EQ(asString(boost::any(42)).toUTF8(), "42");
  EXPECT_EQ(asString(boost::any(0.5)).toUTF8(), "0.5");
  EXPECT_EQ(asString(boost::any(-7LL)).toUTF8(), "-7");
  EXPECT_EQ(asString(boost::any(true)).toUTF8(), "true");
  EXPECT_EQ(asString(boost::any()).toUTF8(), "");
  // An empty value sorts before any number; the sign of the result gives the order.
  EXPECT_LT(compareAny(boost::any(), boost::any(1)), 0);
  // An int and a double are compared as numbers, so 9 comes before 10.5. Both kinds of string are
  // compared as text.
  EXPECT_LT(compareAny(boost::any(9), boost::any(10.5)), 0);
  EXPECT_GT(compareAny(boost::any(WString("b")), boost::any(std::string("a"))), 0);
  EXPECT_EQ(asNumber(boost::any(WString("12"))), 12);
}

TEST(Models, ProxyFiltersWholeTextsAndSorts) {
  std::unique_ptr<WStandardItemModel> m(table({{"Mail", 3}, {"mailbox", 1}, {"Web", 2}}));
  // Declared after the source and so destroyed before it: the proxy is given a bare pointer and
  // doesn't own the model.
  WSortFilterProxyModel p;
  p.setSourceModel(m.get());
  p.setDynamicSortFilter(true);
  p.setFilterKeyColumn(0);
  EXPECT_EQ(p.rowCount(), 3);  // no pattern: every row
  p.setFilterRegExp("mail");
  EXPECT_EQ(column(p, 0), (std::vector<std::string>{}));  // whole text, case counts
  p.setFilterFlags(MatchCaseInsensitive);
  // "mailbox" stays out, because the pattern has to match the whole text.
  EXPECT_EQ(column(p, 0), (std::vector<std::string>{"Mail"}));
  p.setFilterRegExp("mail.*");
  EXPECT_EQ(column(p, 0), (std::vector<std::string>{"Mail", "mailbox"}));
  p.setFilterRegExp("[");  // does not compile: nothing passes
  EXPECT_EQ(p.rowCount(), 0);
  p.setFilterRegExp(".*");
  p.sort(1);
  // By size: mailbox 1, Web 2, Mail 3. The checks below rest on this order.
  EXPECT_EQ(column(p, 0), (std::vector<std::string>{"mailbox", "Web", "Mail"}));
  EXPECT_EQ(asString(p.headerData(1)).toUTF8(), "Size");
  // Mapping both ways.
  WModelIndex s = p.mapToSource(p.index(0, 1));
  // "mailbox" is row 0 in the proxy and row 1 in the source.
  EXPECT_EQ(s.row(), 1);
  // The other way, "Mail" is row 0 in the source and last in the proxy.
  EXPECT_EQ(p.mapFromSource(m->index(0, 0)).row(), 2);
  // Edits through the proxy reach the source; dynamic sorting moves the row.
  EXPECT_TRUE(p.setData(p.index(2, 1), 0));
  EXPECT_EQ(text(*m, 0, 1), "0");
  // The edit set the size of "Mail" from 3 to 0, so it moves from the last place to the first.
  EXPECT_EQ(column(p, 0), (std::vector<std::string>{"Mail", "mailbox", "Web"}));
}

TEST(Models, ProxyFollowsInsertsAndRemovalsOfTheSource) {
  std::unique_ptr<WStandardItemModel> m(table({{"b", 2}, {"d", 4}}));
  WSortFilterProxyModel p;
  p.setSourceModel(m.get());
  p.setDynamicSortFilter(true);
  p.setFilterRegExp("[a-c]");
  p.sort(0, DescendingOrder);
  std::vector<std::string> events;
  // The rows recorded are the proxy's own, not those of the source.
  p.rowsInserted().connect([&](WModelIndex, int a, int) { events.push_back("+" + std::to_string(a)); });
  p.rowsRemoved().connect([&](WModelIndex, int a, int) { events.push_back("-" + std::to_string(a)); });
  m->insertRow(0, std::vector<WStandardItem*>{new WStandardItem("a"), new WStandardItem("1")});
  m->appendRow({new WStandardItem("c"), new WStandardItem("3")});
  m->appendRow({new WStandardItem("e"), new WStandardItem("5")});  // filtered out
  EXPECT_EQ(column(p, 0), (std::vector<std::string>{"c", "b", "a"}));
  // The source holds a, b, d, c, e at this point. Of the two rows removed the proxy showed only b,
  // so it reports one removal.
  m->removeRows(1, 2);  // b and d
  EXPECT_EQ(column(p, 0), (std::vector<std::string>{"c", "a"}));
  // Starting from b in descending order, "a" goes in behind it at 1 and "c" before both at 0; "e"
  // is filtered out and leaves no event. Then b goes from row 1 of c, b, a.
  EXPECT_EQ(events, (std::vector<std::string>{"+1", "+0", "-1"}));  // each at its sorted place
  m->item(0)->setText("z");  // leaves the filter
  EXPECT_EQ(column(p, 0), (std::vector<std::string>{"c"}));
  // A new source: the proxy shows it whole and tells its views to start afresh.
  std::unique_ptr<WStandardItemModel> n(table({{"a", 1}}));
  int resets = 0;
  p.modelReset().connect([&]() { ++resets; });
  p.setSourceModel(n.get());
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(column(p, 0), (std::vector<std::string>{"a"}));
  m->appendRow(new WStandardItem("b"));  // the old source is no longer followed
  // "b" would pass the filter, so a count of 1 shows that the old source isn't heard any more.
  EXPECT_EQ(p.rowCount(), 1);
}
