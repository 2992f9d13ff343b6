#include "shell/page_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::shell {

std::optional<std::string> page_resource_path(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  if (request_path == "/") request_path = "/index.html";
  for (char c : request_path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\' || c == '%') return std::nullopt;
  }
  // Every segment must be a plain name: the bundle's lookup does not resolve "." or "..", and
  // nothing outside the page's folder may be reached by spelling its path.
  std::string_view rest = request_path.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(kPageResourcePrefix) + std::string(request_path);
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  for (const auto& [suffix, type] : kTypes)
    if (suffix == extension) return type;
  return "application/octet-stream";
}

bool is_own_page(std::string_view uri) {
  std::string prefix = std::string(kOrigin) + "/";
  return uri.size() >= prefix.size() && uri.substr(0, prefix.size()) == prefix;
}

bool navigation_allowed(std::string_view uri) {
  return is_own_page(uri);
}

}  // namespace velmora::shell
