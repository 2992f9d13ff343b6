#pragma once
// The page's names of the backend's events, written from the events the commands declare
// (commands/events.hpp): the page subscribes by these constants, so an event renamed or dropped
// beside the commands breaks the page's import at once instead of leaving a bar that never moves.

#include <string>
#include <string_view>

namespace velmora::pagegen {

// The constant the page imports for an event: "slice-progress" is SLICE_PROGRESS.
std::string constant_for(std::string_view event);

// The ES module the page imports (assets/events.js): one exported constant per declared event,
// and `EVENT_TYPES`, each event's name and payload members in declaration order, frozen. The
// list stands in it as one JSON array after `kEventsIntro`, so a test can read it back.
std::string events_module();
inline constexpr std::string_view kEventsIntro = "const declared = ";

}  // namespace velmora::pagegen
