// SPDX-License-Identifier: MIT
#pragma once
// The native dialogs: the two the page may ask for, and the question before closing. Both are modal
// to the main window and answer through a callback on the main loop, so the window keeps drawing
// while they are open.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/json.hpp"
#include "shell/bridge_protocol.hpp"

namespace velmora::shell {

// Answers the chosen file's full path, an array of paths when `multiple` is set, or null when
// the user cancels; fails when a chosen path is not UTF-8 (see chosen_path_text). The dialog
// starts in `start_folder` when that is an existing folder, and where GTK chooses otherwise.
void open_file_dialog(GtkWindow* parent, const OpenOptions& options,
                      const std::filesystem::path& start_folder,
                      std::function<void(Outcome<json::Value>)> done);

// Answers true when the user accepts the message, false when the dialog is cancelled or closed.
void confirm_dialog(GtkWindow* parent, const std::string& message, std::function<void(bool)> done);

// Asks whether to close the window although jobs run: true when the user chooses to close.
void confirm_close_dialog(GtkWindow* parent, const std::string& question,
                          std::function<void(bool)> done);

}  // namespace velmora::shell
