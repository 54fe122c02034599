// The GTK backend's dialogs: messages, questions with buttons, and the file
// and folder choosers. Each is shown from the main thread's queue and
// answers through its callback.
#include <optional>
#include <string>
#include <vector>

#include "webview/gtk/gtk_backend.h"

namespace fw::gtk {
namespace {

void on_dialog_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

GtkMessageType message_type(MessageDialog::Kind kind) {
    if (kind == MessageDialog::Kind::Warning) return GTK_MESSAGE_WARNING;
    if (kind == MessageDialog::Kind::Error) return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// A dialog's answer: the callback is called once, or dropped with the
// dialog when it goes away unanswered.
template <class Done>
struct DialogAnswer {
    Done done;
};

template <class Done>
void free_dialog_answer(gpointer data, GClosure*) {
    delete static_cast<DialogAnswer<Done>*>(data);
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* answer = static_cast<DialogAnswer<FileChoice>*>(data);
    std::optional<std::vector<std::string>> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        paths.emplace();
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* n = names; n != nullptr; n = n->next) paths->emplace_back(static_cast<const char*>(n->data));
        g_slist_free_full(names, g_free);
    }
    auto done = std::move(answer->done);
    g_object_unref(dialog);
    if (done) done(std::move(paths));
}

// A filter's pattern for one extension, matching either case the way the
// desktop's own choosers do ("png" admits "x.PNG").
std::string any_case_pattern(const std::string& extension) {
    if (extension == "*") return "*";
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        const auto lower = static_cast<char>(g_ascii_tolower(c));
        const auto upper = static_cast<char>(g_ascii_toupper(c));
        if (lower == upper) {
            pattern += static_cast<char>(c);
        } else {
            pattern += {'[', lower, upper, ']'};
        }
    }
    return pattern;
}

GtkWindow* parent_widget(const std::shared_ptr<GtkWin>& win) {
    return win && win->widget ? GTK_WINDOW(win->widget) : nullptr;
}

void on_question_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* answer = static_cast<DialogAnswer<ButtonChoice>*>(data);
    std::optional<std::size_t> chosen;
    if (response >= 0) chosen = static_cast<std::size_t>(response);
    auto done = std::move(answer->done);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (done) done(chosen);
}

}  // namespace

base::Status GtkBackend::show_message_dialog(const MessageDialog& dialog) {
    if (!accepting_) return base::err("the event loop is not running");
    const GtkMessageType type = message_type(dialog.kind);
    // Queued, so the caller (often a menu handler) returns before the
    // dialog is even on screen, and never waits for the answer.
    post([dialog, type] {
        GtkWidget* w = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_OK, "%s",
                                              dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(w), dialog.title.c_str());
        g_signal_connect(w, "response", G_CALLBACK(on_dialog_response), nullptr);
        gtk_widget_show(w);
    });
    return {};
}

void GtkBackend::choose_files(const FileDialog& dialog, FileChoice done) {
    if (!accepting_) return done(base::err("the event loop is not running"));
    auto parent = dialog.parent ? std::dynamic_pointer_cast<GtkWin>(get_window(*dialog.parent)) : nullptr;
    // Left untitled, the toolkit titles a chooser with the lower-case program
    // name, and it has no wording of its own for one: a chooser without a
    // title of its own carries the product's name.
    std::optional<std::string> title = dialog.title;
    if (!title && !config().product_name.empty()) title = config().product_name;
    post([parent, dialog, title, done = std::move(done)]() mutable {
        const auto action = dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title ? title->c_str() : nullptr,
                                                                    parent_widget(parent), action, nullptr, nullptr);
        auto* files = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(files, dialog.multiple);
        for (const auto& filter : dialog.filters) {
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter.name.c_str());
            for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
            gtk_file_chooser_add_filter(files, f);  // the chooser takes the floating reference
        }
        if (dialog.default_path) {
            // A folder to start in, or a file to preselect inside its folder.
            if (g_file_test(dialog.default_path->c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(files, dialog.default_path->c_str());
            } else {
                gtk_file_chooser_set_filename(files, dialog.default_path->c_str());
            }
        }
        g_signal_connect_data(chooser, "response", G_CALLBACK(on_file_response),
                              new DialogAnswer<FileChoice>{std::move(done)}, free_dialog_answer<FileChoice>,
                              GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void GtkBackend::ask(const QuestionDialog& dialog, ButtonChoice done) {
    if (!accepting_) return done(base::err("the event loop is not running"));
    auto parent = dialog.parent ? std::dynamic_pointer_cast<GtkWin>(get_window(*dialog.parent)) : nullptr;
    post([parent, dialog, done = std::move(done)]() mutable {
        GtkWindow* owner = parent_widget(parent);
        GtkWidget* w = gtk_message_dialog_new(owner, owner ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
                                              message_type(dialog.message.kind), GTK_BUTTONS_NONE, "%s",
                                              dialog.message.message.c_str());
        gtk_window_set_title(GTK_WINDOW(w), dialog.message.title.c_str());
        // Each button answers with its index; closing the dialog answers a
        // negative response, which is no button.
        for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
            gtk_dialog_add_button(GTK_DIALOG(w), dialog.buttons[i].c_str(), static_cast<gint>(i));
        }
        if (!dialog.buttons.empty()) {
            gtk_dialog_set_default_response(GTK_DIALOG(w), static_cast<gint>(dialog.buttons.size() - 1));
        }
        g_signal_connect_data(w, "response", G_CALLBACK(on_question_response),
                              new DialogAnswer<ButtonChoice>{std::move(done)}, free_dialog_answer<ButtonChoice>,
                              GConnectFlags(0));
        gtk_widget_show(w);
    });
}

}  // namespace fw::gtk
