// What a failure carries besides its words: the kind a front end acts on
// and the paths the window lays out, taken from real failures of the core.
#include <cerrno>
#include <filecrypt/failure.hpp>
#include <filecrypt/operations.hpp>
#include <functional>
#include <stop_token>

#include "support.hpp"
#include "test_util.hpp"

namespace {

using namespace test;
using filecrypt::failure;
using filecrypt::failure_kind;
constexpr auto encrypt = filecrypt::direction::encrypt;
constexpr auto decrypt = filecrypt::direction::decrypt;

// Runs `body` and returns the failure it raised; fails the test if it raised none.
failure raised_by(const std::function<void()>& body) {
    try {
        // Anything that is not a `failure` passes through the handler below, and GoogleTest
        // reports it as an unexpected exception.
        body();
    } catch (const failure& e) {
        // Returned by value, so a type derived from `failure` is cut down to its base here. A test
        // that cares about the exact type needs `EXPECT_THROW` instead, as the last check in this
        // file does.
        return e;
    }
    // The fatal assertions return without a value, so they do not compile in a function that
    // returns one. This one records the error and goes on.
    ADD_FAILURE() << "no failure was raised";
    return failure::worded(failure_kind::internal, "none", {});
}

class failures : public scratch {};

TEST_F(failures, CarryTheirKindErrorAndSubjectsInTheOrderTheSummaryQuotesThem) {
    const filecrypt::loaded_key a_public = filecrypt::load_key(filecrypt::direction::encrypt, key("a_public.pem"));
    // The wrong key for `for_a.enc`, which is encrypted for pair a below.
    const filecrypt::loaded_key b_private = filecrypt::load_key(filecrypt::direction::decrypt, key("b_private.pem"));
    const filecrypt::loaded_key a_private = filecrypt::load_key(filecrypt::direction::decrypt, key("a_private.pem"));
    write_file(dir / "plain.txt", std::string("some text"));
    // Nine bytes, far less than the 512-byte wrapped key that an encrypted file starts with.
    write_file(dir / "short.enc", std::string("too short"));
    // A real encrypted file, so that decrypting it with key b fails over the key and not over its
    // length.
    filecrypt::run_job({encrypt, {dir / "plain.txt"}, {dir / "for_a.enc"}}, a_public);
    write_file(dir / "taken.enc", std::string("kept"));
    fs::create_directory(dir / "folder.enc");
    // The table's bodies capture these strings by reference and run only in the loop, so they must
    // outlive it. The same strings build the expected subjects and summaries.
    const std::string missing = dir / "missing.txt", short_file = dir / "short.enc", for_a = dir / "for_a.enc";
    const std::string taken = dir / "taken.enc", folder = dir / "folder.enc", plain = dir / "plain.txt";

    const struct {
        const char* name;
        std::function<void()> body;
        failure_kind kind;
        // The `errno` value behind the failure, or 0 where no system call failed.
        int error;
        std::vector<std::string> subjects;
        // Only the start is compared, because the missing file's summary goes on with the system's
        // own words for `ENOENT`.
        std::string summary_begins;
    } cases[] = {
        {"an input that is not there",
         [&] {
             filecrypt::run_job({encrypt, {missing}, {dir / "x.enc"}}, a_public);
         },
         failure_kind::system,
         ENOENT,
         {missing},
         "Cannot open file to encrypt \"" + missing + "\": "},
        {"a file too short to be encrypted",
         [&] {
             // The key is the right one, which leaves the length as the only fault.
             filecrypt::run_job({decrypt, {short_file}, {dir / "x.txt"}}, a_private);
         },
         failure_kind::bad_input,
         0,
         {short_file},
         "Cannot decrypt \"" + short_file + "\": it is too short"},
        {"a file encrypted for another key",
         [&] {
             filecrypt::run_job({decrypt, {for_a}, {dir / "x.txt"}}, b_private);
         },
         failure_kind::bad_input,
         0,
         {for_a, b_private.file},
         "Cannot decrypt \"" + for_a + "\" with the key in \"" + b_private.file + "\""},
        {"an output that must not be replaced",
         [&] {
             filecrypt::run_job({encrypt, {plain}, {taken}, filecrypt::existing_output::keep}, a_public);
         },
         failure_kind::output_exists,
         0,
         {taken},
         taken + " exists"},
        {"a folder where the output goes",
         [&] {
             filecrypt::run_job({encrypt, {plain}, {folder}}, a_public);
         },
         failure_kind::bad_input,
         0,
         {folder},
         "Cannot write encrypted file \"" + folder + "\": a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const failure e = raised_by(c.body);
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_EQ(e.error(), c.error) << e.what();
        EXPECT_EQ(e.subjects(), c.subjects) << e.what();
        // Searching backwards from position 0 can match only at the very start, so 0 means "begins
        // with". Text found further on does not count.
        EXPECT_EQ(e.summary().rfind(c.summary_begins, 0), 0u) << e.summary();
    }
}

TEST_F(failures, AStopIsCancelledWhateverTheOperation) {
    const filecrypt::loaded_key a_public = filecrypt::load_key(filecrypt::direction::encrypt, key("a_public.pem"));
    write_file(dir / "plain.txt", pattern_bytes(3 * 1024 * 1024));
    std::stop_source stop;
    // Requested before the job starts, so the result does not depend on timing. The token taken
    // below shares the source's state and already reports the stop.
    stop.request_stop();
    filecrypt::operation_control control;
    control.stop = stop.get_token();
    const failure e = raised_by([&] {
        filecrypt::run_job({encrypt, {dir / "plain.txt"}, {dir / "plain.txt.enc"}}, a_public, control);
    });
    EXPECT_EQ(e.kind(), failure_kind::cancelled);
    // Neither action nor file is named, unlike the summaries in the table above.
    EXPECT_EQ(e.summary(), "The operation was cancelled");
    EXPECT_FALSE(fs::exists(dir / "plain.txt.enc"));
}

// A step that knows no file raises its reason alone; the operation it ran
// in gives it its action and subject, and keeps its kind, error and details.
TEST(naming_failures, GivesAnUnattributedFailureTheOperationsActionAndSubject) {
    const failure e = raised_by([] {
        // The path is only text to be quoted; the body opens nothing, so the file need not exist.
        filecrypt::naming_failures("Cannot encrypt", "/tmp/notes.txt", [] {
            throw failure::unattributed(failure_kind::random, "cannot draw random bytes", "OpenSSL: no entropy", EIO);
        });
    });
    EXPECT_TRUE(e.attributed());
    EXPECT_EQ(e.kind(), failure_kind::random);
    EXPECT_EQ(e.error(), EIO);
    EXPECT_EQ(e.action(), "Cannot encrypt");
    EXPECT_EQ(e.reason(), "cannot draw random bytes");
    EXPECT_EQ(e.subjects(), std::vector<std::string>{"/tmp/notes.txt"});
    EXPECT_EQ(e.summary(), "Cannot encrypt \"/tmp/notes.txt\": cannot draw random bytes");
    EXPECT_EQ(e.details(), "OpenSSL: no entropy");
    // `what()` is the summary with the details added in parentheses; the summary alone leaves them
    // out.
    EXPECT_STREQ(e.what(), "Cannot encrypt \"/tmp/notes.txt\": cannot draw random bytes (OpenSSL: no entropy)");

    // An attributed failure passes as it is, and so do a stop and an output in the way.
    const failure own = raised_by([] {
        filecrypt::naming_failures("Cannot encrypt", "/tmp/notes.txt", [] {
            // Another action and path than the surrounding call's, so a renamed failure would show
            // in the checks below.
            throw failure(failure_kind::bad_input, "Cannot read", filecrypt::file_subject("file", "/tmp/x"), "why");
        });
    });
    EXPECT_EQ(own.summary(), "Cannot read file \"/tmp/x\": why");
    // The word "file" belongs to the summary's wording; the subject is the bare path.
    EXPECT_EQ(own.subjects(), std::vector<std::string>{"/tmp/x"});
    // Checks the type itself: a caller that catches `output_exists` would miss it if it were
    // raised again as a plain `failure`.
    EXPECT_THROW(filecrypt::naming_failures("Cannot encrypt", "/tmp/notes.txt",
                                            [] { throw filecrypt::output_exists("/tmp/notes.txt.enc"); }),
                 filecrypt::output_exists);
}

}  // namespace
