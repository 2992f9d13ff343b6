#include "help_roff.hpp"

#include <sstream>
#include <vector>

namespace velmora::manroff {

namespace {

// Kept lines wider than this would run past 80 columns at a tagged paragraph's indent.
constexpr std::size_t kKeptWidth = 64;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::size_t indent_of(const std::string& line) {
  return line.find_first_not_of(' ');
}

// A line too wide to keep, filled: troff may break it after a comma or a slash as well as at its
// spaces, so that a long JSON example breaks instead of running past the margin.
std::string breakable(std::string_view text) {
  std::string out;
  for (char c : roff(text)) {
    out += c;
    if (c == ',' || c == '/') out += "\\:";
  }
  return out;
}

// Display columns of UTF-8 text: a CJK character takes two.
std::size_t columns(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    width += byte >= 0xE3 && byte <= 0xED ? 2 : 1;
  }
  return width;
}

// Where the term of an indented "TERM  text" line ends, or npos: at the run of two or more
// spaces after which the text starts in the column its continuation lines start in (a table
// such as "GET    /api/v1/jobs  text"), else at the last such run in the first half of the line.
std::size_t tag_gap(const std::string& body, std::size_t indent, const std::string& next) {
  std::vector<std::pair<std::size_t, std::size_t>> gaps;  // where the run starts, the text
  for (std::size_t at = body.find("  "); at != std::string::npos; at = body.find("  ", at)) {
    const std::size_t text = body.find_first_not_of(' ', at);
    if (text == std::string::npos) break;
    gaps.emplace_back(at, text);
    at = text;
  }
  if (gaps.empty()) return std::string::npos;
  if (!next.empty() && indent_of(next) > indent)
    for (const auto& [at, text] : gaps)
      if (indent + text == indent_of(next)) return at;
  std::size_t chosen = gaps.front().first;
  for (const auto& [at, text] : gaps)
    if (indent + text <= 40) chosen = at;
  return chosen;
}

}  // namespace

std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string help_text_roff(std::string_view text) {
  std::ostringstream out;
  enum class Mode { none, prose, item, kept } mode = Mode::none;
  std::size_t item_indent = 0;
  auto starts_label = [](const std::string& line) {
    const auto colon = line.find(':');
    return colon != std::string::npos && colon < 24 && line[0] >= 'A' && line[0] <= 'Z' &&
           line.substr(0, colon).find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz ") == std::string::npos;
  };
  std::vector<std::string> lines = lines_of(text);
  for (std::string& line : lines)
    while (!line.empty() && line.back() == ' ') line.pop_back();
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (line.empty()) {
      if (mode == Mode::kept) out << ".fi\n";
      mode = Mode::none;
      continue;
    }
    const std::size_t indent = indent_of(line);
    const std::string body = line.substr(indent);
    if (indent == 0) {
      if (mode == Mode::kept) out << ".fi\n";
      if (mode != Mode::prose || starts_label(line)) out << ".PP\n";
      out << roff(body) << "\n";
      mode = Mode::prose;
      continue;
    }
    if (mode == Mode::item && indent > item_indent) {
      out << breakable(body) << "\n";
      continue;
    }
    const auto gap = tag_gap(body, indent, n + 1 < lines.size() ? lines[n + 1] : std::string());
    const bool continued =
        n + 1 < lines.size() && !lines[n + 1].empty() && indent_of(lines[n + 1]) > indent;
    if (gap == std::string::npos && continued) {
      if (mode == Mode::kept) out << ".fi\n";
      // A wide first line cannot be a tag; it opens the paragraph instead.
      if (columns(body) > kKeptWidth)
        out << ".IP\n" << breakable(body) << "\n";
      else
        out << ".TP\n" << roff(body) << "\n";
      mode = Mode::item;
      item_indent = indent;
      continue;
    }
    if (gap != std::string::npos) {
      if (mode == Mode::kept) out << ".fi\n";
      const auto text_start = body.find_first_not_of(' ', gap);
      out << ".TP\n" << roff(body.substr(0, gap)) << "\n" << roff(body.substr(text_start)) << "\n";
      mode = Mode::item;
      item_indent = indent;
      continue;
    }
    if (columns(body) > kKeptWidth) {
      if (mode == Mode::kept) out << ".fi\n";
      out << ".IP\n" << breakable(body) << "\n";
      mode = Mode::none;
      continue;
    }
    if (mode != Mode::kept) out << ".IP\n.nf\n";
    out << roff(body) << "\n";
    mode = Mode::kept;
  }
  if (mode == Mode::kept) out << ".fi\n";
  return out.str();
}

}  // namespace velmora::manroff
