// SPDX-License-Identifier: MIT
// `velmoractl completion bash|zsh` and `velmoractl manual`: the shell completions and the manual
// page's subcommand sections, written from the command line's own table of subcommands and
// options, so that neither can fall behind what velmoractl accepts. Both are hidden: the build
// runs them for the package.
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "commands/device_checks.hpp"
#include "help_roff.hpp"

namespace velmora::cli {

namespace {

// One subcommand as the completions see it: its words ("velmoractl snapshot save"), the
// subcommands below it, its options and which of those take a value.
struct Node {
  // Words joined by single spaces, with the program's name first. The generated walk builds the
  // same string word by word and looks it up, so the separator must match in both places.
  std::string path;
  std::string description;
  std::vector<std::pair<std::string, std::string>> subcommands;  // name, description
  // An option with a short and a long name gives two entries with the same description.
  std::vector<std::pair<std::string, std::string>> options;      // every spelling, description
  // The spellings from `options` that take a value, dashes included, since the scripts compare
  // them with the typed word as it stands.
  std::vector<std::string> valued;
};

// CLI11 hides a subcommand from its help when its group is empty, which is what `group("")` sets
// below; the same mark keeps it out of the completions and the manual.
bool is_hidden(const CLI::App* app) {
  return app->get_group().empty();
}

// The filter matters even apart from hiding: called without one, get_subcommands returns the
// subcommands parsed from the current command line, not those defined.
std::vector<const CLI::App*> visible_subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* sub) { return !is_hidden(sub); });
}

// Adds the node for `app`, then recurses, so a parent comes before its children in `nodes`. Hidden
// subcommands are neither listed nor entered.
void collect(const CLI::App& app, const std::string& path, std::vector<Node>& nodes) {
  Node node{path, app.get_description(), {}, {}, {}};
  for (const CLI::Option* option : app.get_options()) {
    // Positionals have no spelling to offer; the scripts count them while walking instead.
    if (!option->nonpositional()) continue;
    std::vector<std::string> spellings;
    for (const auto& name : option->get_snames()) spellings.push_back("-" + name);
    for (const auto& name : option->get_lnames()) spellings.push_back("--" + name);
    for (const auto& spelling : spellings) {
      node.options.emplace_back(spelling, option->get_description());
      // Flags expect zero items. An option missing from `valued` would have its value counted as a
      // positional or taken for a subcommand.
      if (option->get_items_expected_max() > 0) node.valued.push_back(spelling);
    }
  }
  const auto subs = visible_subcommands(app);
  for (const CLI::App* sub : subs)
    node.subcommands.emplace_back(sub->get_name(), sub->get_description());
  // `node` is moved from here, so the recursion below works from `subs` and `path`.
  nodes.push_back(std::move(node));
  for (const CLI::App* sub : subs) collect(*sub, path + " " + sub->get_name(), nodes);
}

// Keyed by the words from the program's name on ("velmoractl snapshot save"): bash's tables
// take no empty key.
std::vector<Node> command_tree(const CLI::App& app) {
  std::vector<Node> nodes;
  collect(app, "velmoractl", nodes);
  return nodes;
}

// Text inside single quotes, for either shell.
std::string single_quoted(std::string_view text) {
  // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Names joined by spaces without their descriptions, as `compgen -W` splits them. The bash script
// also pads such a list with spaces to test for a whole word, so a name must not contain one.
std::string words_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string words;
  for (const auto& [name, description] : entries) words += (words.empty() ? "" : " ") + name;
  return words;
}

std::string joined(const std::vector<std::string>& names) {
  std::string words;
  for (const auto& name : names) words += (words.empty() ? "" : " ") + name;
  return words;
}

// The device commands `send` and `query` take, each as the smallest command line holding it.
std::vector<std::string> device_command_lines() {
  std::vector<std::string> lines;
  // The name goes in without JSON escaping, so this relies on command names that hold no quote or
  // backslash.
  for (std::string_view cmd : known_device_commands())
    lines.push_back("{\"cmd\":\"" + std::string(cmd) + "\"}");
  return lines;
}

// Which word of a command line is being completed is found the same way in both shells: walk
// the words before it, entering subcommands, skipping each option's value, counting positionals.
std::string bash_script(const CLI::App& app) {
  const auto nodes = command_tree(app);
  std::ostringstream out;
  out << "# bash completion for velmoractl, written by `velmoractl completion bash`.\n"
         "_velmoractl() {\n"
         "  local -A subs=(";
  // These are bash associative arrays, written as [key]=value. A node without subcommands still
  // gets an entry, with an empty list, and that emptiness sends the script on to device lines or
  // file names.
  for (const Node& node : nodes)
    out << " [" << single_quoted(node.path) << "]=" << single_quoted(words_of(node.subcommands));
  out << " )\n  local -A opts=(";
  for (const Node& node : nodes)
    out << " [" << single_quoted(node.path) << "]=" << single_quoted(words_of(node.options));
  out << " )\n  local -A valued=(";
  for (const Node& node : nodes)
    out << " [" << single_quoted(node.path) << "]=" << single_quoted(joined(node.valued));
  out << " )\n  local -a device_lines=(";
  for (const auto& line : device_command_lines()) out << " " << single_quoted(line);
  // For `velmoractl snapshot sa`, COMP_CWORD is 2: the walk reads `snapshot`, sets path to
  // `velmoractl snapshot`, and `sa` is matched against that node's subcommands. Once a positional
  // is seen no subcommand is entered. After `send IP` positionals is 1, so the JSON argument is
  // next; an opening quote is stripped for the comparison and both quotes are put back in the
  // reply.
  out << " )\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local path=velmoractl word i positionals=0\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    if [[ \" ${valued[$path]} \" == *\" $word \"* ]]; then\n"
         "      ((i++))\n"
         "    elif [[ $word == -* ]]; then\n"
         "      :\n"
         "    elif [[ $positionals == 0 && \" ${subs[$path]} \" == *\" $word \"* ]]; then\n"
         "      path=\"$path $word\"\n"
         "    else\n"
         "      ((positionals++))\n"
         "    fi\n"
         "  done\n"
         "  COMPREPLY=()\n"
         "  if ((COMP_CWORD > 1)) && [[ \" ${valued[$path]} \" == *\" $prev \"* ]]; then\n"
         "    compopt -o filenames 2>/dev/null || true\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  elif [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"${opts[$path]}\" -- \"$cur\"))\n"
         "  elif [[ -n ${subs[$path]} ]]; then\n"
         "    COMPREPLY=($(compgen -W \"${subs[$path]}\" -- \"$cur\"))\n"
         "  elif [[ ($path == 'velmoractl send' || $path == 'velmoractl query') && $positionals == "
         "1 ]]; "
         "then\n"
         "    # A command line as typed so far, with or without its opening quote.\n"
         "    local typed=${cur#\\'} line\n"
         "    for line in \"${device_lines[@]}\"; do\n"
         "      [[ $line == \"$typed\"* ]] && COMPREPLY+=(\"'$line'\")\n"
         "    done\n"
         "  else\n"
         "    compopt -o filenames 2>/dev/null || true\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -F _velmoractl velmoractl\n";
  return out.str();
}

// A "name:description" entry for zsh's _describe, whose colons in the name would split it.
std::string described(const std::string& name, const std::string& description) {
  // Keeps an entry to one line. Without a line feed find returns npos, and substr then keeps the
  // whole description.
  std::string first_line = description.substr(0, description.find('\n'));
  return single_quoted(name + ":" + first_line);
}

std::string zsh_script(const CLI::App& app) {
  const auto nodes = command_tree(app);
  std::ostringstream out;
  out << "#compdef velmoractl\n"
         "# zsh completion for velmoractl, written by `velmoractl completion zsh`.\n"
         "_velmoractl() {\n"
         "  local -A valued has_subs\n"
         "  valued=(";
  // zsh fills an associative array from alternating keys and values. An empty list is still
  // written as '', which keeps the pairs aligned.
  for (const Node& node : nodes)
    out << " " << single_quoted(node.path) << " " << single_quoted(joined(node.valued));
  out << " )\n  has_subs=(";
  for (const Node& node : nodes)
    out << " " << single_quoted(node.path) << " " << (node.subcommands.empty() ? "0" : "1");
  // The variable is `sub_path` because zsh ties `path` to PATH. Its `words` array counts from 1,
  // so the walk starts at 2, after the program's name. Unlike the bash walk, the first plain word
  // below a node with subcommands is entered without checking that it is one of them.
  out << " )\n"
         "  local sub_path=velmoractl word i positionals=0\n"
         "  for ((i = 2; i < CURRENT; i++)); do\n"
         "    word=${words[i]}\n"
         "    if [[ \" ${valued[$sub_path]} \" == *\" $word \"* ]]; then\n"
         "      ((i++))\n"
         "    elif [[ $word == -* ]]; then\n"
         "      :\n"
         "    elif [[ $positionals == 0 && ${has_subs[$sub_path]} == 1 ]]; then\n"
         "      sub_path=\"$sub_path $word\"\n"
         "    else\n"
         "      ((positionals++))\n"
         "    fi\n"
         "  done\n"
         "  local -a entries\n"
         "  if ((CURRENT > 2)) && [[ \" ${valued[$sub_path]} \" == *\" ${words[CURRENT-1]} \"* ]]; "
         "then\n"
         "    _files\n"
         "    return\n"
         "  fi\n"
         "  if [[ ${words[CURRENT]} == -* ]]; then\n"
         "    case $sub_path in\n";
  for (const Node& node : nodes) {
    // The quoted path is a literal case pattern, so it matches that node alone and not those below
    // it.
    out << "      " << single_quoted(node.path) << ") entries=(";
    for (const auto& [name, description] : node.options) out << " " << described(name, description);
    out << " ) ;;\n";
  }
  out << "    esac\n"
         "    _describe -t options option entries\n"
         "    return\n"
         "  fi\n"
         "  case $sub_path in\n";
  for (const Node& node : nodes) {
    // Without a branch `entries` stays empty, which the script tests afterwards to choose device
    // lines or file names.
    if (node.subcommands.empty()) continue;
    out << "    " << single_quoted(node.path) << ") entries=(";
    for (const auto& [name, description] : node.subcommands)
      out << " " << described(name, description);
    out << " ) ;;\n";
  }
  out << "  esac\n"
         "  if ((${#entries})); then\n"
         "    _describe -t commands subcommand entries\n"
         "  elif [[ ($sub_path == 'velmoractl send' || $sub_path == 'velmoractl query') && "
         "$positionals == 1 ]]; then\n"
         "    local -a lines=(";
  for (const auto& line : device_command_lines()) out << " " << single_quoted(line);
  // compadd quotes what it inserts, so no quotes are added here as in bash. The closing call is
  // needed because zsh autoloads the file as the function's body: the first completion defines the
  // function and must also run it.
  out << " )\n"
         "    compadd -a lines\n"
         "  else\n"
         "    _files\n"
         "  fi\n"
         "}\n"
         "_velmoractl \"$@\"\n";
  return out.str();
}

// ---- The manual page ---------------------------------------------------------------------------

std::string option_roff(const CLI::Option& option) {
  std::string names;
  if (option.nonpositional()) {
    // In roff `\-` prints a real minus sign, so an option copied from the page still works.
    for (const auto& name : option.get_snames())
      names += (names.empty() ? "" : ", ") + std::string("\\fB\\-") + name + "\\fR";
    for (const auto& name : option.get_lnames())
      names +=
          (names.empty() ? "" : ", ") + std::string("\\fB\\-\\-") + manroff::roff(name) + "\\fR";
    if (option.get_items_expected_max() > 0) {
      // A type name set on the option, such as RATE, is shown as it is; VALUE stands in when CLI11
      // has none.
      std::string type = option.get_type_name();
      names += " \\fI" + manroff::roff(type.empty() ? "VALUE" : type) + "\\fR";
    }
  } else {
    names = "\\fI" + manroff::roff(option.get_name(true, false)) + "\\fR";
  }
  std::string text = manroff::roff(option.get_description());
  // The default string is empty unless the option recorded one, as `--prefix` does with
  // capture_default_str: its text ends in "(default: GLOBAL)".
  if (!option.get_default_str().empty())
    text += " (default: " + manroff::roff(option.get_default_str()) + ")";
  return ".TP\n" + names + "\n" + text + "\n";
}

// Here `path` starts below the program's name ("snapshot save"), unlike the paths in `collect`, so
// the usage line adds it.
void subcommand_roff(const CLI::App& app, const std::string& path, std::ostringstream& out) {
  out << ".SS \"" << path << "\"\n" << manroff::roff(app.get_description()) << "\n";
  std::string usage = "velmoractl " + path;
  const auto options = app.get_options();
  if (std::any_of(options.begin(), options.end(),
                  [](const CLI::Option* o) { return o->nonpositional(); }))
    usage += " [OPTIONS]";
  // Optional positionals are bracketed: `config` gives `velmoractl config [OPTIONS] [IP] [FILE]`.
  for (const CLI::Option* option : options)
    if (!option->nonpositional())
      usage += option->get_required() ? " " + option->get_name(true, false)
                                      : " [" + option->get_name(true, false) + "]";
  const auto subs = visible_subcommands(app);
  if (!subs.empty()) usage += " SUBCOMMAND";
  out << ".PP\n.B " << manroff::roff(usage) << "\n";
  // Positionals come first, then the options, whatever order they were added in. `--help` is left
  // out of the list, though it counts towards [OPTIONS] above.
  for (const CLI::Option* option : options)
    if (!option->nonpositional()) out << option_roff(*option);
  for (const CLI::Option* option : options)
    if (option->nonpositional() && option->get_name() != "--help") out << option_roff(*option);
  if (const std::string footer = app.get_footer(); !footer.empty())
    out << manroff::help_text_roff(footer);
  for (const CLI::App* sub : subs) subcommand_roff(*sub, path + " " + sub->get_name(), out);
}

std::string manual_sections(const CLI::App& app) {
  std::ostringstream out;
  // Starts from the children, so the program itself gets no section.
  for (const CLI::App* sub : visible_subcommands(app)) subcommand_roff(*sub, sub->get_name(), out);
  return out.str();
}

}  // namespace

// The callbacks keep a reference to `app`, which must outlive parsing. They read the tree when
// they run, not here.
void add_completion_subcommands(CLI::App& app, Cli& /*cli*/) {
  auto* completion = app.add_subcommand("completion", "Print the shell completion script");
  completion->group("");
  // CLI11 writes the parsed value through a reference to this string after this function has
  // returned; the callback's copy of the pointer keeps it alive.
  auto shell = std::make_shared<std::string>();
  completion->add_option("SHELL", *shell, "bash or zsh")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh"}));
  completion->callback([&app, shell] {
    // The IsMember check has already refused other names, so anything but bash is zsh here.
    const std::string script = *shell == "bash" ? bash_script(app) : zsh_script(app);
    std::fwrite(script.data(), 1, script.size(), stdout);
  });

  auto* manual = app.add_subcommand("manual", "Print the manual page's subcommand sections (roff)");
  manual->group("");
  manual->callback([&app] {
    const std::string text = manual_sections(app);
    // Written by length with nothing added, since the text already ends in its own line feed.
    std::fwrite(text.data(), 1, text.size(), stdout);
  });
}

}  // namespace velmora::cli
