#include "shell_test_module.h"

#include "shell/component_shell.h"

namespace {

const char16_t kSource[] = u".\\ShellTestImpl.cpp";

class CShellTestImpl {
 public:
  HRESULT Initialize() { return state_.Initialize("VexlorShellTest_1.0", kSource, u"CShellTestImpl::Initialize"); }
  void ShutDown() { state_.ShutDown(kSource); }
  HRESULT Count(const std::string& text, LONG* count) {
    vxlshell::CComponentState::Operation op(state_);
    if (!op.Running()) return vxlshell::kNotRunning;
    *count = static_cast<LONG>(text.size());
    return S_OK;
  }

 private:
  vxlshell::CComponentState state_;
};

class CShellTestObj : public vxlshell::CComponentObject<IVXLShellTest, CShellTestImpl> {
 public:
  STDMETHODIMP Count(BSTR bstrNarrow, LONG* plCount) override {
    if (!plCount) return E_POINTER;
    return impl().Count(vxlshell::NarrowFromBstr(bstrNarrow), plCount);
  }
};

const vxlshell::ComponentClass& ShellTestClass() {
  static const vxlshell::ComponentClass c{CLSID_VXLShellTest,    APPID_VXLShellTest,
                                          u"shelltest",          u"VXLShellTest Class",
                                          u"VXLShellTest.VXLShellTest.1", u"VXLShellTest.VXLShellTest",
                                          LIBID_VXLShellTestLib};
  return c;
}

}  // namespace

VXL_COMPONENT_MODULE(CShellTestObj, ShellTestClass)
