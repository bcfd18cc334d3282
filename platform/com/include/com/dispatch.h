// The automation interface. Only its identity lives here; the calling
// machinery (DISPID tables, Invoke) belongs to the dispatch layer.
#pragma once

#include "com/unknown.h"

// {00020400-0000-0000-C000-000000000046}
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000,
                                      {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IDispatch : public IUnknown {};
typedef IDispatch* LPDISPATCH;
