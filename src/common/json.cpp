#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace velmora::json {

bool Value::operator==(const Value& other) const {
  return data_ == other.data_;
}

const Value* member(const Value& object, std::string_view name) {
  if (const auto* record = object.get_if<Record>()) {
    for (const Member& m : *record)
      if (m.name == name) return &m.value;
    return nullptr;
  }
  if (const auto* map = object.get_if<Object>()) {
    const auto found = map->find(std::string(name));
    return found == map->end() ? nullptr : &found->second;
  }
  return nullptr;
}

// ---------------------------------------------------------------- writing

namespace {

// Lays out the shortest round-trip digits the way JSON writers customarily do: plain decimal
// notation for ordinary magnitudes (keeping ".0" on whole values), exponent notation beyond.
template <class Float>
std::string format_float(Float value, int max_integer_digits) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "null";
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  auto e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  if (length <= point && point <= max_integer_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= max_integer_digits) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void write(const Value& value) {
    std::visit([this](const auto& v) { write_alternative(v); }, value.data());
  }
  std::string take() { return std::move(out_); }

 private:
  void write_alternative(std::nullptr_t) { out_ += "null"; }
  void write_alternative(bool b) { out_ += b ? "true" : "false"; }
  void write_alternative(std::int64_t i) { out_ += std::to_string(i); }
  void write_alternative(std::uint64_t u) { out_ += std::to_string(u); }
  void write_alternative(F32 f) { out_ += format_f32(f.value); }
  void write_alternative(double d) { out_ += format_f64(d); }
  void write_alternative(const std::string& s) { out_ += quote(s); }
  void write_alternative(const Array& array) {
    write_sequence('[', ']', array.size(), [&](std::size_t i) { write(array[i]); });
  }
  void write_alternative(const Object& object) {
    auto it = object.begin();
    write_sequence('{', '}', object.size(), [&](std::size_t) {
      write_key(it->first);
      write(it->second);
      ++it;
    });
  }
  void write_alternative(const Record& record) {
    write_sequence('{', '}', record.size(), [&](std::size_t i) {
      write_key(record[i].name);
      write(record[i].value);
    });
  }

  void write_key(const std::string& name) {
    out_ += quote(name);
    out_ += pretty_ ? ": " : ":";
  }

  template <class Each>
  void write_sequence(char open, char close, std::size_t count, Each each) {
    out_ += open;
    if (count == 0) {
      out_ += close;
      return;
    }
    ++depth_;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out_ += ',';
      newline();
      each(i);
    }
    --depth_;
    newline();
    out_ += close;
  }

  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
  }

  bool pretty_;
  std::size_t depth_ = 0;
  std::string out_;
};

}  // namespace

std::string format_f32(float value) {
  return format_float(value, 13);
}
std::string format_f64(double value) {
  return format_float(value, 16);
}

std::string quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string write_compact(const Value& value) {
  Writer writer(false);
  writer.write(value);
  return writer.take();
}

std::string write_pretty(const Value& value) {
  Writer writer(true);
  writer.write(value);
  return writer.take();
}

// ---------------------------------------------------------------- reading

const Node* Node::find(std::string_view name) const {
  for (const auto& [key, value] : members)
    if (key == name) return &value;
  return nullptr;
}

namespace {

constexpr std::size_t kMaxDepth = 128;

// Feeds the parser byte by byte and counts what it consumed, so every SAX event knows where
// in the text it happened.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* position, std::size_t* consumed)
      : position_(position), consumed_(consumed) {}
  reference operator*() const { return *position_; }
  CountingIterator& operator++() {
    ++position_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return position_ == other.position_; }

 private:
  const char* position_;
  std::size_t* consumed_;
};

// Turns nlohmann's exception text into the reader's reason, without echoing input bytes
// (which need not be valid UTF-8).
std::string reason_from_parser(const std::string& what, bool at_end_of_text) {
  const bool unexpected_end = what.find("unexpected end of input") != std::string::npos;
  if (!unexpected_end && what.find("expected end of input") != std::string::npos)
    return "trailing characters";
  if (unexpected_end || at_end_of_text) return "EOF while parsing a value";
  if (what.find("number overflow") != std::string::npos) return "number out of range";
  auto start = what.find("while parsing ");
  std::string reason = start == std::string::npos ? std::string("syntax error")
                                                  : "syntax error " + what.substr(start);
  if (auto cut = reason.find("; last read"); cut != std::string::npos) reason.erase(cut);
  return reason;
}

class TreeBuilder {
 public:
  TreeBuilder(const std::size_t* consumed, std::size_t text_size)
      : consumed_(consumed), text_size_(text_size) {}

  bool null() { return scalar(Node{}); }
  bool boolean(bool b) {
    Node n;
    n.kind = Node::Kind::boolean;
    n.boolean = b;
    return scalar(std::move(n));
  }
  bool number_integer(std::int64_t i) {
    Node n;
    n.kind = Node::Kind::integer;
    n.integer = i;
    return scalar(std::move(n));
  }
  bool number_unsigned(std::uint64_t u) {
    Node n;
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      n.kind = Node::Kind::integer;
      n.integer = static_cast<std::int64_t>(u);
    } else {
      n.kind = Node::Kind::unsigned_integer;
      n.unsigned_integer = u;
    }
    return scalar(std::move(n));
  }
  bool number_float(double d, const std::string&) {
    Node n;
    n.kind = Node::Kind::floating;
    n.floating = d;
    return scalar(std::move(n));
  }
  bool string(std::string& s) {
    Node n;
    n.kind = Node::Kind::string;
    n.string = std::move(s);
    return scalar(std::move(n));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool key(std::string& k) {
    pending_keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    error_ = fail_at(reason_from_parser(ex.what(), position >= text_size_), position);
    return false;
  }

  const std::optional<Failure>& error() const { return error_; }
  Node take_root() { return std::move(root_); }

 private:
  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fail_at("recursion limit exceeded", *consumed_);
      return false;
    }
    Node n;
    n.kind = kind;
    stack_.push_back(std::move(n));
    return true;
  }
  bool close() {
    Node done = std::move(stack_.back());
    stack_.pop_back();
    return scalar(std::move(done));
  }
  bool scalar(Node n) {
    n.end = *consumed_;
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().kind == Node::Kind::array) {
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().members.emplace_back(std::move(pending_keys_.back()), std::move(n));
      pending_keys_.pop_back();
    }
    return true;
  }

  const std::size_t* consumed_;
  std::size_t text_size_;
  std::vector<Node> stack_;
  std::vector<std::string> pending_keys_;
  Node root_;
  std::optional<Failure> error_;
};

std::string integer_text(const Node& node) {
  return node.kind == Node::Kind::integer ? std::to_string(node.integer)
                                          : std::to_string(node.unsigned_integer);
}

}  // namespace

Outcome<Node> parse(std::string_view text) {
  // nlohmann skips a byte-order mark; JSON text proper does not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail_at("expected value", 1);
  // nlohmann also stops at a NUL byte as if the text ended there. A raw NUL is never valid JSON
  // (inside strings it must be escaped), so whatever precedes it decides the message.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto before = parse(text.substr(0, nul));
    if (!before) return before;
    return fail_at("trailing characters", nul + 1);
  }
  std::size_t consumed = 0;
  TreeBuilder builder(&consumed, text.size());
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      true, false);
  if (!ok || builder.error()) {
    if (auto error = builder.error()) return *error;
    return fail_at("syntax error", consumed);
  }
  return builder.take_root();
}

std::string describe_at(const Failure& failure, std::string_view text) {
  if (!failure.offset) return failure.message;
  std::size_t offset = std::min(*failure.offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return failure.message + " at line " + std::to_string(line) + " column " +
         std::to_string(offset - line_start);
}

std::string describe_unexpected(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::integer:
    case Node::Kind::unsigned_integer:
      return "integer `" + integer_text(node) + "`";
    case Node::Kind::floating:
      return "floating point `" + format_f64(node.floating) + "`";
    case Node::Kind::string:
      return "string " + quote(node.string);
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "value";
}

Failure invalid_type(const Node& node, std::string_view expected) {
  return fail_at(
      "invalid type: " + describe_unexpected(node) + ", expected " + std::string(expected),
      node.end);
}

Outcome<std::string> as_string(const Node& node) {
  if (node.kind != Node::Kind::string) return invalid_type(node, "a string");
  return node.string;
}

Outcome<std::int32_t> as_i32(const Node& node) {
  if (node.kind != Node::Kind::integer && node.kind != Node::Kind::unsigned_integer)
    return invalid_type(node, "i32");
  if (node.kind == Node::Kind::unsigned_integer ||
      node.integer < std::numeric_limits<std::int32_t>::min() ||
      node.integer > std::numeric_limits<std::int32_t>::max())
    return fail_at("invalid value: integer `" + integer_text(node) + "`, expected i32", node.end);
  return static_cast<std::int32_t>(node.integer);
}

Outcome<double> as_f64(const Node& node) {
  switch (node.kind) {
    case Node::Kind::integer:
      return static_cast<double>(node.integer);
    case Node::Kind::unsigned_integer:
      return static_cast<double>(node.unsigned_integer);
    case Node::Kind::floating:
      return node.floating;
    default:
      return invalid_type(node, "f64");
  }
}

Outcome<float> as_f32(const Node& node) {
  auto wide = as_f64(node);
  if (!wide) return invalid_type(node, "f32");
  // Values beyond single precision's range round to an infinity, as a cast from double does.
  return static_cast<float>(*wide);
}

Outcome<bool> as_bool(const Node& node) {
  if (node.kind != Node::Kind::boolean) return invalid_type(node, "a boolean");
  return node.boolean;
}

Status decode_fields(const Node& node, std::string_view struct_name,
                     std::span<const std::string_view> names,
                     const std::function<Status(std::size_t, const Node&)>& decode_field) {
  const std::size_t field_count = names.size();
  const std::string expected = "struct " + std::string(struct_name);
  if (node.kind == Node::Kind::array) {
    for (std::size_t i = 0; i < node.items.size() && i < field_count; ++i)
      VELMORA_RETURN_IF_ERROR(decode_field(i, node.items[i]));
    if (node.items.size() < field_count)
      return fail_at("invalid length " + std::to_string(node.items.size()) + ", expected " +
                         expected + " with " + std::to_string(field_count) + " elements",
                     node.end);
    if (node.items.size() > field_count)
      return fail_at("invalid length " + std::to_string(node.items.size()) +
                         ", expected fewer elements in array",
                     node.end);
    return ok_status();
  }
  if (node.kind != Node::Kind::object) return invalid_type(node, expected);

  // Members are taken in source order, so the first problem in the text is the one reported.
  std::vector<bool> seen(field_count, false);
  for (const auto& [name, value] : node.members) {
    std::size_t index = 0;
    while (index < field_count && names[index] != name) ++index;
    if (index == field_count) continue;  // members of other names are ignored
    if (seen[index]) return fail_at("duplicate field `" + name + "`", value.end);
    seen[index] = true;
    VELMORA_RETURN_IF_ERROR(decode_field(index, value));
  }
  for (std::size_t i = 0; i < field_count; ++i)
    if (!seen[i]) return fail_at("missing field `" + std::string(names[i]) + "`", node.end);
  return ok_status();
}

Value to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return nullptr;
    case Node::Kind::boolean:
      return node.boolean;
    case Node::Kind::integer:
      return node.integer;
    case Node::Kind::unsigned_integer:
      return node.unsigned_integer;
    case Node::Kind::floating:
      return node.floating;
    case Node::Kind::string:
      return node.string;
    case Node::Kind::array: {
      Array array;
      for (const Node& item : node.items) array.push_back(to_value(item));
      return array;
    }
    case Node::Kind::object: {
      Object object;
      for (const auto& [name, value] : node.members) object.insert_or_assign(name, to_value(value));
      return object;
    }
  }
  return nullptr;
}

namespace {

Node node_of_kind(Node::Kind kind) {
  Node node;
  node.kind = kind;
  return node;
}

Node floating_node(double value) {
  if (!std::isfinite(value)) return node_of_kind(Node::Kind::null);
  Node node = node_of_kind(Node::Kind::floating);
  node.floating = value;
  return node;
}

template <class Members>
Node object_node(const Members& members) {
  Node node = node_of_kind(Node::Kind::object);
  for (const auto& member : members) {
    if constexpr (std::is_same_v<Members, Object>)
      node.members.emplace_back(member.first, node_from(member.second));
    else
      node.members.emplace_back(member.name, node_from(member.value));
  }
  return node;
}

struct NodeBuilder {
  Node operator()(std::nullptr_t) const { return node_of_kind(Node::Kind::null); }
  Node operator()(bool b) const {
    Node node = node_of_kind(Node::Kind::boolean);
    node.boolean = b;
    return node;
  }
  Node operator()(std::int64_t i) const {
    Node node = node_of_kind(Node::Kind::integer);
    node.integer = i;
    return node;
  }
  Node operator()(std::uint64_t u) const {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return (*this)(static_cast<std::int64_t>(u));
    Node node = node_of_kind(Node::Kind::unsigned_integer);
    node.unsigned_integer = u;
    return node;
  }
  // The reader takes the written digits as a double, which is not always the float's own value
  // widened (0.1f is written "0.1").
  Node operator()(F32 f) const {
    if (!std::isfinite(f.value)) return node_of_kind(Node::Kind::null);
    const std::string text = format_f32(f.value);
    double read_back = 0;
    std::from_chars(text.data(), text.data() + text.size(), read_back);
    return floating_node(read_back);
  }
  // Doubles are written in a form that reads back exactly.
  Node operator()(double d) const { return floating_node(d); }
  Node operator()(const std::string& text) const {
    Node node = node_of_kind(Node::Kind::string);
    node.string = text;
    return node;
  }
  Node operator()(const Array& array) const {
    Node node = node_of_kind(Node::Kind::array);
    node.items.reserve(array.size());
    for (const Value& item : array) node.items.push_back(node_from(item));
    return node;
  }
  Node operator()(const Object& object) const { return object_node(object); }
  Node operator()(const Record& record) const { return object_node(record); }
};

}  // namespace

Node node_from(const Value& value) {
  return std::visit(NodeBuilder{}, value.data());
}

}  // namespace velmora::json
