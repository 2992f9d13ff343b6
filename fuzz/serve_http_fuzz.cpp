// SPDX-License-Identifier: MIT
// The HTTP request mapping: the input is split into a head (method, path, Authorization and
// Origin header values, separated by newlines) and a body. Routing and body decoding must never
// crash, a refusal must carry one of the service's statuses, a request without the right token
// must never reach a command, and a job is asked for only under an id fit for its Location.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/engine.hpp"
#include "commands/job_registry.hpp"
#include "commands/registry.hpp"
#include "serve/http_api.hpp"
#include "serve/token.hpp"
#include "support/hosts.hpp"

namespace {

std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::serve;
  static test_support::NullHost host;
  static CommandTable table(host);
  static const bool registered = (register_all_commands(table), true);
  (void)registered;
  static const std::string token(64, 'a');

  std::string_view input(reinterpret_cast<const char*>(data), size);
  HttpRequestHead head;
  head.method = take_line(input);
  head.path = take_line(input);
  const std::string_view authorization = take_line(input);
  const std::string_view origin = take_line(input);
  if (!authorization.empty()) head.authorization = authorization;
  if (origin != "-") head.origin = origin;
  head.content_length = input.size();

  auto route = route_request(head, token, table);
  if (const auto* reply = std::get_if<HttpReply>(&route)) {
    // The health answer is the one reply given without a token.
    if (reply->status == 200 && head.method == "GET" && head.path == "/api/v1/health") return 0;
    if (reply->status != 400 && reply->status != 401 && reply->status != 403 &&
        reply->status != 404 && reply->status != 405 && reply->status != 413)
      std::abort();
    return 0;
  }
  if (head.origin || bearer_token(authorization) != token) std::abort();
  if (std::holds_alternative<RunCommand>(route) || std::holds_alternative<StartJob>(route)) {
    auto arguments = command_arguments(input);
    if (const auto* reply = std::get_if<HttpReply>(&arguments)) {
      if (reply->status != 400 && reply->status != 413) std::abort();
    } else if (std::holds_alternative<StartJob>(route)) {
      // The engine takes a job under an id that stands in its Location as it is, or refuses the
      // request with 400.
      const auto asked = asked_job_id(std::get<Arguments>(arguments));
      if (!asked) {
        if (job_refused_reply(asked.failure()).status != 400) std::abort();
      } else if (!asked->empty() && !check_job_id(*asked)) {
        std::abort();
      }
    }
  }
  return 0;
}
