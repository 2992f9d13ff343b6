#include "cli.hpp"

namespace velmora::cli {

// Added once the commands underneath are built.
void add_slice_subcommand(CLI::App& /*app*/, Cli& /*cli*/) {}

}  // namespace velmora::cli
