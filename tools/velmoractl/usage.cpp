#include "usage.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "common/closest_name.hpp"

namespace velmora::cli {

namespace {

// Suggestions further off than this are noise ("fils" -> "files" is 1, "xyz" -> "scan" is 4).
constexpr std::size_t kSuggestionLimit = 3;

std::vector<CLI::App*> subcommands_of(CLI::App& app) {
  return app.get_subcommands([](CLI::App*) { return true; });
}

CLI::App* subcommand_named(CLI::App& app, std::string_view name) {
  for (CLI::App* sub : subcommands_of(app))
    if (sub->get_name() == name) return sub;
  return nullptr;
}

// "velmoractl", "velmoractl snapshot": how a level of the grammar names itself.
std::string path_of(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* up = app.get_parent(); up != nullptr; up = up->get_parent())
    path = up->get_name() + " " + path;
  return path;
}

std::string not_a_command(CLI::App& at, std::string_view word) {
  std::vector<std::string_view> names;
  std::vector<std::string> owned;
  for (CLI::App* sub : subcommands_of(at)) owned.push_back(sub->get_name());
  for (const auto& name : owned) names.push_back(name);
  const std::string path = path_of(at);
  std::string text = path + ": '" + std::string(word) + "' is not a " + path + " command.";
  const std::string_view closest = closest_name(word, names, kSuggestionLimit);
  if (!closest.empty()) text += " Did you mean '" + std::string(closest) + "'?";
  return text + " See '" + path + " --help'.";
}

std::string unknown_option(const CLI::App& at, std::string_view option) {
  std::vector<std::string> owned;
  for (const CLI::Option* opt : at.get_options()) {
    for (const auto& name : opt->get_lnames()) owned.push_back("--" + name);
    for (const auto& name : opt->get_snames()) owned.push_back("-" + name);
  }
  std::vector<std::string_view> names(owned.begin(), owned.end());
  std::string text = path_of(at) + ": unknown option '" + std::string(option) + "'.";
  const std::string_view closest = closest_name(option, names, kSuggestionLimit);
  if (!closest.empty()) text += " Did you mean '" + std::string(closest) + "'?";
  return text;
}

// Where the arguments left the grammar: the level reached and, when a word or an option is not
// one of that level's, the sentence that names it (empty when every word was known).
struct Diagnosis {
  CLI::App* at;
  std::string wrong_word;
};

Diagnosis diagnose(CLI::App& app, const std::vector<std::string>& words) {
  CLI::App* at = &app;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      // Negative numbers are values, not options.
      if (word[1] >= '0' && word[1] <= '9') continue;
      const std::string name = word.substr(0, word.find('='));
      const CLI::Option* opt = at->get_option_no_throw(name);
      if (opt == nullptr) return {at, unknown_option(*at, name)};
      if (opt->get_items_expected_min() > 0 && name.size() == word.size()) ++i;
      continue;
    }
    if (CLI::App* sub = subcommand_named(*at, word)) {
      at = sub;
      continue;
    }
    // A level that takes subcommands and no positional values: the word was meant as one.
    if (!subcommands_of(*at).empty() &&
        at->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty())
      return {at, not_a_command(*at, word)};
  }
  return {at, {}};
}

}  // namespace

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    const Diagnosis found = diagnose(app, words);
    if (!found.wrong_word.empty()) {
      print_error(found.wrong_word);
    } else if (words.empty()) {
      print_error("velmoractl: a subcommand is required. See 'velmoractl help'.");
    } else {
      const std::string path = path_of(*found.at);
      print_error(path + ": " + e.what() + ". See '" + path + " --help'.");
    }
    return kExitUsage;
  }
}

void add_help_subcommand(CLI::App& app, Cli& cli) {
  auto* help = app.add_subcommand("help", "Show the help of velmoractl or of one subcommand");
  auto words = std::make_shared<std::vector<std::string>>();
  help->add_option("SUBCOMMAND", *words, "A subcommand, e.g. snapshot save");
  help->callback([&app, &cli, words] {
    CLI::App* target = &app;
    for (const std::string& word : *words) {
      CLI::App* sub = subcommand_named(*target, word);
      if (sub == nullptr) {
        print_error(not_a_command(*target, word));
        cli.exit_code = kExitUsage;
        return;
      }
      target = sub;
    }
    // Not App::help: that follows the subcommands parsed, and `help` is one of them.
    std::fputs(target->get_formatter()
                   ->make_help(target, path_of(*target), CLI::AppFormatMode::Normal)
                   .c_str(),
               stdout);
  });
}

}  // namespace velmora::cli
