#include "common/closest_name.hpp"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace velmora {

namespace {

char folded(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

// One row at a time: the names compared are short.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string_view closest_name(std::string_view typed, const std::vector<std::string_view>& known,
                              std::size_t limit) {
  // No known name is longer than this; beyond it a typo is no nearer to one than another, and a
  // peer's megabyte text would cost seconds of edit distance.
  constexpr std::size_t kLongestCompared = 64;
  typed = typed.substr(0, kLongestCompared);
  std::string_view best;
  std::size_t best_distance = static_cast<std::size_t>(-1);
  for (std::string_view name : known) {
    const std::size_t distance = edit_distance(typed, name);
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best_distance <= limit ? best : std::string_view{};
}

}  // namespace velmora
