// SPDX-License-Identifier: MIT
#pragma once
// A result that carries either a value or the operator's message. Errors travel as values
// between modules; nothing here throws.
//
// A function that meets a failure of a call it makes usually hands it on unchanged; the two
// macros at the end spell that once:
//
//   Outcome<Plan> plan_for(std::string_view text) {
//     VELMORA_ASSIGN_OR_RETURN(auto node, json::parse(text));
//     VELMORA_ASSIGN_OR_RETURN(Plan plan, decode_plan(node));
//     VELMORA_RETURN_IF_ERROR(check(plan));
//     return plan;
//   }

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora {

// What kind of failure it was, from a closed list, set where the failure arises. The operator's
// text says what happened; the kind lets each face answer without reading that text (an HTTP
// status, an exit status, the page's reaction to a cancellation).
enum class FailureKind {
  invalid_argument,  // the request itself is wrong: a bad argument, a malformed address
  not_found,         // what the request names does not exist (a command, a file)
  busy,              // refused for now: a queue is full, the same job already runs
  cancelled,         // stopped on request
  unreachable,       // a device could not be reached or did not answer in time
  device_refused,    // the device answered, and refused or did not confirm
  partial,           // some targets succeeded and some failed
  io,                // a local file, process or socket operation failed
  internal,          // anything else
};

// Every kind, in the list's order: what a face that names them all (the page's vocabulary) reads.
inline constexpr std::array<FailureKind, 9> failure_kinds{
    FailureKind::invalid_argument, FailureKind::not_found,   FailureKind::busy,
    FailureKind::cancelled,        FailureKind::unreachable, FailureKind::device_refused,
    FailureKind::partial,          FailureKind::io,          FailureKind::internal};

// The kind's stable name as faces print it ("invalid_argument", ...).
constexpr std::string_view kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::invalid_argument:
      return "invalid_argument";
    case FailureKind::not_found:
      return "not_found";
    case FailureKind::busy:
      return "busy";
    case FailureKind::cancelled:
      return "cancelled";
    case FailureKind::unreachable:
      return "unreachable";
    case FailureKind::device_refused:
      return "device_refused";
    case FailureKind::partial:
      return "partial";
    case FailureKind::io:
      return "io";
    case FailureKind::internal:
      return "internal";
  }
  return "internal";
}

// The text shown to the operator when something fails ("连接超时：…").
struct Failure {
  std::string message;
  // Where in the text being read the problem was noticed (a byte offset), when the failure comes
  // from reading text. Readers keep it apart from the message because only the caller holds the
  // text: json::describe_at turns it into " at line L column C" where the message needs it.
  std::optional<std::size_t> offset = std::nullopt;
  // The errno of the system call that failed, kept for the few callers that act on the cause
  // rather than show it (a simulator whose address is taken exits with its own status); 0 when
  // none is recorded.
  int system_error = 0;
  FailureKind kind = FailureKind::internal;
};

inline Failure fail(std::string message) {
  return Failure{std::move(message)};
}
inline Failure fail(std::string message, FailureKind kind) {
  return Failure{std::move(message), std::nullopt, 0, kind};
}
inline Failure fail_at(std::string message, std::size_t offset) {
  return Failure{std::move(message), offset};
}

// Stands in for "no value" in Outcome<Unit>.
struct Unit {};

template <class T>
class [[nodiscard]] Outcome {
 public:
  using value_type = T;

  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const std::string& error() const { return std::get<1>(state_).message; }
  FailureKind kind() const { return std::get<1>(state_).kind; }
  Failure failure() const& { return std::get<1>(state_); }
  Failure failure() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Failure> state_;
};

using Status = Outcome<Unit>;
inline Status ok_status() {
  return Unit{};
}

}  // namespace velmora

// Hands the failure of `expression` (an Outcome or a Status) on to the caller, whose own result
// is an Outcome or a Status; carries on when it succeeded.
#define VELMORA_RETURN_IF_ERROR(...)                                             \
  do {                                                                           \
    auto&& velmora_result_ = (__VA_ARGS__);                                      \
    if (!velmora_result_)                                                        \
      return std::forward<decltype(velmora_result_)>(velmora_result_).failure(); \
  } while (false)

// `VELMORA_ASSIGN_OR_RETURN(auto name, expression);` declares `name` from the value of
// `expression` (an Outcome), or hands its failure on to the caller as above. The first argument
// is a declaration (`auto node`, `Plan plan`) or an existing variable; the value is moved into
// it. A type whose name holds a comma needs `auto` (the macro would split it). It expands to
// several statements, so it cannot be the unbraced body of an `if` or a loop.
#define VELMORA_ASSIGN_OR_RETURN(target, ...) \
  VELMORA_ASSIGN_OR_RETURN_IMPL_(VELMORA_CONCAT_(velmora_outcome_, __LINE__), target, __VA_ARGS__)

#define VELMORA_ASSIGN_OR_RETURN_IMPL_(outcome, target, ...) \
  auto outcome = (__VA_ARGS__);                              \
  if (!outcome) return std::move(outcome).failure();         \
  target = std::move(outcome).value()

#define VELMORA_CONCAT_(a, b) VELMORA_CONCAT_INNER_(a, b)
#define VELMORA_CONCAT_INNER_(a, b) a##b
