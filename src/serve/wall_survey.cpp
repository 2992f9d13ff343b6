#include "wall_survey.hpp"

#include <memory>

#include "serve/walls.hpp"

namespace velmora::serve {

namespace {

struct Survey : std::enable_shared_from_this<Survey> {
  Door& door;
  Face face;
  std::optional<json::Value> scan;
  SurveyDone done;
  std::vector<std::int64_t> groups;
  std::vector<json::Value> statuses;

  Survey(Door& d, Face f, std::optional<json::Value> s, SurveyDone finished)
      : door(d), face(f), scan(std::move(s)), done(std::move(finished)) {}

  void start() {
    door.submit(
        face, "wall_groups", arguments_from_text("{}"),
        [self = shared_from_this()](CommandOutcome outcome) { self->listed(std::move(outcome)); });
  }

  void listed(CommandOutcome outcome) {
    if (!outcome) return done(std::move(outcome).failure());
    if (const auto* items = outcome->get_if<json::Array>())
      for (const json::Value& item : *items) {
        if (const auto* group = item.get_if<std::int64_t>()) groups.push_back(*group);
        if (const auto* group = item.get_if<std::uint64_t>())
          groups.push_back(static_cast<std::int64_t>(*group));
      }
    next();
  }

  void next() {
    if (statuses.size() == groups.size()) return done(std::move(statuses));
    door.submit(face, "wall_status",
                arguments_from_value(wall_status_arguments(groups[statuses.size()], scan)),
                [self = shared_from_this()](CommandOutcome outcome) {
                  if (!outcome) return self->done(std::move(outcome).failure());
                  self->statuses.push_back(std::move(outcome).value());
                  self->next();
                });
  }
};

}  // namespace

void survey_walls(Door& door, Face face, std::optional<json::Value> scan, SurveyDone done) {
  std::make_shared<Survey>(door, face, std::move(scan), std::move(done))->start();
}

}  // namespace velmora::serve
