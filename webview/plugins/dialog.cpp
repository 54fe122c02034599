/*
 * Serves the pages' "message" and "open" commands. Each handler checks its arguments, rejecting
 * the call at once if they are malformed, then starts a dialog through the application and
 * returns. The answer comes later from the dialog's callback, which shares a `PendingAnswer` that
 * holds the responder, so the call is answered once even when the callback is dropped without
 * running.
 */
#include "webview/plugins/dialog.h"

#include <memory>

#include <fmt/format.h>

#include "webview/plugin_args.h"

namespace fw {
namespace {

using base::json::Json;

// The buttons of a message: what each shows, what it answers, left to
// right, and what closing the dialog answers.
struct Buttons {
    // `shown` and `answers` run in parallel: the index of the pressed button in one picks the
    // reply from the other, so they must keep the same length and order.
    std::vector<std::string> shown;
    std::vector<std::string> answers;
    std::string dismissed;
};

// The underscore marks the mnemonic in the shown label and is left out of the answer. Other names
// get the single OK button, so `read_buttons` checks the name before calling this.
Buttons standard(std::string_view name) {
    if (name == "OkCancel") return {{"_Cancel", "_OK"}, {"Cancel", "Ok"}, "Cancel"};
    if (name == "YesNo") return {{"_No", "_Yes"}, {"No", "Yes"}, "No"};
    if (name == "YesNoCancel") return {{"_Cancel", "_No", "_Yes"}, {"Cancel", "No", "Yes"}, "Cancel"};
    return {{"_OK"}, {"Ok"}, "Ok"};
}

// Needs at least one label, since `front()` of an empty list is undefined. "Save", "Discard",
// "Cancel" is shown as "Cancel", "Discard", "Save"; the answer is the label itself, and closing
// the dialog answers with the last one given, "Cancel".
Buttons custom(std::vector<std::string> labels) {
    Buttons b;
    // Given affirmative first; shown with the affirmative on the right.
    b.answers.assign(labels.rbegin(), labels.rend());
    b.shown = b.answers;
    b.dismissed = labels.size() > 1 ? labels.back() : labels.front();
    return b;
}

base::Result<Buttons> read_buttons(const CommandArgs& args) {
    auto value = args.optional("buttons");
    if (!value) return base::err(value.error());
    // `okButtonLabel` counts only when `buttons` is absent; a given button set takes precedence
    // and the label is not even read.
    if (*value == nullptr) {
        auto ok = args.opt_text("okButtonLabel");
        if (!ok) return base::err(ok.error());
        return *ok ? custom({**ok}) : standard("Ok");
    }
    const Json& v = **value;
    if (v.is_string()) {
        const auto name = v.get<std::string>();
        if (name == "Ok" || name == "OkCancel" || name == "YesNo" || name == "YesNoCancel") return standard(name);
        return base::err(args.error(
            "buttons", fmt::format("unknown variant `{}`, expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, "
                                   "`OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`",
                                   name)));
    }
    // A custom set is an object with a single key, such as {"OkCancelCustom": ["Save",
    // "Discard"]}; `want` is then 2, the number of labels needed. An unknown key leaves it 0 and
    // falls through to the type error at the end, as does an `OkCustom` whose value is not a plain
    // string.
    if (v.is_object() && v.size() == 1) {
        const auto first = v.begin();
        const std::string& variant = first.key();
        const Json& labels = first.value();
        const std::size_t want = variant == "OkCustom" ? 1 : variant == "OkCancelCustom" ? 2
                                                       : variant == "YesNoCancelCustom" ? 3 : 0;
        if (want == 1 && labels.is_string()) return custom({labels.get<std::string>()});
        if (want > 1) {
            auto texts = texts_of(labels);
            if (!texts) return base::err(args.error("buttons", texts.error()));
            if (texts->size() != want) {
                return base::err(args.error("buttons", fmt::format("invalid length {}, expected a tuple of size {}",
                                                                    texts->size(), want)));
            }
            return custom(std::move(*texts));
        }
    }
    return base::err(args.error("buttons", base::json::type_mismatch(v, "a button set")));
}

base::Result<MessageDialog::Kind> read_kind(const CommandArgs& args) {
    auto kind = args.opt_text("kind");
    if (!kind) return base::err(kind.error());
    if (!*kind || **kind == "info") return MessageDialog::Kind::Info;
    if (**kind == "warning") return MessageDialog::Kind::Warning;
    if (**kind == "error") return MessageDialog::Kind::Error;
    return base::err(
        args.error("kind", fmt::format("unknown variant `{}`, expected one of `info`, `warning`, `error`", **kind)));
}

// Answers the call once; a dialog that goes away unanswered rejects it
// rather than leave the page waiting.
class PendingAnswer {
public:
    explicit PendingAnswer(Responder respond) : respond_(std::move(respond)) {}
    // A copy would carry its own responder, and its destructor would answer the same call again;
    // sharing goes through a `shared_ptr` instead.
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    // Runs when the last copy of the dialog's callback is gone. After `answer` the responder is
    // empty and nothing is sent.
    ~PendingAnswer() {
        if (respond_) respond_(rejected("the dialog went away without an answer"));
    }
    void answer(InvokeResponse response) {
        if (!respond_) return;
        auto respond = std::move(respond_);
        // A moved-from `std::function` is in an unspecified state, so it is cleared explicitly.
        // Doing this before the call also keeps a nested or later `answer` from responding twice.
        respond_ = nullptr;
        respond(std::move(response));
    }

private:
    Responder respond_;
};

void message(const CommandCall& c, Responder respond) {
    const CommandArgs args = c.args();
    auto kind = read_kind(args);
    if (!kind) return respond(rejected(kind.error()));
    auto buttons = read_buttons(args);
    if (!buttons) return respond(rejected(buttons.error()));

    QuestionDialog dialog;
    dialog.message = {c.opt_text("title").value_or(c.app()->config().product_name), c.text("message"), *kind};
    // Copied, not moved, and done before the callback below takes over the whole button set.
    dialog.buttons = buttons->shown;
    dialog.parent = c.window();
    auto pending = std::make_shared<PendingAnswer>(respond);
    c.app()->ask(dialog, [pending, b = std::move(*buttons)](base::Result<std::optional<std::size_t>> chosen) {
        if (!chosen) return pending->answer(rejected(chosen.error()));
        // No choice becomes an index one past the last answer, which selects `dismissed`. For
        // "YesNo", index 1 answers "Yes", while a closed dialog gives 2 and answers "No".
        const std::size_t i = chosen->value_or(b.answers.size());
        pending->answer(resolved(i < b.answers.size() ? b.answers[i] : b.dismissed));
    });
}

base::Result<std::vector<FileFilter>> read_filters(const Json& options) {
    std::vector<FileFilter> out;
    const Json* filters = base::json::member(options, "filters");
    // Absent or null filters mean an empty list, while one malformed filter fails the whole read.
    if (filters == nullptr || filters->is_null()) return out;
    if (!filters->is_array()) return base::err(base::json::type_mismatch(*filters, "a sequence"));
    for (const auto& f : *filters) {
        if (!f.is_object()) return base::err(base::json::type_mismatch(f, "struct DialogFilter"));
        auto name = field_text(f, "name");
        if (!name) return base::err(name.error());
        const Json* extensions = base::json::member(f, "extensions");
        if (extensions == nullptr) return base::err("missing field `extensions`");
        auto list = texts_of(*extensions);
        if (!list) return base::err(list.error());
        out.push_back({std::move(*name), std::move(*list)});
    }
    return out;
}

base::Result<FileDialog> read_open_options(const CommandArgs& args) {
    auto options = args.optional("options");
    if (!options) return base::err(options.error());
    FileDialog dialog;
    if (*options == nullptr) return dialog;
    const Json& o = **options;
    if (!o.is_object()) return base::err(args.error("options", base::json::type_mismatch(o, "struct OpenDialogOptions")));
    // The field readers report only the cause; this ties it to the `options` argument the page
    // passed.
    const auto wrap = [&](const std::string& cause) { return base::err(args.error("options", cause)); };
    auto title = field_opt_text(o, "title");
    if (!title) return wrap(title.error());
    auto path = field_opt_text(o, "defaultPath");
    if (!path) return wrap(path.error());
    auto multiple = field_opt_bool(o, "multiple");
    if (!multiple) return wrap(multiple.error());
    auto directory = field_opt_bool(o, "directory");
    if (!directory) return wrap(directory.error());
    auto filters = read_filters(o);
    if (!filters) return wrap(filters.error());
    dialog.title = std::move(*title);
    dialog.default_path = std::move(*path);
    dialog.multiple = multiple->value_or(false);
    dialog.directory = directory->value_or(false);
    dialog.filters = std::move(*filters);
    return dialog;
}

void open(const CommandCall& c, Responder respond) {
    auto dialog = read_open_options(c.args());
    if (!dialog) return respond(rejected(dialog.error()));
    dialog->parent = c.window();
    // Taken by value because the callback may run after this function, and `dialog` with it, has
    // ended.
    const bool multiple = dialog->multiple;
    auto pending = std::make_shared<PendingAnswer>(respond);
    c.app()->choose_files(*dialog, [pending, multiple](base::Result<std::optional<std::vector<std::string>>> chosen) {
        if (!chosen) return pending->answer(rejected(chosen.error()));
        // A cancelled dialog and an empty selection both answer null. Otherwise the shape follows
        // the request, not the count: with `multiple` set, a single chosen file still arrives as a
        // list; without it, the page gets one plain string.
        if (!*chosen || (*chosen)->empty()) return pending->answer(resolved(nullptr));
        if (multiple) return pending->answer(resolved(**chosen));
        pending->answer(resolved((*chosen)->front()));
    });
}

}  // namespace

// `kind`, `buttons` and `okButtonLabel` are not declared in this table; `message` reads them
// itself from the call's raw arguments.
DialogPlugin::DialogPlugin()
    : TablePlugin("dialog", {NullArgument::Missing, "the dialog plugin has no application"},
                  {
                      {"message", Runs::Sync, {{"message", ArgKind::Text}, {"title", ArgKind::OptText}}, message},
                      {"open", Runs::Sync, {{"options", ArgKind::OptValue}}, open},
                  }) {}

}  // namespace fw
