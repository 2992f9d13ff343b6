// SPDX-License-Identifier: MIT
// What an OSC sender can make the service do: any datagram is decoded (bundles included, with a
// fixed "now"), each message mapped to its commands or a refusal, and a reply built for each.
// Nothing runs; the mapping must never crash and every outcome must be answerable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "serve/osc_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::serve;
  constexpr std::uint64_t kNow = std::uint64_t{3900000000} << 32;
  const OscPacket packet = decode_datagram(std::span(data, size), kNow);
  if (packet.messages.size() > 64) std::abort();
  for (const OscProblem& problem : packet.problems)
    if (reply_datagram(problem.address, false, problem.text).empty()) std::abort();
  for (const OscMessage& message : packet.messages) {
    if (message.strings.size() != message.types.size()) std::abort();
    if (message.numbers.size() != message.types.size()) std::abort();
    auto plan = plan_message(message, OscPolicy{.send = true});
    std::string text;
    if (const auto* refusal = std::get_if<OscRefusal>(&plan)) text = refusal->text;
    if (const auto* calls = std::get_if<OscPlan>(&plan)) text = std::to_string(calls->calls.size());
    const auto reply = reply_datagram(message.address, false, text);
    if (reply.empty() || reply.size() > kMostReplyBytes) std::abort();
  }
  return 0;
}
