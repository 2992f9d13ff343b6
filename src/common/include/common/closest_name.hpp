// SPDX-License-Identifier: MIT
#pragma once
// The known name nearest to a typed one, for the "did you mean" of every face (device commands,
// velmoractl's subcommands and options, the command table's names).

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora {

// Levenshtein distance over bytes, ASCII letters compared without case.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `typed`, the first of equals; empty when there is no candidate or the
// nearest differs in more than `limit` edits (a suggestion that far off misleads).
std::string_view closest_name(std::string_view typed, const std::vector<std::string_view>& known,
                              std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace velmora
