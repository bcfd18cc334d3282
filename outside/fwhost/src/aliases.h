// The names of the I/O and COM layers as the host's code writes them.
#pragma once

#include <boost/asio.hpp>

#include "com/object.h"

namespace fwhost {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using vxl::com::ComObject;
using vxl::com::ComPtr;
using vxl::com::IidOf;

}  // namespace fwhost
