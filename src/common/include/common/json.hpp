// SPDX-License-Identifier: MIT
#pragma once
// JSON as the console reads and writes it.
//
// Reading: `parse` checks the text with nlohmann's parser and keeps what plain DOMs lose: the
// difference between integers and floating-point numbers, members in source order (duplicates
// included, so records can refuse them) and where each value ends, for " at line L column C".
// Typed decoding (`as_i32`, `as_f32`, `decode_record` ...) reports problems in the reader's
// words: "invalid type: floating point `2.5`, expected i32", "missing field `gamma`".
//
// Writing: `Value` is what the console writes. Generic objects (`Object`) keep their members in
// ascending byte order of the names; fixed records (`Record`) keep field order. Floats are
// written in the shortest form that reads back to the same value, separately for single (`F32`)
// and double precision; whole values keep ".0" and non-finite values are written null.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "outcome.hpp"

namespace velmora::json {

// ---------------------------------------------------------------- values written by the console

struct F32 {
  float value;
};

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;  // std::string compares bytes as unsigned
struct Member;
using Record = std::vector<Member>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, F32, double,
                               std::string, Array, Object, Record>;

  // Defined below, once Member is complete (the variant needs every alternative complete).
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(std::int64_t i);
  Value(std::uint64_t u);
  Value(F32 f);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  Value(Record r);

  const Storage& data() const { return data_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }
  bool operator==(const Value&) const;

 private:
  Storage data_;
};

struct Member {
  std::string name;
  Value value;
  bool operator==(const Member&) const = default;
};

inline bool operator==(F32 a, F32 b) {
  return a.value == b.value;
}

inline Value::Value() : data_(nullptr) {}
inline Value::Value(std::nullptr_t) : data_(nullptr) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(int i) : data_(std::int64_t{i}) {}
inline Value::Value(std::int64_t i) : data_(i) {}
inline Value::Value(std::uint64_t u) : data_(u) {}
inline Value::Value(F32 f) : data_(f) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(Record r) : data_(std::move(r)) {}

// The member `name` of an object, built as an Object or as a Record; null when there is none or
// `object` is no object.
const Value* member(const Value& object, std::string_view name);

std::string write_compact(const Value& value);
// Two spaces per level, "key": value, "[]" / "{}" when empty, no final line feed.
std::string write_pretty(const Value& value);

// Shortest round-trip text; whole values keep ".0"; non-finite values give "null".
std::string format_f32(float value);
std::string format_f64(double value);
// A JSON string literal: escapes ", \, \b \f \n \r \t and other controls as \u00xx (lower-case
// hex); everything else, non-ASCII included, as its own bytes.
std::string quote(std::string_view text);

// ---------------------------------------------------------------- values read by the console

struct Node {
  enum class Kind : std::uint8_t {
    null,
    boolean,
    integer,
    unsigned_integer,
    floating,
    string,
    array,
    object
  };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;            // Kind::integer (fits int64)
  std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer (above int64's maximum)
  double floating = 0;                 // Kind::floating (fraction, exponent or beyond uint64)
  std::string string;
  std::vector<Node> items;                            // Kind::array
  std::vector<std::pair<std::string, Node>> members;  // Kind::object, source order, duplicates kept
  std::size_t end = 0;  // byte offset just past the value in the text it was read from

  // Declared here and defaulted below: a Node holds pairs of itself, and the pair can only be
  // instantiated once Node is complete.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  // The first member with this exact name, if any.
  const Node* find(std::string_view name) const;
};

inline Node::Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

// Problems found while reading are Failures whose `offset` says where in the text they were
// noticed (for a problem with a decoded value: just past that value). The message is the
// reader's own words; `describe_at` adds the position for callers that show the text's reader
// where to look, the others show the message alone.

// Exactly one JSON value with only JSON white space around it. Text must be UTF-8.
// Nesting deeper than 128 levels is refused ("recursion limit exceeded").
Outcome<Node> parse(std::string_view text);

// The failure's message + " at line L column C" for its offset within `text` (the message alone
// when the failure has no offset).
std::string describe_at(const Failure& failure, std::string_view text);

// How a value of the wrong kind is named: integer `5`, floating point `2.5`, string "2",
// boolean `true`, null, map, sequence.
std::string describe_unexpected(const Node& node);
Failure invalid_type(const Node& node, std::string_view expected);

Outcome<std::string> as_string(const Node& node);
Outcome<std::int32_t> as_i32(const Node& node);  // JSON integers in range only
Outcome<float> as_f32(const Node& node);         // any number, rounded to single precision
Outcome<double> as_f64(const Node& node);
Outcome<bool> as_bool(const Node& node);

// Decodes a fixed record given either as an object (each known field exactly once, other
// members ignored) or as an array of its fields in order.
template <class T>
struct FieldSpec {
  std::string_view name;
  // Decodes the member into the record, or gives the problem (with its offset).
  std::function<Status(const Node&, T&)> decode;
};

// Builds a FieldSpec that stores `decoder(node)` into `record.*member`. A decoder is any
// function of a Node returning an Outcome-shaped result of the member's type.
template <class T, class M, class Decoder>
FieldSpec<T> field(std::string_view name, M T::*member, Decoder decoder) {
  return FieldSpec<T>{name, [member, decoder](const Node& node, T& record) -> Status {
                        VELMORA_ASSIGN_OR_RETURN(record.*member, decoder(node));
                        return ok_status();
                      }};
}

Status decode_fields(const Node& node, std::string_view struct_name,
                     std::span<const std::string_view> names,
                     const std::function<Status(std::size_t, const Node&)>& decode_field);

template <class T>
Outcome<T> decode_record(const Node& node, std::string_view struct_name,
                         std::span<const FieldSpec<T>> fields) {
  T record{};
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  VELMORA_RETURN_IF_ERROR(decode_fields(
      node, struct_name, names,
      [&](std::size_t index, const Node& value) { return fields[index].decode(value, record); }));
  return record;
}

// The type a decoder (as for `field`) gives: T when named, else what the decoder returns.
template <class T, class Decoder>
using DecodedElement =
    std::conditional_t<std::is_void_v<T>,
                       typename std::invoke_result_t<Decoder&, const Node&>::value_type, T>;

// Decodes every element of an array with `decoder` (as for `field`).
template <class T = void, class Decoder>
Outcome<std::vector<DecodedElement<T, Decoder>>> decode_array(const Node& node, Decoder decoder) {
  if (node.kind != Node::Kind::array) return invalid_type(node, "a sequence");
  std::vector<DecodedElement<T, Decoder>> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto decoded = decoder(item);
    if (!decoded) return decoded.failure();
    out.push_back(*std::move(decoded));
  }
  return out;
}

// The node that reading `write_compact(value)` gives, without the text in between: numbers keep
// the kind and value they read back as (an F32 reads back as the double nearest its shortest
// text), non-finite numbers become null, Objects and Records become objects in their written
// order. Nothing is checked: strings stay the bytes they are, where reading the text would
// refuse ill-formed UTF-8. Offsets (`end`) are 0, there being no text.
Node node_from(const Value& value);

// Back from a parsed node to a value (numbers keep their kind; objects become sorted Objects,
// the last of duplicate members winning).
Value to_value(const Node& node);

}  // namespace velmora::json
