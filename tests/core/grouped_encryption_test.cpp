// The group's loop on files that fail where a test says: each file's output
// is its prefix and its own CFB of its content, whatever its neighbours do,
// a file that fails ends alone, and a stop ends every file uncommitted.
#include "grouped_encryption.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filecrypt/unique_fd.hpp>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "aes_cfb.hpp"
#include "openssl_cfb.hpp"

namespace {

using namespace test;
using filecrypt::aes256_cfb128_encryption;
using filecrypt::content_source;
using filecrypt::grouped_file;
using filecrypt::operation_control;

constexpr std::size_t piece = 4096;

// Each file's own key, IV and prefix, from its number.
bytes key_of(int number) { return pattern_bytes(32, static_cast<unsigned>(100 + number)); }
bytes iv_of(int number) { return pattern_bytes(16, static_cast<unsigned>(200 + number)); }
bytes prefix_of(int number) { return pattern_bytes(40, static_cast<unsigned>(300 + number)); }

// What file `number` of `content` comes out as when encrypted alone.
bytes expected_output(int number, const bytes& content) {
    bytes out = prefix_of(number);
    const bytes ciphertext = openssl_cfb(cfb_way::encrypt, key_of(number), iv_of(number), content);
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return out;
}

// What became of each file, by its number.
struct record {
    bytes written;
    bool committed = false;
    bool ended = false;
    std::string failure;                    // empty: none
    const unsigned char* buffer = nullptr;  // where its first write came from: its place's buffer
};

// A file of `content` in memory, whose write fails at `failing_write`
// (from 1; 0: never).
class test_file final : public grouped_file {
  public:
    test_file(int number, const bytes& content, int failing_write, std::map<int, record>& records,
              std::optional<std::uint64_t> declared = std::nullopt)
        : number_(number),
          key_(key_of(number)),
          iv_(iv_of(number)),
          prefix_(prefix_of(number)),
          chain_(std::span<const unsigned char, 32>(key_.data(), 32),
                 std::span<const unsigned char, 16>(iv_.data(), 16)),
          failing_write_(failing_write),
          records_(records) {
        const int fd = ::memfd_create("content", 0);
        if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
            ::lseek(fd, 0, SEEK_SET) != 0) {
            throw std::runtime_error("test: no memfd");
        }
        fd_ = filecrypt::unique_fd(fd);
        source_ = {fd_.fd, {"file", std::to_string(number)}, declared ? *declared : content.size()};
    }

    const content_source& source() const override { return source_; }
    std::span<const unsigned char> prefix() const override { return prefix_; }
    aes256_cfb128_encryption* chain() override { return &chain_; }
    void encrypt(std::span<unsigned char> data) override { chain_.encrypt(data); }
    void write(std::span<const unsigned char> data) override {
        if (++writes_ == failing_write_) throw std::runtime_error("write " + std::to_string(writes_) + " failed");
        records_[number_].written.insert(records_[number_].written.end(), data.begin(), data.end());
        if (records_[number_].buffer == nullptr) records_[number_].buffer = data.data();
    }
    void commit(const operation_control&) override { records_[number_].committed = true; }
    void step(const std::function<void()>& body) override { body(); }

    int number() const { return number_; }

  private:
    int number_;
    bytes key_, iv_, prefix_;
    aes256_cfb128_encryption chain_;
    filecrypt::unique_fd fd_;
    content_source source_{-1, {}, std::nullopt};
    int failing_write_;
    int writes_ = 0;
    std::map<int, record>& records_;
};

struct member {
    std::size_t size;
    int failing_write = 0;
    std::optional<std::uint64_t> declared = std::nullopt;  // the size it had when opened, if it has grown since
};

class GroupedEncryption : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!filecrypt::aes_cfb_hardware_available()) GTEST_SKIP() << "the processor has no AES instructions";
    }

    // Runs `members` through a group of `width`; `control` as given.
    void run(const std::vector<member>& members, std::size_t width, const operation_control& control = {}) {
        std::size_t next = 0;
        filecrypt::group_feed feed;
        feed.next = [&]() -> std::unique_ptr<grouped_file> {
            if (next == members.size()) return nullptr;
            const int number = static_cast<int>(next);
            contents_[number] = pattern_bytes(members[next].size, static_cast<unsigned>(number + 1));
            expected_[number] = expected_output(number, contents_[number]);
            const member& m = members[next++];
            return std::make_unique<test_file>(number, contents_[number], m.failing_write, records_, m.declared);
        };
        feed.ended = [&](grouped_file& f, std::exception_ptr failure) {
            record& r = records_[static_cast<test_file&>(f).number()];
            EXPECT_FALSE(r.ended) << "ended twice";
            r.ended = true;
            if (on_end) on_end(r);
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                r.failure = e.what();
            }
        };
        filecrypt::encrypt_grouped(feed, width, piece, control);
        taken_ = next;
    }

    std::map<int, bytes> contents_, expected_;
    std::map<int, record> records_;
    std::size_t taken_ = 0;
    std::function<void(const record&)> on_end;  // told of each file as it ends, while the group still runs
};

// Uneven files, more than the group's places, so that places are taken
// again; one fails at its second write, after its first piece went out.
TEST_F(GroupedEncryption, AFailingFileEndsAloneAndTheOthersAreTheirOwnCfb) {
    const std::vector<member> members = {
        {0},         {1}, {15},           {16}, {17}, {piece - 40}, {piece}, {piece + 1}, {5 * piece + 3, 2},
        {3 * piece}, {2}, {7 * piece + 9}};
    run(members, 4);
    ASSERT_EQ(records_.size(), members.size());
    for (const auto& [number, r] : records_) {
        EXPECT_TRUE(r.ended) << number;
        if (number == 8) {
            EXPECT_EQ(r.failure, "write 2 failed");
            EXPECT_FALSE(r.committed);
            continue;
        }
        EXPECT_EQ(r.failure, "") << number;
        EXPECT_TRUE(r.committed) << number;
        EXPECT_EQ(r.written, expected_[number]) << number;
    }
}

// A stop asked for while the group works: every file under way ends with
// the stop, none is committed after it, and no further file is taken.
TEST_F(GroupedEncryption, AStopEndsEveryFileUnderWay) {
    std::stop_source stop;
    operation_control control;
    control.stop = stop.get_token();
    std::uint64_t reported = 0;
    control.progress = [&](std::uint64_t done, std::uint64_t) {
        reported = done;
        if (done >= 6 * piece) stop.request_stop();
    };
    run(std::vector<member>(8, member{10 * piece}), 3, control);
    EXPECT_EQ(taken_, 3u);
    for (const auto& [number, r] : records_) {
        EXPECT_TRUE(r.ended) << number;
        EXPECT_FALSE(r.committed) << number;
        EXPECT_EQ(r.failure, "The operation was cancelled") << number << ": " << r.failure;
    }
    EXPECT_GE(reported, 6 * piece);
}

// A file found grown at its first read fails after the read, with its
// plaintext in its place's buffer; the next file in that place, a short
// one, overwrites only its own few bytes. While that file ends, the group
// still running, the buffer holds nothing of the first file's plaintext.
TEST_F(GroupedEncryption, AFailedFileLeavesNothingOfItsPlaintextInItsPlace) {
    bool looked = false;
    on_end = [&](const record& r) {
        // Only the short file after the failed one wrote: its place's whole buffer.
        if (r.buffer == nullptr) return;
        const std::span<const unsigned char> buffer(r.buffer, piece);
        const auto plaintext = std::span(contents_.at(0)).subspan(1000, 32);
        EXPECT_EQ(std::search(buffer.begin(), buffer.end(), plaintext.begin(), plaintext.end()), buffer.end())
            << "the failed file's plaintext is still in the buffer its place gave the next file";
        looked = true;
    };
    // 3 pieces of content in a file said to hold fewer bytes than its first piece reads.
    run({{3 * piece, 0, piece - 100}, {10}}, 1);
    EXPECT_NE(records_.at(0).failure.find("it grew while it was read"), std::string::npos) << records_.at(0).failure;
    EXPECT_EQ(records_.at(0).buffer, nullptr) << "the grown file wrote before its failure";
    EXPECT_TRUE(records_.at(1).committed);
    EXPECT_EQ(records_.at(1).written, expected_.at(1));
    EXPECT_TRUE(looked);
}

}  // namespace
