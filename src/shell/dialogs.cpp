#include "dialogs.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gobject_ptr.hpp"

namespace velmora::shell {

namespace {

constexpr char kDialogTitle[] = "Velmora Console";

// The chosen path (an array of them with `multiple`), null when nothing was chosen, or the
// failure of a path that cannot be carried to the page as text.
Outcome<json::Value> chosen_files(GtkFileChooser* chooser, bool multiple) {
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  std::vector<std::string> paths;
  std::optional<Failure> refused;
  for (GSList* item = list; item != nullptr; item = item->next) {
    GCharPtr path(static_cast<char*>(item->data));
    auto text = chosen_path_text(path.get());
    if (!text && !refused) refused = text.failure();
    if (text) paths.emplace_back(std::move(text).value());
  }
  g_slist_free(list);
  if (refused) return *refused;
  if (paths.empty()) return json::Value(nullptr);
  if (!multiple) return json::Value(std::move(paths.front()));
  json::Array chosen;
  for (std::string& path : paths) chosen.emplace_back(std::move(path));
  return json::Value(std::move(chosen));
}

struct OpenState {
  bool multiple;
  std::function<void(Outcome<json::Value>)> done;
};

void on_open_response(GtkDialog* dialog, gint response, gpointer user_data) {
  std::unique_ptr<OpenState> state(static_cast<OpenState*>(user_data));
  Outcome<json::Value> result = json::Value(nullptr);
  if (response == GTK_RESPONSE_ACCEPT)
    result = chosen_files(GTK_FILE_CHOOSER(dialog), state->multiple);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  state->done(std::move(result));
}

struct ConfirmState {
  std::function<void(bool)> done;
};

void on_confirm_response(GtkDialog* dialog, gint response, gpointer user_data) {
  std::unique_ptr<ConfirmState> state(static_cast<ConfirmState*>(user_data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  state->done(response == GTK_RESPONSE_OK);
}

}  // namespace

void open_file_dialog(GtkWindow* parent, const OpenOptions& options,
                      const std::filesystem::path& start_folder,
                      std::function<void(Outcome<json::Value>)> done) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new("选择文件", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                  GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  std::error_code error;
  if (!start_folder.empty() && std::filesystem::is_directory(start_folder, error))
    gtk_file_chooser_set_current_folder(chooser, start_folder.c_str());
  for (const FileFilter& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();  // floating; the chooser sinks it
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* state = new OpenState{options.multiple, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), state);
  gtk_widget_show(dialog);
}

namespace {

void question_dialog(GtkWindow* parent, const std::string& message, const char* refuse_label,
                     const char* accept_label, gint default_response,
                     std::function<void(bool)> done) {
  // The message is shown as plain text: it carries names that come from devices.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), refuse_label, GTK_RESPONSE_CANCEL, accept_label,
                         GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_response);
  gtk_window_set_title(GTK_WINDOW(dialog), kDialogTitle);
  auto* state = new ConfirmState{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_confirm_response), state);
  gtk_widget_show(dialog);
}

}  // namespace

void confirm_dialog(GtkWindow* parent, const std::string& message, std::function<void(bool)> done) {
  question_dialog(parent, message, "取消", "确定", GTK_RESPONSE_OK, std::move(done));
}

void confirm_close_dialog(GtkWindow* parent, const std::string& question,
                          std::function<void(bool)> done) {
  // Return keeps the window: a close that cancels work is chosen with the pointer or Alt+Q.
  question_dialog(parent, question, "继续运行", "取消任务并关闭(_Q)", GTK_RESPONSE_CANCEL,
                  std::move(done));
}

}  // namespace velmora::shell
