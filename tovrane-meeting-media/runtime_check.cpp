/*
 * Loads each required element factory and notes its plugin's details, then pushes a short stretch
 * of silence through a real capture graph and compares what the exported archive holds with what
 * went in. An appsrc takes the microphone's place, and there is no system track. The steps run in
 * a fixed order and the first failure ends the check with its error, so a report is returned only
 * after both halves have passed. The report can then be turned into a JSON line.
 */
#include "tovrane-meeting-media/runtime_check.h"

#include <filesystem>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "platform/files/known_folders.h"
#include "platform/files/private_files.h"
#include "tovrane-meeting-media/archive.h"
#include "tovrane-meeting-media/live.h"
#include "tovrane-meeting-media/pipeline.h"

namespace media {
namespace {

// At 48 kHz this is 4800 / 48000 = 0.1 s, and at two bytes a frame it fills 9600 bytes. The
// duration set on the smoke buffer has to change with it.
constexpr std::uint64_t kSmokeFrames = 4800;

// Finding a factory only consults the registry; loading the feature opens the plugin itself, so a
// plugin that is listed but cannot be loaded fails here too. Loading returns a reference of its
// own, which is why the found one is released before the result is tested.
Result<FactoryReport> check_factory(const char* name) {
    GstElementFactory* found = gst_element_factory_find(name);
    if (!found) return Error(std::string("Missing media factory: ") + name);
    GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(found));
    gst_object_unref(found);
    if (!loaded) return Error("Failed to load plugin feature");
    GstRef<GstPluginFeature> feature(loaded);
    GstRef<GstPlugin> plugin(gst_plugin_feature_get_plugin(feature.get()));
    if (!plugin) return Error("Factory has no plugin");
    FactoryReport report;
    report.factory = name;
    report.plugin = gst_plugin_get_name(plugin.get());
    report.license = gst_plugin_get_license(plugin.get());
    report.version = gst_plugin_get_version(plugin.get());
    const gchar* file = gst_plugin_get_filename(plugin.get());
    if (!file) return Error("Plugin has no runtime file");
    // A file name is plain bytes and need not be UTF-8, while the report ends up as JSON text.
    report.filename = base::utf8::decode_lossy(file);
    return report;
}

// The scratch folder goes with everything in it, however the check ends.
class ScratchDir {
public:
    explicit ScratchDir(std::string path) : path_(std::move(path)) {}
    ~ScratchDir() { (void)platform::remove_tree(path_.string()); }
    // With a copy, the first of the two to go would remove the folder under the other.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

Result<GstRef<GstElement>> make_smoke_source() {
    auto source = require_capture_element(gst_element_factory_make("appsrc", nullptr), "appsrc");
    if (!source) return source;
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                        "interleaved", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 1, nullptr);
    // The buffer is stamped in nanoseconds, so appsrc has to work in time format rather than its
    // default of bytes.
    g_object_set(source->get(), "format", GST_FORMAT_TIME, "caps", caps, nullptr);
    gst_caps_unref(caps);
    return source;
}

Status feed_smoke_source(GstElement* source) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kSmokeFrames * 2, nullptr);
    if (!buffer || !gst_buffer_is_writable(buffer)) {
        if (buffer) gst_buffer_unref(buffer);
        return Error("Smoke buffer is not writable");
    }
    gst_buffer_memset(buffer, 0, 0, kSmokeFrames * 2);
    GST_BUFFER_PTS(buffer) = 0;
    GST_BUFFER_DURATION(buffer) = 100 * GST_MSECOND;
    // The push takes over the buffer's reference even when it fails, so the error return below
    // must not release it.
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    if (flow != GST_FLOW_OK) return Error(flow_result_text(flow));
    // appsrc delivers what is queued before it signals the end, so the frames go ahead of the end
    // of stream.
    flow = gst_app_src_end_of_stream(GST_APP_SRC(source));
    if (flow != GST_FLOW_OK) return Error(flow_result_text(flow));
    return {};
}

// The source stays the caller's: it is still used for feeding after the graph is built, so the
// caller must keep its reference until this returns.
Result<ArchiveInspection> run_smoke_graph(const ScratchDir& scratch, GstElement* source) {
    const auto archive_dir = scratch.path() / "archive";
    if (auto made = platform::create_directory(archive_dir.string()); !made) return Error::from(made.error());
    auto owner = open_archive(archive_dir);
    if (!owner) return std::move(owner).error();
    auto graph = build_capture_graph(std::move(*owner), source, nullptr);
    if (!graph) return std::move(graph).error().context("Constructing packaged smoke graph");
    // Starting comes before feeding because an appsrc that is not yet running refuses buffers as
    // flushing.
    if (auto st = start_capture_tracks(**graph); !st) {
        return std::move(st).error().context("Starting packaged smoke graph");
    }
    if (auto st = feed_smoke_source(source); !st) return std::move(st).error();
    auto finalized = finalize_capture_graph(std::move(*graph), std::chrono::seconds(5));
    if (!finalized) return std::move(finalized).error().context("Finalizing packaged smoke graph");
    auto exported = export_archive(finalized->archive, scratch.path() / "smoke.wav");
    if (!exported) return std::move(exported).error().context("Exporting packaged smoke archive");
    return exported;
}

}  // namespace

Result<RuntimeCheckReport> run_runtime_check() {
    if (auto st = init_gstreamer(); !st) return std::move(st).error();
    RuntimeCheckReport report;
    for (const char* name : REQUIRED_MEDIA_FACTORIES) {
        auto factory = check_factory(name);
        if (!factory) return std::move(factory).error();
        report.factories.push_back(std::move(*factory));
    }
    auto scratch_path = platform::make_private_dir(platform::temp_dir(), ".tmp");
    if (!scratch_path) return Error(scratch_path.error());
    // Declared before the source, so it is destroyed after it: the folder goes last, on error
    // returns as well.
    ScratchDir scratch(*scratch_path);
    auto source = make_smoke_source();
    if (!source) return std::move(source).error();
    auto inspection = run_smoke_graph(scratch, source->get());
    if (!inspection) return std::move(inspection).error();
    // The count must match exactly: 4799 frames fail just as 4801 do, and so does a full count
    // with a fragment left unsealed.
    if (inspection->frames != kSmokeFrames || inspection->unsealed_fragments != 0) {
        return Error("Packaged graph did not archive the complete synthetic input");
    }
    return report;
}

std::string runtime_check_line(const RuntimeCheckReport& report) {
    base::json::OrderedJson factories = base::json::OrderedJson::array();
    for (const auto& f : report.factories) {
        base::json::OrderedJson entry;
        entry["factory"] = f.factory;
        entry["plugin"] = f.plugin;
        entry["license"] = f.license;
        entry["version"] = f.version;
        entry["filename"] = f.filename;
        factories.push_back(std::move(entry));
    }
    base::json::OrderedJson line;
    line["protocol"] = 1;
    line["platform"] = "linux";
    line["architecture"] = "x86_64";
    line["capture_started"] = false;
    // The constant can stand for the measured count because a report is only handed out once the
    // two were found equal.
    line["synthetic_archive_frames"] = kSmokeFrames;
    line["factories"] = std::move(factories);
    return base::json::dump(line);
}

}  // namespace media
