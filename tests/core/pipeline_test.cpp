// The reader/cipher/writer loop when a stage fails or the caller stops it
// half-way: the first failure reaches the caller with its own message, no
// console line is printed, and the directory is as before, an old output
// of the same name included.
#include "pipeline.hpp"

#include <unistd.h>

#include <functional>

#include "file_operations.hpp"
#include "test_util.hpp"

namespace {

using namespace test;
using filecrypt::operation_cancelled;
using filecrypt::operation_control;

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
                filecrypt::decrypt_file(operate_on, key("a_private.pem"), &control);
            } else {
                filecrypt::encrypt_file(operate_on, key("a_public.pem"), &control);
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
// that takes one pass and for content that takes the threads.
class StopAtTheEnd : public scratch, public ::testing::WithParamInterface<std::tuple<bool, std::size_t>> {};

TEST_P(StopAtTheEnd, KeepsTheOldOutput) {
    const bool decrypting = std::get<0>(GetParam());
    const std::size_t size = std::get<1>(GetParam());
    write_file("f", pattern_bytes(size));
    fs::path input = "f", output = "f.enc";
    if (decrypting) {
        printed_by([] { filecrypt::encrypt_file("f", key("a_public.pem")); });
        input = "f.enc";
        output = "f.dec";
    }
    write_file(output, std::string("old"));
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
            EXPECT_THROW(filecrypt::decrypt_file(input, key("a_private.pem"), &control), operation_cancelled);
        } else {
            EXPECT_THROW(filecrypt::encrypt_file(input, key("a_public.pem"), &control), operation_cancelled);
        }
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(reports_after_stop, 0);
    EXPECT_EQ(read_file(output), bytes({'o', 'l', 'd'}));
    EXPECT_EQ(entries(dir).size(), decrypting ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAtTheEnd,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(std::size_t{1000}, std::size_t{3} << 20)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "decrypt_" : "encrypt_") +
                                    std::to_string(std::get<1>(info.param));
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
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
