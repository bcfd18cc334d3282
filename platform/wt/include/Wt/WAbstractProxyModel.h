// A model that presents another model (its source) in another shape.
#pragma once
#include <Wt/WAbstractItemModel.h>

#include <vector>

namespace Wt {

class WAbstractProxyModel : public WAbstractItemModel {
 public:
  explicit WAbstractProxyModel(WObject* parent = nullptr);
  ~WAbstractProxyModel() override;

  virtual void setSourceModel(WAbstractItemModel* model);
  WAbstractItemModel* sourceModel() const { return source_; }
  virtual WModelIndex mapFromSource(const WModelIndex& sourceIndex) const = 0;
  virtual WModelIndex mapToSource(const WModelIndex& proxyIndex) const = 0;

  // Passed to the source at the mapped index.
  using WAbstractItemModel::data;
  using WAbstractItemModel::setData;
  boost::any data(const WModelIndex& index, int role = DisplayRole) const override;
  bool setData(const WModelIndex& index, const boost::any& value, int role = EditRole) override;
  int flags(const WModelIndex& index) const override;
  boost::any headerData(int section, Orientation orientation = Horizontal,
                        int role = DisplayRole) const override;
  using WAbstractItemModel::setHeaderData;
  bool setHeaderData(int section, Orientation orientation, const boost::any& value,
                     int role = EditRole) override;
  std::string mimeType() const override;
  void* toRawIndex(const WModelIndex& index) const override;
  WModelIndex fromRawIndex(void* rawIndex) const override;

 protected:
  // Connections to the source's signals, ended when the source changes.
  std::vector<boost::signals2::connection> sourceConnections_;
  void disconnectSource();

 private:
  WAbstractItemModel* source_ = nullptr;
};

}  // namespace Wt
