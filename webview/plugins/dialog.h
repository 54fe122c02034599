// The dialog plugin: messages with buttons and the file chooser, shown by
// the window layer over the calling window. Each call returns at once; the
// page's promise settles when the user answers.
//
// Commands ("plugin:dialog|{command}"):
//
// | command | arguments | answer |
// |---|---|---|
// | message | `message` text; `title` text? (default: the product name); `kind` "info" / "warning" / "error"? (default "info"); `buttons`? "Ok", "OkCancel", "YesNo", "YesNoCancel", {"OkCustom": text}, {"OkCancelCustom": [ok, cancel]} or {"YesNoCancelCustom": [yes, no, cancel]} (default "Ok"); `okButtonLabel` text? (same as {"OkCustom": text} when `buttons` is absent) | the chosen button: "Ok", "Cancel", "Yes", "No" or the custom label; closing the dialog chooses Cancel, else No, else Ok |
// | open | `options`? {`title` text?, `filters` [{`name`, `extensions` [text]}]?, `defaultPath` text?, `multiple` bool?, `directory` bool?, and the chooser hints `recursive`, `canCreateDirectories`, `pickerMode`, `fileAccessMode`, which GTK's chooser has no use for} | null when cancelled; else the chosen path, or with `multiple` the list of paths |
//
// The pages' ask and confirm are messages with "YesNo" and "OkCancel".
// "save" is not offered: no window is granted it.
#pragma once

#include "webview/command_table.h"

namespace fw {

class DialogPlugin : public TablePlugin {
public:
    DialogPlugin();
};

}  // namespace fw
