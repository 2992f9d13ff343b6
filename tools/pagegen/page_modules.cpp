#include "page_modules.hpp"

#include "events_module.hpp"
#include "settings_module.hpp"
#include "vocabulary_module.hpp"

namespace velmora::pagegen {

const std::vector<PageModule>& page_modules() {
  static const std::vector<PageModule> modules{
      {"settings-table.js", settings_module},
      {"events.js", events_module},
      {"vocabulary.js", vocabulary_module},
      {"device-fields.js", device_fields_module},
  };
  return modules;
}

const PageModule* page_module_named(std::string_view file) {
  for (const PageModule& module : page_modules())
    if (module.file == file) return &module;
  return nullptr;
}

}  // namespace velmora::pagegen
