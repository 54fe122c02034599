/*
 * Runs the media program as a separate process and compares its exit code, output and error text.
 * The tests build recording folders by hand, because the fragments, lock and marker files in a
 * folder decide what inspect, export and discard may do. Successive runs share state through those
 * files alone: terminal.json turns a partial export into a complete one, and a discarded entry
 * ends later inspects and exports. Refusals also check, where files are at stake, that nothing was
 * created or changed.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "platform/process/process.h"
#include "support.h"

namespace media {
namespace {

using namespace media_test;

// The prefix and the line end are part of the expected text, so a second line on standard error
// makes a comparison fail.
std::string worker_error(const std::string& text) { return "Meeting media worker: " + text + "\n"; }

// Standard output must stay empty on failure, so that a caller reading it never takes part of a
// result for a receipt.
void expect_failure(const ProgramRun& run, const std::string& text) {
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, worker_error(text));
}

// Two sealed microphone fragments of one second each.
void write_two_fragment_archive(const fs::path& dir) {
    // One offset means one track. No terminal.json is written, so exports of this archive report
    // partial as true until a test adds that file.
    write_file(dir / "tracks.json", R"({"offsets":[0],"relative_drift_ppm":null})");
    write_wav(dir / "microphone-part-00000000.wav", constant(48000, 100));
    write_wav(dir / "microphone-part-00000001.wav", constant(48000, -100));
}

TEST(MediaCommandLine, ArgumentErrorsInTheirOrder) {
    const std::string usage = "Usage: tovrane-meeting-media --record NEW_DIRECTORY [--system]";
    // The order of the checks decides which message wins. More than three arguments are refused
    // before the command is looked at, and a bad third argument is reported before an unknown
    // mode: "--bogus dir --bogus" names the option, while "--bogus dir --system" names the mode.
    // Names are matched exactly, so "--RECORD", "--System" and "--inspect=dir" are not recognised.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, usage},
        {{"--check-runtime", "a", "b", "c"}, "Too many arguments"},
        {{"--export", "dir", "out.wav", "more"}, "Too many arguments"},
        {{"--check-runtime", "x"}, "Runtime check takes no arguments"},
        {{"--check-runtime", "x", "y"}, "Runtime check takes no arguments"},
        {{"--inspect"}, usage},
        {{"--export"}, usage},
        {{"--discard"}, usage},
        {{"--validate-wav"}, usage},
        {{"--record"}, usage},
        {{"--validate-wav", "a", "b"}, "WAV validation takes one path"},
        {{"--inspect", "a", "b"}, "Inspection takes one archive path"},
        {{"--discard", "a", "b"}, "Discard takes one archive path"},
        {{"--export", "dir"}, "Export requires a destination"},
        {{"--record", "dir", "--System"}, "Unknown capture option"},
        {{"--bogus", "dir", "--bogus"}, "Unknown capture option"},
        {{"--RECORD", "dir"}, "An explicit supported capture mode is required"},
        {{"--bogus", "dir", "--system"}, "An explicit supported capture mode is required"},
        {{"--inspect=dir", "x"}, "An explicit supported capture mode is required"},
    };
    for (const auto& [args, text] : cases) {
        // Adds the arguments to any failure message, since the checks in expect_failure would
        // otherwise not tell which case broke.
        SCOPED_TRACE(::testing::PrintToString(args));
        expect_failure(run_media(args), text);
    }
}

TEST(MediaCommandLine, InspectAndExportATwoFragmentArchive) {
    TempDir dir, out;
    write_two_fragment_archive(dir.path());
    // Two fragments of 48000 frames make 96000 frames, which inspect reports as 2.0 seconds.
    const std::string receipt = "{\"frames\":96000,\"partial\":true,\"unsealed_fragments\":0,\"version\":1}\n";

    const ProgramRun inspect = run_media({"--inspect", dir.path().string()});
    EXPECT_EQ(inspect.code, 0);
    EXPECT_EQ(inspect.err, "");
    EXPECT_EQ(inspect.out, "{\"durationSeconds\":2.0,\"frames\":96000,\"unsealedFragments\":0}\n");

    // The second round finds the file of the first one in place. A destination that already holds
    // the same audio counts as success with the same receipt, so an export can be repeated.
    for (int round = 0; round < 2; ++round) {
        const ProgramRun exported = run_media({"--export", dir.path().string(), (out / "OUT.wav").string()});
        EXPECT_EQ(exported.code, 0) << exported.err;
        EXPECT_EQ(exported.out, receipt);
        EXPECT_EQ(exported.err, "");
    }
    // 96000 samples of 2 bytes plus a 44-byte header.
    EXPECT_EQ(fs::file_size(out / "OUT.wav"), 192044u);
    EXPECT_EQ(run_media({"--validate-wav", (out / "OUT.wav").string()}).out, "{\"valid\":true,\"version\":1}\n");
    // The exported samples must follow the fragment numbers, with nothing added or dropped where
    // the fragments meet.
    auto expected = constant(48000, 100);
    auto second = constant(48000, -100);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(wav_samples(out / "OUT.wav"), expected);

    // This file has the same length as the export, so comparing sizes would not be enough to see
    // that it differs. It must also survive the refusal unchanged.
    write_wav(out / "OTHER.wav", constant(96000, 1));
    const std::string other = read_file(out / "OTHER.wav");
    expect_failure(run_media({"--export", dir.path().string(), (out / "OTHER.wav").string()}),
                   "Export destination contains different audio");
    EXPECT_EQ(read_file(out / "OTHER.wav"), other);

    // A finished recording exports as complete.
    write_file(dir / "terminal.json", "{}");
    const ProgramRun complete = run_media({"--export", dir.path().string(), (out / "DONE.wav").string()});
    EXPECT_EQ(complete.out, "{\"frames\":96000,\"partial\":false,\"unsealed_fragments\":0,\"version\":1}\n");

    // The commands leave owner.lock behind and nothing else, and the fragments are still there
    // after the exports.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"microphone-part-00000000.wav",
                                                             "microphone-part-00000001.wav", "owner.lock",
                                                             "terminal.json", "tracks.json"}));
}

TEST(MediaCommandLine, ExportRefusesUnfinishedFragments) {
    TempDir dir, out;
    write_two_fragment_archive(dir.path());
    // The .open ending marks the fragment as unsealed. Inspect counts it but adds none of its
    // bytes to the frames, so the total stays at 96000.
    write_file(dir / "microphone-part-00000002.wav.open", std::string(30, 'x'));
    const ProgramRun inspect = run_media({"--inspect", dir.path().string()});
    EXPECT_EQ(inspect.out, "{\"durationSeconds\":2.0,\"frames\":96000,\"unsealedFragments\":1}\n");
    expect_failure(run_media({"--export", dir.path().string(), (out / "OUT.wav").string()}),
                   "Recording has unfinished fragments; complete export is unavailable");
    // The refusal must come before the destination is created.
    EXPECT_TRUE(entries(out.path()).empty());
}

TEST(MediaCommandLine, AnotherOwnerMakesRequestsFailAtOnce) {
    TempDir dir;
    write_two_fragment_archive(dir.path());
    const std::string lock = (dir / "owner.lock").string();
    // The shell prints its line after flock has taken the lock, so reading that line proves that
    // the lock is held. With -n, flock gives up at once if it cannot have the lock, and the test
    // then fails at the read instead of hanging.
    platform::Command holder("flock");
    holder.args({"-n", lock, "sh", "-c", "echo locked; exec sleep 5"})
        .standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::piped())
        .own_process_group();
    auto child = platform::spawn(std::move(holder));
    ASSERT_TRUE(child) << child.error();
    platform::UniqueFd out = child->take_stdout();
    char buf[16] = {};
    // Waits for the holder's line. One byte of the zeroed buffer is left unread, so the text is
    // always terminated.
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    ASSERT_EQ(std::string(buf), "locked\n");

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--inspect", dir.path().string()},
             {"--export", dir.path().string(), (dir / "x.wav").string()},
             {"--discard", dir.path().string()}}) {
        expect_failure(run_media(args), "Recording still has an owner: Resource temporarily unavailable (os error 11)");
    }
    // The holder still sleeps: nobody waited for its lock.
    auto running = child->try_wait();
    // An empty result means that the child has not exited. Had a request waited for the lock, the
    // five seconds of sleep would be over by now.
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    // flock's child inherits the locked file, so the whole group goes.
    ASSERT_TRUE(child->kill_tree(SIGKILL));
    ASSERT_TRUE(child->wait());
    // The lock goes away with the processes that held it, so the owner.lock file left on disk does
    // not block the next request.
    EXPECT_EQ(run_media({"--inspect", dir.path().string()}).code, 0);
}

TEST(MediaCommandLine, DiscardIsFinal) {
    TempDir dir;
    write_two_fragment_archive(dir.path());
    // A leftover temporary file has to go as well, which the listing after the discard confirms.
    write_file(dir / ".tmpQwErTy", "");
    const std::string receipt = "{\"discarded\":true,\"version\":1}\n";
    // Discarding again gives the same receipt and leaves the same two entries, so a caller can
    // repeat the request.
    for (int round = 0; round < 2; ++round) {
        const ProgramRun discard = run_media({"--discard", dir.path().string()});
        EXPECT_EQ(discard.code, 0);
        EXPECT_EQ(discard.out, receipt);
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"discarded", "owner.lock"}));
    }
    // The discarded entry is what lets the program tell a discarded recording from a folder that
    // is missing or was never a recording.
    expect_failure(run_media({"--inspect", dir.path().string()}), "Recording was discarded");
    expect_failure(run_media({"--export", dir.path().string(), (dir / "x.wav").string()}), "Recording was discarded");
    expect_failure(run_media({"--inspect", (dir / "missing").string()}), "Recording directory does not exist");
}

TEST(MediaCommandLine, DiscardLeavesAFolderThatIsNotARecordingAlone) {
    TempDir dir;
    write_file(dir / "notes.txt", "notes");
    write_file(dir / "photo.jpg", "jpeg");
    expect_failure(run_media({"--discard", dir.path().string()}), "Not a recording directory: " + dir.path().string());
    // Not even owner.lock may appear, so the folder has to be recognised as foreign before a lock
    // file is created in it.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"notes.txt", "photo.jpg"}));
}

// Special files in place of archive files end every request at once with an
// error, where opening them would wait for a writer or read without end.
TEST(MediaCommandLine, SpecialFilesAreRefusedWithoutWaiting) {
    // These are the texts for EINVAL and ELOOP on Linux. The first stands for a file that is not a
    // regular one, the second for a symbolic link that is not followed.
    const std::string not_regular = "Invalid argument (os error 22)";
    const std::string link = "Too many levels of symbolic links (os error 40)";
    // ASSERT_EQ needs a function that returns nothing. When it fails it leaves this lambda, not
    // the test around it.
    const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    {
        TempDir dir;
        write_file(dir / "tracks.json", R"({"offsets":[0]})");
        fifo(dir / "microphone-part-00000000.wav");
        expect_failure(run_media_within(10, {"--inspect", dir.path().string()}), not_regular);
        expect_failure(run_media_within(10, {"--export", dir.path().string(), (dir / "x.wav").string()}), not_regular);
        expect_failure(run_media_within(10, {"--validate-wav", (dir / "microphone-part-00000000.wav").string()}),
                       not_regular);
    }
    {
        TempDir dir;
        fifo(dir / "tracks.json");
        // The fragment is a good one, so the error can come from tracks.json alone.
        write_wav(dir / "microphone-part-00000000.wav", constant(480, 1));
        expect_failure(run_media_within(10, {"--inspect", dir.path().string()}), not_regular);
    }
    {
        TempDir dir;
        fs::create_symlink("/dev/zero", dir / "tracks.json");
        write_wav(dir / "microphone-part-00000000.wav", constant(480, 1));
        expect_failure(run_media_within(10, {"--inspect", dir.path().string()}), link);
    }
    {
        TempDir dir;
        // The text is valid JSON, since spaces may follow the value, so size is the one reason to
        // refuse it: 15 bytes plus 1048576 spaces is 15 over the limit.
        write_file(dir / "tracks.json", R"({"offsets":[0]})" + std::string(1024 * 1024, ' '));
        write_wav(dir / "microphone-part-00000000.wav", constant(480, 1));
        expect_failure(run_media_within(10, {"--inspect", dir.path().string()}),
                       "Invalid tracks.json: larger than 1048576 bytes");
    }
}

// A lock file name that links elsewhere would make the program create a
// file wherever the link points.
TEST(MediaCommandLine, AnOwnerLockLinkIsRefusedAndNothingIsCreated) {
    TempDir dir, outside;
    write_two_fragment_archive(dir.path());
    // The target does not exist, so opening the lock file for creation through the link would make
    // it appear in the other folder.
    fs::create_symlink(outside / "planted", dir / "owner.lock");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--inspect", dir.path().string()}, {"--discard", dir.path().string()}}) {
        expect_failure(run_media(args), "Too many levels of symbolic links (os error 40)");
    }
    EXPECT_TRUE(entries(outside.path()).empty());
    // Discard must fail before it deletes anything, because it could not take the lock.
    EXPECT_TRUE(fs::exists(dir / "microphone-part-00000000.wav"));
}

TEST(MediaCommandLine, ValidateWav) {
    TempDir dir;
    // The unchanged fixture is valid, so each refusal built from it below is due to the one edit
    // made there.
    write_file(dir / "ok.wav", small_wav([](WavFixture&) {}));
    const ProgramRun ok = run_media({"--validate-wav", (dir / "ok.wav").string()});
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.out, "{\"valid\":true,\"version\":1}\n");
    EXPECT_EQ(ok.err, "");

    const std::pair<std::string, std::string> refused[] = {
        {small_wav([](WavFixture& f) { f.sample_rate = 44100; }), "Invalid archive fragment"},
        {small_wav([](WavFixture& f) { f.channels = 2; }), "Invalid archive fragment"},
        {small_wav([](WavFixture& f) {
             // The two sizes differ by 36, as they do in a finished file with a 44-byte header, so
             // they agree with each other but not with the few samples present. This gets its own
             // message instead of the general one.
             f.riff_size = 2147418148u;
             f.data_size = 2147418112u;
         }),
         "Fragment length is not finalized"},
        {small_wav([](WavFixture& f) { f.samples.clear(); }), "Invalid archive fragment"},
        {"RIF", "failed to fill whole buffer"},
    };
    // The path is the same in each pass and the file is written anew, so a case sees its own bytes
    // only.
    for (const auto& [bytes, text] : refused) {
        write_file(dir / "bad.wav", bytes);
        expect_failure(run_media({"--validate-wav", (dir / "bad.wav").string()}), text);
    }
    expect_failure(run_media({"--validate-wav", (dir / "none.wav").string()}),
                   "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace media
