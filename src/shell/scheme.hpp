// SPDX-License-Identifier: MIT
#pragma once
// Serves the embedded page under the program's own URI scheme.

#include <webkit2/webkit2.h>

namespace velmora::shell {

// Makes the page files answer "velmora://app/...". Every response carries its Content-Type and
// the page's Content-Security-Policy; a path that names no embedded file gets 404.
void register_page_scheme(WebKitWebContext* context);

}  // namespace velmora::shell
