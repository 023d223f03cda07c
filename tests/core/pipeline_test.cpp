// The reader/cipher/writer loop when a stage fails or the caller stops it
// half-way: the first failure reaches the caller with its own message, no
// console line is printed, and the directory is as before, an old output
// of the same name included.
#include "pipeline.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filecrypt/operations.hpp>
#include <functional>
#include <span>
#include <stdexcept>
#include <thread>

#include "test_util.hpp"

namespace {

using namespace test;
using filecrypt::operation_cancelled;
using filecrypt::operation_control;
using filecrypt::stream_buffer_size;

struct pipeline_fault {
    const char* name;
    bool decrypting;
    bool on_small_disk;    // the output goes to a 16 MiB tmpfs
    const char* expected;  // in the message; nullptr: cancelled
};

void PrintTo(const pipeline_fault& f, std::ostream* os) { *os << f.name; }

class PipelineFaults : public scratch, public ::testing::WithParamInterface<pipeline_fault> {};

TEST_P(PipelineFaults, StopEverythingAndLeaveTheOldOutput) {
    const pipeline_fault f = GetParam();
    const fs::path work = dir / "work";
    fs::create_directory(work);
    // 32 MiB: room for the input and its output, until someone else fills it.
    if (f.on_small_disk && !mount_tmpfs(work, 32 * 1024))
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
    const std::size_t size = f.on_small_disk ? 12u << 20 : 64u << 20;
    write_file(work / "f", pattern_bytes(size));
    fs::path operate_on = work / "f";
    fs::path output = work / "f.enc";
    if (f.decrypting) {
        printed_by([&] { filecrypt::encrypt_file(work / "f", key("a_public.pem")); });
        fs::remove(work / "f");
        operate_on = work / "f.enc";
        output = work / "f.dec";
    }
    write_file(output, std::string("the old output"));
    const auto names_before = entries(work);

    std::stop_source stop;
    bool acted = false;
    operation_control control;
    control.stop = stop.get_token();
    control.progress = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_LE(done, total);
        if (acted) return;
        acted = true;
        if (f.expected == nullptr) {
            stop.request_stop();
        } else if (f.on_small_disk) {
            // Someone else takes all the space that is left.
            std::FILE* filler = std::fopen((work / "filler").c_str(), "wb");
            std::vector<char> block(1 << 20, 'x');
            while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
            }
            std::fclose(filler);
        } else {
            ASSERT_EQ(::truncate(operate_on.c_str(), 8 << 20), 0);
        }
    };

    std::string message;
    const std::string printed = printed_by([&] {
        try {
            if (f.decrypting) {
                filecrypt::decrypt_file(operate_on, key("a_private.pem"), control);
            } else {
                filecrypt::encrypt_file(operate_on, key("a_public.pem"), control);
            }
            ADD_FAILURE() << "the operation succeeded";
        } catch (const operation_cancelled&) {
            message = "cancelled";
        } catch (const std::exception& e) {
            message = e.what();
        }
    });
    EXPECT_TRUE(acted);
    EXPECT_EQ(printed, "");
    EXPECT_NE(message.find(f.expected != nullptr ? f.expected : "cancelled"), std::string::npos) << message;
    fs::remove(work / "filler");
    EXPECT_EQ(entries(work), names_before);
    EXPECT_EQ(read_file(output), bytes({'t', 'h', 'e', ' ', 'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'}));
    if (f.on_small_disk) unmount(work);
}

// A stop asked for while the last piece is reported (as Cancel pressed at
// 100 %, while the output is still being flushed) is honoured: the old
// output stays, and no word of progress follows the stop. Both for content
// that takes one pass and for content that takes the threads, and for an
// output that replaces the old one and one that may only take a free name
// (which it then never takes).
class StopAtTheEnd : public scratch,
                     public ::testing::WithParamInterface<std::tuple<bool, std::size_t, filecrypt::existing_output>> {};

TEST_P(StopAtTheEnd, KeepsTheOldOutput) {
    const bool decrypting = std::get<0>(GetParam());
    const std::size_t size = std::get<1>(GetParam());
    const filecrypt::existing_output existing = std::get<2>(GetParam());
    write_file("f", pattern_bytes(size));
    fs::path input = "f", output = "f.enc";
    if (decrypting) {
        printed_by([] { filecrypt::encrypt_file("f", key("a_public.pem")); });
        input = "f.enc";
        output = "f.dec";
    }
    if (existing == filecrypt::existing_output::replace) write_file(output, std::string("old"));
    const auto names_before = entries(dir);
    std::stop_source stop;
    operation_control control;
    control.stop = stop.get_token();
    int reports_after_stop = 0;
    control.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (stop.stop_requested()) ++reports_after_stop;
        if (done == total) stop.request_stop();
    };
    const std::string printed = printed_by([&] {
        if (decrypting) {
            EXPECT_THROW(
                filecrypt::run_job({filecrypt::direction::decrypt, {input}, {output}, existing},
                                   filecrypt::load_key(filecrypt::direction::decrypt, key("a_private.pem")), control),
                operation_cancelled);
        } else {
            EXPECT_THROW(
                filecrypt::run_job({filecrypt::direction::encrypt, {input}, {output}, existing},
                                   filecrypt::load_key(filecrypt::direction::encrypt, key("a_public.pem")), control),
                operation_cancelled);
        }
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(reports_after_stop, 0);
    EXPECT_EQ(entries(dir), names_before);
    if (existing == filecrypt::existing_output::replace) {
        EXPECT_EQ(read_file(output), bytes({'o', 'l', 'd'}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopAtTheEnd,
    ::testing::Combine(::testing::Bool(), ::testing::Values(std::size_t{1000}, (std::size_t{3} << 20) + 100),
                       ::testing::Values(filecrypt::existing_output::replace, filecrypt::existing_output::keep)),
    [](const auto& instance) {
        return std::string(std::get<0>(instance.param) ? "decrypt_" : "encrypt_") +
               std::to_string(std::get<1>(instance.param)) +
               (std::get<2>(instance.param) == filecrypt::existing_output::keep ? "_to_a_free_name" : "");
    });

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineFaults,
    ::testing::Values(pipeline_fault{"encrypt_input_cut_short", false, false,
                                     "it was cut short while it was read (8388608 of 67108864 bytes)"},
                      pipeline_fault{"decrypt_input_cut_short", true, false, "it was cut short while it was read"},
                      pipeline_fault{"encrypt_disk_fills_up", false, true, "No space left on device"},
                      pipeline_fault{"decrypt_disk_fills_up", true, true, "No space left on device"},
                      pipeline_fault{"encrypt_cancelled", false, false, nullptr},
                      pipeline_fault{"decrypt_cancelled", true, false, nullptr}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A stop that comes while a piece is in the cipher (asked for by the
// transform itself, the last moment before the piece would be reported)
// ends the work there: no word of progress and no write follow it. On one
// pass, on the threads, and on the caller's thread alone.
class StopInTheCipher : public scratch, public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(StopInTheCipher, NeitherReportsNorWritesThePiece) {
    const auto [size, one_thread] = GetParam();
    write_file("f", pattern_bytes(size));
    const int fd = ::open("f", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::stop_source stop;
    operation_control control;
    control.stop = stop.get_token();
    filecrypt::job_options options;
    options.one_thread = one_thread;
    int reports = 0, writes = 0, pieces = 0;
    control.progress = [&](std::uint64_t, std::uint64_t) { ++reports; };
    const unsigned char prefix[16] = {};
    EXPECT_THROW(filecrypt::stream_content(
                     {fd, "file \"f\"", size}, [&](std::span<const unsigned char>) { ++writes; }, prefix,
                     [&](std::span<unsigned char>) {
                         ++pieces;
                         stop.request_stop();
                     },
                     control, options),
                 operation_cancelled);
    ::close(fd);
    EXPECT_EQ(pieces, 1);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(writes, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopInTheCipher,
                         ::testing::Values(std::make_tuple(std::size_t{1000}, false),
                                           std::make_tuple(3 * stream_buffer_size, false),
                                           std::make_tuple(3 * stream_buffer_size, true)),
                         [](const auto& instance) {
                             if (std::get<1>(instance.param)) return std::string("one_thread");
                             return std::string(std::get<0>(instance.param) < stream_buffer_size ? "one_pass"
                                                                                                 : "threads");
                         });

// An input that grows or shrinks while it is read (a download in progress,
// another program truncating it) fails, naming the file and saying how it
// changed; nothing is written and no console line is printed. The fault
// library resizes the file at the read that starts at a chosen offset: the
// first read, one part-way, and the read that should find the end. Content
// that takes one pass and content that takes the threads, each way.
#if defined(FILECRYPT_TEST_DRIVER) && defined(FILECRYPT_FAULT_PRELOAD)
struct input_change {
    const char* name;
    bool decrypting;
    std::size_t plaintext;   // bytes of the file encrypted (the encrypted file has 528 more)
    std::uint64_t at;        // the read from this offset of the input resizes it first
    std::uint64_t new_size;  // of the input
    const char* expected;
    std::uint64_t cut_to = 0;  // the input is cut to this size first (0: left whole)
};

void PrintTo(const input_change& c, std::ostream* os) { *os << c.name; }

class InputChangesWhileRead : public scratch, public ::testing::WithParamInterface<input_change> {};

TEST_P(InputChangesWhileRead, FailsNamingTheFile) {
    const input_change c = GetParam();
    write_file("f", pattern_bytes(c.plaintext));
    std::string input = "f", output = "f.enc", key_file = key("a_public.pem");
    if (c.decrypting) {
        printed_by([] { filecrypt::encrypt_file("f", key("a_public.pem")); });
        input = "f.enc";
        output = "f.dec";
        key_file = key("a_private.pem");
    }
    if (c.cut_to > 0) fs::resize_file(input, c.cut_to);
    write_file(output, std::string("the old output"));
    const auto names_before = entries(dir);

    const std::string resize = input + ":" + std::to_string(c.at) + ":" + std::to_string(c.new_size);
    child run = spawn({FILECRYPT_TEST_DRIVER, c.decrypting ? "decrypt" : "encrypt", input, key_file},
                      {{"LD_PRELOAD", FILECRYPT_FAULT_PRELOAD}, {"FILECRYPT_FAULT_RESIZE_AT_READ", resize}}, dir);
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string errors = run.errors();
    const std::string role = c.decrypting ? "encrypted file" : "file to encrypt";
    EXPECT_EQ(errors.rfind("error: Cannot read " + role + " \"" + input + "\": " + c.expected + "\n", 0), 0u) << errors;
    EXPECT_EQ(errors.find("decrypt_content"), std::string::npos) << errors;
    EXPECT_EQ(run.output(), "");
    EXPECT_EQ(fs::file_size(input), c.new_size) << "the fault was not made";
    EXPECT_EQ(entries(dir), names_before);
    const std::string old = "the old output";
    EXPECT_EQ(read_file(output), bytes(old.begin(), old.end()));
}

constexpr std::size_t small = 1000, large = 3 * stream_buffer_size + 5;
constexpr std::uint64_t header = 528, mib = stream_buffer_size;

INSTANTIATE_TEST_SUITE_P(
    Cases, InputChangesWhileRead,
    ::testing::Values(input_change{"encrypt_small_grows_before_it_is_read", false, small, 0, small + 100,
                                   "it grew while it was read (more than its 1000 bytes)"},
                      input_change{"encrypt_small_grows_at_its_end", false, small, small, small + 1,
                                   "it grew while it was read (more than its 1000 bytes)"},
                      input_change{"encrypt_small_is_cut_short", false, small, 0, 600,
                                   "it was cut short while it was read (600 of 1000 bytes)"},
                      // A download in progress: once through a piece that was not whole blocks.
                      input_change{"decrypt_small_grows_at_its_end", true, small, header + small, header + small + 1,
                                   "it grew while it was read (more than its 1528 bytes)"},
                      input_change{"decrypt_small_grows_before_it_is_read", true, small, 0, header + small + 40,
                                   "it grew while it was read (more than its 1528 bytes)"},
                      input_change{"decrypt_small_is_cut_short_in_its_header", true, small, 0, 300,
                                   "it was cut short while it was read (300 of 1528 bytes)"},
                      // Shorter than a header when it was opened, and a whole one by the time it is read.
                      input_change{"decrypt_short_file_grows_into_a_header", true, small, 0, header,
                                   "it grew while it was read (more than its 300 bytes)", 300},
                      input_change{"decrypt_small_is_cut_short_in_its_content", true, small, header, header + 700,
                                   "it was cut short while it was read (1228 of 1528 bytes)"},
                      input_change{"encrypt_large_grows_part_way", false, large, mib, large + 100,
                                   "it grew while it was read (more than its 3145733 bytes)"},
                      input_change{"encrypt_large_grows_at_its_end", false, large, large, large + 1,
                                   "it grew while it was read (more than its 3145733 bytes)"},
                      input_change{"encrypt_large_is_cut_short_part_way", false, large, mib / 2, mib + mib / 2,
                                   "it was cut short while it was read (1572864 of 3145733 bytes)"},
                      input_change{"decrypt_large_grows_part_way", true, large, mib, header + large + 3,
                                   "it grew while it was read (more than its 3146261 bytes)"},
                      input_change{"decrypt_large_grows_at_its_end", true, large, header + large, header + large + 17,
                                   "it grew while it was read (more than its 3146261 bytes)"},
                      input_change{"decrypt_large_is_cut_short_part_way", true, large, 2 * mib, 2 * mib + 1000,
                                   "it was cut short while it was read (2098152 of 3146261 bytes)"}),
    [](const auto& instance) { return std::string(instance.param.name); });
#endif

}  // namespace

// A thread keeps its buffers from one file to the next; once a pass has
// ended, however it ended, they hold nothing of the plaintext. Content of
// one pass and content on the threads, on the caller's thread alone too;
// passes that end by an exception while a buffer holds plaintext: a report
// that fails right after a piece was deciphered, and a stop that comes when
// the reader has read the next pieces of an encryption ahead.
enum class kept_end { done, report_fails, stop_after_reading_ahead };

struct kept_case {
    const char* name;
    filecrypt::direction way;
    std::size_t size;
    bool one_thread;
    kept_end end;
};

void PrintTo(const kept_case& c, std::ostream* os) { *os << c.name; }

class KeptBuffers : public scratch, public ::testing::WithParamInterface<kept_case> {};

TEST_P(KeptBuffers, HoldNothingOfTheLastFile) {
    const kept_case c = GetParam();
    const bool decrypting = c.way == filecrypt::direction::decrypt;
    const bytes plaintext = pattern_bytes(c.size);
    write_file("f", plaintext);
    if (decrypting) printed_by([] { filecrypt::encrypt_file("f", key("a_public.pem")); });
    std::stop_source stop;
    operation_control control;
    control.stop = stop.get_token();
    if (c.end == kept_end::report_fails) {
        control.progress = [](std::uint64_t, std::uint64_t) { throw std::runtime_error("the report failed"); };
    } else if (c.end == kept_end::stop_after_reading_ahead) {
        control.progress = [&](std::uint64_t, std::uint64_t) {
            // Time for the reader to fill the free buffers with the next pieces.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.request_stop();
        };
    }
    filecrypt::job_options options;
    options.one_thread = c.one_thread;
    const filecrypt::loaded_key k = filecrypt::load_key(c.way, key(decrypting ? "a_private.pem" : "a_public.pem"));
    const filecrypt::job work{c.way, {decrypting ? "f.enc" : "f"}, {decrypting ? "f.dec" : "f.enc2"}};
    std::string ended = "done";
    printed_by([&] {
        try {
            filecrypt::run_job(work, k, control, options);
        } catch (const operation_cancelled&) {
            ended = "cancelled";
        } catch (const std::exception& e) {
            ended = e.what();
        }
    });
    const char* expected = c.end == kept_end::done                       ? "done"
                           : c.end == kept_end::stop_after_reading_ahead ? "cancelled"
                                                                         : "an internal error in the program";
    EXPECT_NE(ended.find(expected), std::string::npos) << "[" << ended << "]";

    const auto kept = filecrypt::buffers_kept_by_this_thread();
    EXPECT_FALSE(kept.empty()) << "no buffer is kept: the test shows nothing";
    // Pieces of the plaintext from its start, middle and end: the first,
    // a middle and the last buffer's content.
    for (const std::size_t at : {std::size_t{0}, c.size / 2, c.size - 32}) {
        const auto piece = std::span(plaintext).subspan(at, 32);
        for (const auto block : kept) {
            EXPECT_EQ(std::search(block.begin(), block.end(), piece.begin(), piece.end()), block.end())
                << "a kept buffer of " << block.size() << " bytes holds the plaintext at " << at;
        }
    }
}

constexpr auto decrypting = filecrypt::direction::decrypt, encrypting = filecrypt::direction::encrypt;
constexpr std::size_t three_pieces = 3 * stream_buffer_size + 100;

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptBuffers,
    ::testing::Values(kept_case{"one_pass", decrypting, 5000, false, kept_end::done},
                      kept_case{"one_pass_report_fails", decrypting, 5000, false, kept_end::report_fails},
                      kept_case{"threads", decrypting, three_pieces, false, kept_end::done},
                      kept_case{"threads_report_fails", decrypting, three_pieces, false, kept_end::report_fails},
                      kept_case{"threads_stopped_after_reading_ahead", encrypting, three_pieces, false,
                                kept_end::stop_after_reading_ahead},
                      kept_case{"one_thread", decrypting, three_pieces, true, kept_end::done},
                      kept_case{"one_thread_report_fails", decrypting, three_pieces, true, kept_end::report_fails}),
    [](const auto& instance) { return std::string(instance.param.name); });
