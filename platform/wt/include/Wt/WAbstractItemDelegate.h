// Delegates render the cells of item views and build their editors.
#pragma once
#include <Wt/WModelIndex.h>
#include <Wt/WObject.h>

namespace Wt {

class WAbstractItemModel;

enum ViewItemRenderFlag { RenderSelected = 0x1, RenderEditing = 0x2, RenderFocused = 0x4, RenderInvalid = 0x8 };

class WAbstractItemDelegate : public WObject {
 public:
  explicit WAbstractItemDelegate(WObject* parent = nullptr);
  ~WAbstractItemDelegate() override;

  // The widget that shows the cell at index: widget is the one shown before (or null),
  // to be updated and returned, or replaced by a new one (the view deletes the old).
  // With RenderEditing in flags the result is the cell's editor (null: not editable).
  virtual WWidget* update(WWidget* widget, const WModelIndex& index, int flags) = 0;
  // The edited value held by an editor, and putting one back into it.
  virtual boost::any editState(WWidget* editor) const;
  virtual void setEditState(WWidget* editor, const boost::any& value) const;
  // Stores an edited value into the model (EditRole).
  virtual void setModelData(const boost::any& editState, WAbstractItemModel* model,
                            const WModelIndex& index) const;

  // An editor asks to be closed: (editor, save the edit).
  Signal<WWidget*, bool>& closeEditor() { return closeEditor_; }

 protected:
  Signal<WWidget*, bool> closeEditor_;
};

// Cells as text with an optional icon and check box; editors are a line edit in a
// container (Enter saves, Escape discards).
class WItemDelegate : public WAbstractItemDelegate {
 public:
  explicit WItemDelegate(WObject* parent = nullptr);
  WWidget* update(WWidget* widget, const WModelIndex& index, int flags) override;
  boost::any editState(WWidget* editor) const override;
  void setEditState(WWidget* editor, const boost::any& value) const override;

 protected:
  virtual WWidget* createEditor(const WModelIndex& index, int flags) const;
};

}  // namespace Wt
