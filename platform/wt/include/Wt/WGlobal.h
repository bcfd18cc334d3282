// Common enums and forward declarations of the console's UI layer.
#pragma once
#include <cstdint>

namespace Wt {

class WObject;
class WWidget;
class WContainerWidget;
class WApplication;
class WEnvironment;
class WServer;
class WDialog;
class WMessageBox;
class WResource;
class WValidator;

enum TextFormat { XHTMLText, PlainText };

enum Icon { NoIcon = 0, Information = 1, Warning = 2, Critical = 3, Question = 4 };

// One bit per button, so an int can hold a set of them: Yes | No is 0x0C.
enum StandardButton {
  NoButton = 0x00, Ok = 0x01, Cancel = 0x02, Yes = 0x04, No = 0x08,
  Abort = 0x10, Retry = 0x20, Ignore = 0x40, YesAll = 0x80, NoAll = 0x100
};

enum EntryPointType { Application, WidgetSet };

enum Orientation { Horizontal = 0x1, Vertical = 0x2 };

// The low four bits hold one kind of match as a number, not as flags: MatchEndsWith (0x3) shares a
// bit with MatchStartsWith (0x2). Mask with MatchTypeMask before comparing, as 0x12 & 0xF gives
// 0x2; the two values above the mask are single bits to OR in.
enum MatchFlag {
  MatchExactly = 0x0, MatchStringExactly = 0x1, MatchStartsWith = 0x2, MatchEndsWith = 0x3,
  MatchRegExp = 0x4, MatchWildCard = 0x5, MatchTypeMask = 0xF,
  MatchCaseSensitive = 0x10, MatchWrap = 0x20
};

enum ItemDataRole {
  DisplayRole = 0, DecorationRole = 1, EditRole = 2, StyleClassRole = 3,
  CheckStateRole = 4, ToolTipRole = 5, LinkRole = 6, UserRole = 32
};

enum ItemFlag {
  ItemIsSelectable = 0x1, ItemIsEditable = 0x2, ItemIsUserCheckable = 0x4,
  ItemIsXHTMLText = 0x100
};

// Compare for equality, not by bits: ExtendedSelection (3) also contains SingleSelection's bit.
enum SelectionMode { NoSelection = 0, SingleSelection = 1, ExtendedSelection = 3 };
enum SelectionBehavior { SelectItems = 0, SelectRows = 1 };
enum SortOrder { AscendingOrder, DescendingOrder };
enum CheckState { Unchecked, PartiallyChecked, Checked };

}  // namespace Wt
