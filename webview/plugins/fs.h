// webview/plugins: the framework's plugins, one pair each: deep_link, dialog,
// fs, global_shortcut, notification, opener, shell, single_instance,
// window_state.
//
// The framework's file plugin: the "plugin:fs|{command}" calls the
// permission tables grant, with the argument and answer shapes of the
// framework's published JavaScript API for it.
//
// Every path a call names is judged by the file scopes before anything is
// touched: the plugin's global scope plus the command scopes of the grants
// that admitted the call, on the path as the system would reach it ("..",
// symbolic links and the base folder resolved). Since a link may be swapped
// between that judgement and the use, what the call then reaches is judged
// again where it really is, on a held descriptor, before a byte moves;
// files and folders are created and removed inside a held, judged folder
// (platform/files/checked_paths.h). A refused path answers
// "forbidden path: {path}" with the path as the call named it. A path
// holding a NUL byte answers "Invalid argument (os error 22)". Paths are
// bytes, handed to the system unchanged; "file:" addresses name local paths.
//
// `options` is optional everywhere; `baseDir` is a base folder's number
// (base_dirs.h), and a relative `path` is taken inside that folder.
//
// | command                   | arguments                                   | answer                         |
// |---------------------------|---------------------------------------------|--------------------------------|
// | exists                    | path, options {baseDir}                     | whether it exists (links followed) |
// | mkdir                     | path, options {baseDir, recursive, mode}    | null                           |
// | open                      | path, options {baseDir, read (default true), write, append, truncate, create, createNew, mode} | a resource id |
// | write                     | rid, data (bytes as numbers)                | the number of bytes written    |
// | read_dir                  | path, options {baseDir}                     | [{name, isDirectory, isFile, isSymlink}] |
// | read_file                 | path, options {baseDir}                     | the bytes                      |
// | read_text_file            | path, options {baseDir}                     | the bytes (the page's API decodes them) |
// | read_text_file_lines      | path, options {baseDir}                     | a resource id of a line reader |
// | read_text_file_lines_next | rid                                         | the next line's bytes and 0; [1] at the end, which closes the reader |
// | remove                    | path, options {baseDir, recursive}          | null                           |
// | stat                      | path, options {baseDir}                     | {isFile, isDirectory, isSymlink, size, mtime, atime, birthtime (ms since the epoch or null), readonly, fileAttributes (null), dev, ino, mode, nlink, uid, gid, rdev, blksize, blocks} |
// | write_file                | the body: the bytes; headers "path" (percent-encoded) and "options" (JSON {baseDir, append, create, createNew, mode}) | null |
//
// Bytes travel as arrays of numbers. A file opened with `open` or a line
// reader belongs to the calling window (resources.h) and is let go by
// "plugin:resources|close", at the end of the lines, or when the window goes.
// The commands run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "webview/command_table.h"

namespace fw {

class FsPlugin : public TablePlugin {
public:
    // The folder a scope variable ("$APPDATA") stands for, if any.
    using FolderLookup = std::function<std::optional<std::filesystem::path>(std::string_view variable)>;
    // What a scope decision is given: a path as a call named it (".." and
    // links are resolved before it is judged), or the real location of a
    // file or folder the plugin holds (judged as it stands).
    enum class PathForm { Named, Location };
    // The scope decision for one absolute path of a call admitted with the
    // command scopes `scopes`; the error is the refusal text.
    using PathScope =
        std::function<base::Status(const std::vector<std::uint64_t>& scopes, const std::filesystem::path& path,
                                   PathForm form, const FolderLookup& folders)>;

    // Without a scope every path is refused.
    explicit FsPlugin(PathScope scope);


    // One command on the calling thread; `call.app` is required.
    InvokeResponse run(std::string_view command, const Invocation& call) const;

private:
    std::shared_ptr<const PathScope> scope_;
};

}  // namespace fw
