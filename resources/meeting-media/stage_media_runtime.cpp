// Lays out the packaged media runtime beside the programs:
//
//   {out}/bin/tovrane-meeting-media   a copy of the media program
//   {out}/bin/gst-plugin-scanner      a link to GStreamer's plugin scanner
//   {out}/lib/gstreamer-1.0/*.so      links to the plugin files that provide
//                                     the element factories the program needs
//   {out}/manifest.json               {"sourceHash": SHA-256 of those plugin
//                                     files (by name) and then the scanner}
//
// usage: stage_media_runtime OUT PROGRAM SCANNER REGISTRY
// REGISTRY is a scratch registry file for looking the factories up.
#include <gst/gst.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tovrane-meeting-media/runtime_check.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "stage_media_runtime: " << text << "\n";
    std::exit(1);
}

// Plugin file name -> full path, for every factory the program needs.
std::map<std::string, fs::path> required_plugins() {
    std::map<std::string, fs::path> plugins;
    for (const char* name : media::REQUIRED_MEDIA_FACTORIES) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (factory == nullptr) fail(std::string("no element factory ") + name);
        GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
        const gchar* file = plugin ? gst_plugin_get_filename(plugin) : nullptr;
        if (file == nullptr) fail(std::string("no plugin file for ") + name);
        const fs::path path(file);
        plugins.emplace(path.filename().string(), path);
        gst_object_unref(plugin);
        gst_object_unref(factory);
    }
    return plugins;
}

void hash_file(EVP_MD_CTX* ctx, const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(in.gcount()));
    }
}

std::string source_hash(const std::map<std::string, fs::path>& plugins, const fs::path& scanner) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (const auto& [name, path] : plugins) hash_file(ctx.get(), path);
    hash_file(ctx.get(), scanner);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

void link(const fs::path& target, const fs::path& at) {
    std::error_code ec;
    fs::remove(at, ec);
    fs::create_symlink(target, at, ec);
    if (ec) fail("cannot link " + at.string() + ": " + ec.message());
}

// Written only when it changes, so the file keeps its time otherwise.
void write_if_changed(const fs::path& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream old;
    if (in) old << in.rdbuf();
    if (in && old.str() == text) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: stage_media_runtime OUT PROGRAM SCANNER REGISTRY");
    const fs::path out(argv[1]);
    const fs::path program(argv[2]);
    const fs::path scanner(argv[3]);
    ::setenv("GST_REGISTRY_1_0", argv[4], 1);
    gst_init(nullptr, nullptr);
    const auto plugins = required_plugins();

    const fs::path bin = out / "bin";
    const fs::path lib = out / "lib" / "gstreamer-1.0";
    std::error_code ec;
    fs::remove_all(lib, ec);
    fs::create_directories(bin);
    fs::create_directories(lib);
    for (const auto& [name, path] : plugins) link(path, lib / name);
    link(scanner, bin / "gst-plugin-scanner");
    const fs::path copy = bin / "tovrane-meeting-media.new";
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) fail("cannot copy " + program.string() + ": " + ec.message());
    fs::rename(copy, bin / "tovrane-meeting-media", ec);
    if (ec) fail("cannot place the media program: " + ec.message());
    write_if_changed(out / "manifest.json", "{\"sourceHash\":\"" + source_hash(plugins, scanner) + "\"}\n");
    return 0;
}
