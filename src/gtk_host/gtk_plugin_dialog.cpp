// File and message dialogs of the dialog plug-in, as GTK dialogs run modally on the main thread.

#include <gtk/gtk.h>

#include <memory>

#include "gtk_host/gtk_plugin_support.h"
#include "shell/shell.h"

namespace quarn::host::gtk {
namespace {

// A nested "options" object is used when the page sent one; otherwise the whole argument object
// serves as the options, so both shapes are accepted.
Json options_of(const Args& args) {
    auto found = args.find("options");
    return found != args.end() && found->is_object() ? *found : args;
}

// Entries that are not objects are skipped, and each string extension becomes a "*." glob; for
// example {"name":"Images","extensions":["png","jpg"]} gives one filter named Images with patterns
// *.png and *.jpg.
void add_filters(GtkFileChooser* chooser, const Json& options) {
    for (const auto& entry : options.value("filters", Json::array())) {
        if (!entry.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, entry.value("name", std::string()).c_str());
        for (const auto& ext : entry.value("extensions", Json::array()))
            if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
}

Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
    struct FreeNames {
        void operator()(GSList* names) const { g_slist_free_full(names, g_free); }
    };
    // The caller owns the returned list and each name in it. The unique_ptr frees both on every
    // return path, after the names have been copied into the JSON.
    std::unique_ptr<GSList, FreeNames> files(gtk_file_chooser_get_filenames(chooser));
    Json list = Json::array();
    for (GSList* item = files.get(); item; item = item->next) list.push_back(static_cast<char*>(item->data));
    // With multiple selection the answer is always an array, possibly empty. Otherwise it is the
    // first path, or null when nothing was chosen.
    if (multiple) return list;
    return list.empty() ? Json() : list.front();
}

Json run_file_dialog(std::string_view name, const Json& options) {
    bool save = name == "save";
    // A save dialog ignores "directory" and "multiple", so it always picks exactly one file.
    bool directory = !save && options.value("directory", false);
    bool multiple = !save && options.value("multiple", false);
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_arg(options, "title").value_or("");
    g_autoptr(GtkFileChooserNative) dialog = gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // defaultPath is split into folder and base name, and only a save dialog prefills the name.
    // For example, "/home/u/notes.txt" opens in "/home/u" and, when saving, suggests "notes.txt".
    if (auto path = text_arg(options, "defaultPath")) {
        g_autofree gchar* base = g_path_get_basename(path->c_str());
        g_autofree gchar* folder = g_path_get_dirname(path->c_str());
        if (save) gtk_file_chooser_set_current_name(chooser, base);
        gtk_file_chooser_set_current_folder(chooser, folder);
    }
    add_filters(chooser, options);
    // Cancelling or closing the dialog yields null rather than an error.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) return Json();
    return chosen_paths(chooser, multiple);
}

Json run_message_dialog(const Json& options) {
    std::string kind = text_arg(options, "kind").value_or("info");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // A Cancel button is added only when the options mention cancelButtonLabel or buttons;
    // otherwise OK is the only button.
    bool ask = options.contains("cancelButtonLabel") || options.contains("buttons");
    // The message goes through "%s", so a percent sign in it is shown literally instead of being
    // read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", text_arg(options, "message").value_or("").c_str());
    if (auto title = text_arg(options, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    if (ask)
        gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(options, "cancelButtonLabel").value_or("Cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(options, "okButtonLabel").value_or("OK").c_str(), GTK_RESPONSE_OK);
    // The run blocks in a nested loop until a button is pressed or the dialog is closed. Only the
    // OK response gives true, so closing the window counts as false.
    bool ok = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    // gtk_dialog_run does not destroy the dialog, so it is destroyed here after its answer has
    // been read.
    gtk_widget_destroy(dialog);
    return ok;
}

}  // namespace

// "message" opens a message dialog and every other name opens a file dialog, with "save" selecting
// save mode. Only a save that returned a single path string is recorded, and only when the app
// holds SaveDialogChoices state.
Result<Json> dialog_command(const AppHandle& app, std::string_view name, const Args& args) {
    Json options = options_of(args);
    if (name == "message") return run_message_dialog(options);
    Json chosen = run_file_dialog(name, options);
    if (name == "save" && chosen.is_string()) {
        if (auto choices = app.state<shell::SaveDialogChoices>()) choices->remember(chosen.get<std::string>());
    }
    return chosen;
}

}  // namespace quarn::host::gtk
