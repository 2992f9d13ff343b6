// SPDX-License-Identifier: MIT
#pragma once
// Brings a test namespace's network up from inside the simulator, so a lab of hundreds of
// devices needs no `ip` process per device: loopback up, then one interface up with one IPv4
// address. Needs CAP_NET_ADMIN in the namespace (root in a test lab).

#include <string>

#include "common/outcome.hpp"

namespace velmora::devsim {

// `setting` is "IF=A.B.C.D/PREFIX", e.g. "eth0=10.77.0.11/16".
Status configure_interface(const std::string& setting);

}  // namespace velmora::devsim
