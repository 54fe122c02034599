// Owned references to GStreamer objects: each releases its reference when
// it goes out of scope, so no early return leaks an element, a message or a
// sample.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <memory>
#include <string>

#include "tovrane-meeting-media/error.h"

namespace media {

struct GstObjectUnref {
    void operator()(gpointer object) const {
        if (object) gst_object_unref(object);
    }
};
template <class T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;

struct GstMessageUnref {
    void operator()(GstMessage* m) const {
        if (m) gst_message_unref(m);
    }
};
using MessageRef = std::unique_ptr<GstMessage, GstMessageUnref>;

struct GstSampleUnref {
    void operator()(GstSample* s) const {
        if (s) gst_sample_unref(s);
    }
};
using SampleRef = std::unique_ptr<GstSample, GstSampleUnref>;

struct GstBufferUnref {
    void operator()(GstBuffer* b) const {
        if (b) gst_buffer_unref(b);
    }
};
using BufferRef = std::unique_ptr<GstBuffer, GstBufferUnref>;

struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using GErrorRef = std::unique_ptr<GError, GErrorFree>;

// Takes ownership of a newly made element: a floating reference becomes
// ours, so adding it to a bin later adds the bin's own reference.
inline GstRef<GstElement> adopt_element(GstElement* element) {
    if (element) gst_object_ref_sink(element);
    return GstRef<GstElement>(element);
}

// A new reference to `element`, for a second owner.
inline GstRef<GstElement> share_element(GstElement* element) {
    if (element) gst_object_ref(element);
    return GstRef<GstElement>(element);
}

inline std::string take_gchar(gchar* text) {
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

// Initialises GStreamer once per process; a failure is GStreamer's message.
inline Status init_gstreamer() {
    GError* raw = nullptr;
    if (gst_init_check(nullptr, nullptr, &raw)) return {};
    GErrorRef err(raw);
    return Error(err ? err->message : "GStreamer initialisation failed");
}

}  // namespace media
