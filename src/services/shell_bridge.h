// src/services: page services (opening URLs and files, usage flush, files,
// data paths, token, notifications, drag-and-drop, browser launch).
//
// Handing things over to the desktop: web addresses to the default browser,
// files to their default application, items to the file manager, and PDF
// documents to print.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "webview/app_handle.h"

namespace tovrane {

// Opens `url`, unchanged and as one value, with the default handler of its
// scheme and returns once that has started; "Failed to open URL: {}"
// otherwise. Only absolute URLs pass, and file: URLs are left to
// open_path_custom: a page must not open or run local files through here.
base::Status open_url_custom(const std::string& url);

// Through the framework's opener plugin; "Failed to open path: {}" on
// failure.
base::Status open_path_custom(fw::AppHandle& app, const std::string& path);

// Shows the item in its folder; a path with a comma opens its parent folder
// ("." for a bare name) without selecting anything. "Failed to reveal item:
// {}" on failure.
base::Status reveal_item_in_dir_custom(const std::string& path);

inline constexpr std::uint64_t MAX_PRINT_FILE_BYTES = 209'715'200;

struct PrintSettings {
    std::chrono::milliseconds total_timeout{60000};
};

// Downloads and checks the PDF at `url` and hands it to the platform's print
// step. A failure is logged, announced with "shell-print-failed" and
// returned, all with the same text.
base::Status print_pdf_from_url(fw::AppHandle& app, const std::string& url, const PrintSettings& settings = {});

// The platform's print step; takes the document's bytes over.
base::Status print_pdf_natively(fw::AppHandle& app, std::string document);

}  // namespace tovrane
