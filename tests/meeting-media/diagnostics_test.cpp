/*
 * Pins the exact text the media worker prints: number formatting, diagnostic lines on standard
 * error, error chains and the JSON result lines. The expectations compare complete strings, so a
 * changed space, field order or digit fails here. The number tests come first because the drift
 * line and the duration field show the same digit rules inside longer text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "base/console.h"
#include "tovrane-meeting-media/command_line.h"
#include "tovrane-meeting-media/diagnostics.h"
#include "tovrane-meeting-media/numbers.h"

namespace media {
namespace {

TEST(MediaNumbers, PlainDecimalKeepsAFractionAndNeverAnExponent) {
    // The fraction is kept even for whole values, and small or large values are written out in
    // full: 1/48000 gets its leading zeros and 1e20 gets 21 digits plus ".0".
    const std::pair<double, const char*> cases[] = {
        {1.5, "1.5"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {1.0 / 48000.0, "0.000020833333333333333"},
        {2.6666666666666665, "2.6666666666666665"},
        {1e20, "100000000000000000000.0"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_plain_decimal(value), text) << value;
}

TEST(MediaNumbers, ShortestUsesAnExponentOnlyOutsideTheDecimalRange) {
    // The values sit on both sides of the switch: 0.0001 stays decimal while -3e-5 takes an
    // exponent, and 9999999999999998.0 stays decimal while 1e16 does not.
    const std::pair<double, const char*> cases[] = {
        {12.0, "12.0"},   {-0.5, "-0.5"},     {0.0, "0.0"},         {0.0001, "0.0001"},
        {1e-7, "1e-7"},   {2.5e16, "2.5e16"}, {1e16, "1e16"},       {9999999999999998.0, "9999999999999998.0"},
        {-3e-5, "-3e-5"}, {1.25e-100, "1.25e-100"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_shortest(value), text) << value;
}

TEST(MediaDiagnostics, DriftLineCarriesSomeOrNone) {
    EXPECT_EQ(relative_drift_line(std::nullopt), "native_relative_drift_ppm=None (delivery observations; no correction)");
    EXPECT_EQ(relative_drift_line(12.0), "native_relative_drift_ppm=Some(12.0) (delivery observations; no correction)");
    // NaN has to read like a missing value, so no "NaN" reaches the log.
    EXPECT_EQ(relative_drift_line(std::numeric_limits<double>::quiet_NaN()),
              "native_relative_drift_ppm=None (delivery observations; no correction)");
}

TEST(MediaDiagnostics, LinesGoToStandardErrorWithTheirCauseChain) {
    base::console::Capture capture;
    report_startup_stage("worker_started");
    // The added context becomes the outer message, and the report joins it to its cause with ": ".
    report_worker_error(Error::os(EAGAIN).context("Recording still has an owner"));
    // A message with a line break spans two physical lines; only the first
    // carries the prefix.
    report_worker_error(Error("first\nsecond"));
    EXPECT_TRUE(capture.out_lines().empty());
    const std::vector<std::string> expected = {
        "native_startup_stage worker_started",
        "Meeting media worker: Recording still has an owner: Resource temporarily unavailable (os error 11)",
        "Meeting media worker: first",
        "second",
    };
    EXPECT_EQ(capture.err_lines(), expected);
}

TEST(MediaDiagnostics, ErrorChainKeepsTheOperatingSystemCode) {
    const Error e = Error::os(ENOENT).context("Sealing closed recording fragment");
    EXPECT_EQ(e.message(), "Sealing closed recording fragment");
    // Wrapping changes message() to the context, yet the code of the inner error stays reachable.
    EXPECT_EQ(e.os_code(), ENOENT);
    EXPECT_EQ(e.report(), "Sealing closed recording fragment: No such file or directory (os error 2)");
}

TEST(MediaResultLines, InspectionSummaryAndExportReceipt) {
    // Seconds are frames divided by 48000, so 72000 gives 1.5 and a single frame gives the long
    // fraction.
    const std::pair<std::uint64_t, const char*> durations[] = {
        {72000, "1.5"}, {48000, "1.0"}, {0, "0.0"}, {1, "0.000020833333333333333"}};
    for (const auto& [frames, seconds] : durations) {
        EXPECT_EQ(inspection_summary_line({frames, 2, true}),
                  std::string("{\"durationSeconds\":") + seconds + ",\"frames\":" + std::to_string(frames) +
                      ",\"unsealedFragments\":2}");
    }
    EXPECT_EQ(export_receipt_line({96000, 0, false}),
              "{\"frames\":96000,\"partial\":false,\"unsealed_fragments\":0,\"version\":1}");
}

}  // namespace
}  // namespace media
