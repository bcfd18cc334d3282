// The configuration objects the administration root and its array lead to (config.cpp).
#pragma once

#include "firewall/fpcconfig.h"
#include "firewall/fwxwebadmin.h"

HRESULT CreateRuleElements(IFPCRuleElements** pp);
HRESULT CreateCache(IFPCCache** pp);
HRESULT CreateLocalServer(IFPCServer** pp);
