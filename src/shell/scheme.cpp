#include "scheme.hpp"

#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "gobject_ptr.hpp"
#include "shell/page_files.hpp"

namespace velmora::shell {

namespace {

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* body,
             std::string_view content_type) {
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // fetch() reads the type from the headers only, so it goes there as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void not_found(WebKitURISchemeRequest* request) {
  static constexpr char kBody[] = "Not Found";
  GBytesPtr body(g_bytes_new_static(kBody, sizeof kBody - 1));
  respond(request, 404, "Not Found", body.get(), "text/plain; charset=utf-8");
}

void serve(WebKitURISchemeRequest* request, gpointer /*user_data*/) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || path == nullptr || !is_own_page(uri)) return not_found(request);
  std::optional<std::string> resource = page_resource_path(path);
  if (!resource) return not_found(request);
  GBytesPtr data(g_resources_lookup_data(resource->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!data) return not_found(request);
  respond(request, 200, "OK", data.get(), content_type_for(*resource));
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  // A secure context gets the same web platform as an https page would.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace velmora::shell
