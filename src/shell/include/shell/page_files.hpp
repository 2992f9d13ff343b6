// SPDX-License-Identifier: MIT
#pragma once
// The embedded page as the web view sees it: which URI names which embedded file, what type each
// file is served as, and the policy every response carries. Pure functions; the scheme handler
// does the serving.

#include <optional>
#include <string>
#include <string_view>

#include "version/version.hpp"

namespace velmora::shell {

// The program's own URI scheme and the one origin the page is served from.
inline constexpr std::string_view kScheme = "velmora";
inline constexpr std::string_view kOrigin = "velmora://app";
inline constexpr std::string_view kStartUri = "velmora://app/index.html";

// Where the embedded files live in the program's resource bundle.
inline constexpr std::string_view kPageResourcePrefix = VELMORA_RESOURCE_PREFIX "/page";
inline constexpr std::string_view kBridgeScriptResource =
    VELMORA_RESOURCE_PREFIX "/shell/bridge.js";
inline constexpr std::string_view kBridgeRelayResource =
    VELMORA_RESOURCE_PREFIX "/shell/bridge_relay.js";
inline constexpr std::string_view kIconResource = VELMORA_RESOURCE_PREFIX "/shell/icon-32.png";

// Only the program's own scheme may supply anything; no inline script, no plug-ins, no remote
// anything, no frames (the page has none). `data:` images are allowed because style sheets
// commonly use them for small glyphs.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src velmora:; script-src velmora:; style-src velmora:; img-src velmora: data:; "
    "font-src velmora: data:; connect-src velmora:; frame-src 'none'; media-src velmora:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

// The resource path of the page file a request path names ("/" stands for "/index.html"), or
// nothing when the path cannot name one: not absolute, empty or dot segments, backslashes,
// percent escapes or control characters. Whether the file exists is the bundle's to say.
std::optional<std::string> page_resource_path(std::string_view request_path);

// The Content-Type a page file is served with, from its extension.
std::string_view content_type_for(std::string_view path);

// True for URIs of the program's own page (any path under the one origin).
bool is_own_page(std::string_view uri);

// Whether the web view may load a URI into any of its frames: the program's own origin only.
// about:blank is refused as well: in the window it would leave an empty page with no way back,
// and the console page has no frames that would need it.
bool navigation_allowed(std::string_view uri);

}  // namespace velmora::shell
