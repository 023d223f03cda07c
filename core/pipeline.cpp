#include "pipeline.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "descriptors.hpp"

namespace filecrypt {

namespace {

// Three buffers keep each stage busy: one being read, one in the cipher,
// one being written. More gave nothing measurable (see bench/).
constexpr std::size_t buffer_count = 3;
constexpr std::size_t page_size = 4096;

std::size_t round_up_to_page(std::size_t n) { return (n + page_size - 1) / page_size * page_size; }

[[noreturn]] void throw_cut_short(const content_source& source, std::uint64_t read) {
    throw failure(failure_kind::changed_while_read, "Cannot read", source.description,
                  "it was cut short while it was read (" + std::to_string(source.already_read + read) + " of " +
                      std::to_string(source.already_read + *source.size) + " bytes)");
}

[[noreturn]] void throw_grew(const content_source& source) {
    throw failure(
        failure_kind::changed_while_read, "Cannot read", source.description,
        "it grew while it was read (more than its " + std::to_string(source.already_read + *source.size) + " bytes)");
}

struct buffer {
    std::span<unsigned char> bytes;
    std::size_t begin = 0;  // where the content starts: after the prefix in the first buffer
    std::size_t size = 0;   // bytes of content
    bool last = false;
};

// The three stages' work on one buffer; run in turn on one thread, or each
// on its own thread with the buffers handed round.
class stage_work {
  public:
    stage_work(const content_source& source, const content_sink& sink, std::span<const unsigned char> prefix,
               const std::function<void(std::span<unsigned char>)>& transform, const operation_control& control)
        : source_(source), sink_(sink), prefix_(prefix), transform_(transform), control_(control) {}

    // Fills `b` from the source; the first buffer starts with the prefix.
    void read(buffer& b) {
        b.begin = first_read_ ? prefix_.size() : 0;
        // An empty prefix (decryption's) may have no data pointer at all, which memcpy must not get.
        if (first_read_ && !prefix_.empty()) std::memcpy(b.bytes.data(), prefix_.data(), prefix_.size());
        first_read_ = false;
        const auto room = b.bytes.subspan(b.begin);
        b.size = read_piece(source_, room, read_);
        b.last = b.size < room.size();
    }

    void cipher(buffer& b) {
        check_stop(control_);
        transform_(b.bytes.subspan(b.begin, b.size));
        done_ += b.size;
        // No word of progress once a stop was asked for: the caller may be
        // tearing down what the report would touch.
        check_stop(control_);
        if (control_.progress) control_.progress(done_, source_.size.value_or(0));
    }

    void write(const buffer& b) { sink_(std::span<const unsigned char>(b.bytes.data(), b.begin + b.size)); }

  private:
    const content_source& source_;
    const content_sink& sink_;
    std::span<const unsigned char> prefix_;
    const std::function<void(std::span<unsigned char>)>& transform_;
    const operation_control& control_;
    bool first_read_ = true;
    std::uint64_t read_ = 0, done_ = 0;
};

// Buffers travel free -> read -> ciphered -> free, one queue per hand-over,
// under one lock: a hand-over per megabyte costs nothing worth a finer
// scheme. Every wait ends once any stage has failed, so no stage can be
// left waiting for a buffer that will never come.
class hand_over {
  public:
    // Waits for a buffer in `queue`; -1 once the work is stopping.
    int take(std::deque<int>& queue) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failure_ != nullptr || !queue.empty(); });
        if (failure_ != nullptr) return -1;
        const int index = queue.front();
        queue.pop_front();
        return index;
    }

    void give(std::deque<int>& queue, int index) {
        {
            const std::lock_guard lock(mutex_);
            queue.push_back(index);
        }
        changed_.notify_all();
    }

    // The first failure stops every stage; later ones are consequences.
    void fail(std::exception_ptr failure) noexcept {
        {
            const std::lock_guard lock(mutex_);
            if (failure_ == nullptr) failure_ = std::move(failure);
        }
        changed_.notify_all();
    }

    std::exception_ptr failure() {
        const std::lock_guard lock(mutex_);
        return failure_;
    }

    std::deque<int> free, read, ciphered;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::exception_ptr failure_;
};

template <class Body>
std::jthread start_thread(Body&& body) {
    try {
        return std::jthread(std::forward<Body>(body));
    } catch (const std::system_error& e) {
        throw failure::unattributed(failure_kind::system, "cannot start a thread (" + e.code().message() + ")", {},
                                    e.code().value());
    }
}

// Each thread keeps the memory of its last file's buffers for the next:
// with fresh blocks per file, every worker grew and trimmed its heap, and
// each of those changes to the memory map held up the page faults of all
// other workers (1,000 files of 64 KiB took longer on 15 workers than on 7).
// What a block held is wiped when its file's pass ends, however it ends, so
// what stays between files is memory, not content.
class reused_bytes {
  public:
    // `size` is at most a stream buffer's; growth doubles, so files of rising
    // sizes do not each bring a new block.
    std::span<unsigned char> take(std::size_t size) {
        const std::size_t held = bytes_ ? std::span<unsigned char>(*bytes_).size() : 0;
        if (held < size) {
            bytes_.reset();
            bytes_ = std::make_unique<page_aligned_bytes>(std::max(size, std::min(2 * held, stream_buffer_size)));
        }
        used_ = size;
        return std::span<unsigned char>(*bytes_).first(size);
    }

    void wipe() noexcept {
        if (bytes_) OPENSSL_cleanse(bytes_->data(), used_);
        used_ = 0;
    }

    std::span<const unsigned char> held() const {
        if (!bytes_) return {};
        const std::span<unsigned char> all = *bytes_;
        return all;
    }

  private:
    std::unique_ptr<page_aligned_bytes> bytes_;
    std::size_t used_ = 0;
};

struct block_set {
    std::array<reused_bytes, buffer_count> blocks;
    bool taken = false;  // by a pass on this thread, which a pass within it must not share
};

void free_block_set(void* blocks) { delete static_cast<block_set*>(blocks); }

// The calling thread's kept blocks, made on its first use; null where they
// cannot be kept. A thread-specific key, not a thread_local with a
// destructor: registering that destructor aborts the program when memory
// runs out, where a key only says it failed. The key frees the blocks when
// their thread ends.
const std::optional<pthread_key_t>& block_key() noexcept {
    static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
        pthread_key_t made{};
        if (pthread_key_create(&made, free_block_set) != 0) return std::nullopt;
        return made;
    }();
    return key;
}

block_set* kept_blocks() noexcept {
    const std::optional<pthread_key_t>& key = block_key();
    if (!key) return nullptr;
    if (auto* blocks = static_cast<block_set*>(pthread_getspecific(*key))) return blocks->taken ? nullptr : blocks;
    auto* blocks = new (std::nothrow) block_set;
    if (blocks != nullptr && pthread_setspecific(*key, blocks) != 0) {
        delete blocks;
        return nullptr;
    }
    return blocks;
}

// The blocks one file's pass works in: the thread's kept ones, or its own
// where none can be kept or they are taken. Each is wiped when the pass ends.
class thread_blocks {
  public:
    thread_blocks() : blocks_(kept_blocks()) {
        if (blocks_ == nullptr) {
            own_ = std::make_unique<block_set>();
            blocks_ = own_.get();
        }
        blocks_->taken = true;
    }
    thread_blocks(const thread_blocks&) = delete;
    thread_blocks& operator=(const thread_blocks&) = delete;
    ~thread_blocks() {
        for (reused_bytes& block : blocks_->blocks) block.wipe();
        blocks_->taken = false;
    }

    std::span<unsigned char> take(std::size_t index, std::size_t size) { return blocks_->blocks.at(index).take(size); }

  private:
    block_set* blocks_;
    std::unique_ptr<block_set> own_;
};

void stream_in_one_pass(stage_work& work, std::size_t buffer_size) {
    thread_blocks blocks;
    buffer b{.bytes = blocks.take(0, buffer_size)};
    do {
        work.read(b);
        work.cipher(b);
        work.write(b);
    } while (!b.last);
}

// The loop of one stage, on a thread of its own or the caller's: `step`
// works on each buffer taken from `from`, hands it on, and says whether more
// are to come. A failure stops every stage.
template <class Step>
void run_stage(hand_over& queues, std::deque<int>& from, const Step& step) noexcept {
    try {
        for (;;) {
            const int index = queues.take(from);
            if (index < 0 || !step(index)) return;
        }
    } catch (...) {
        queues.fail(std::current_exception());
    }
}

void stream_on_three_threads(stage_work& work) {
    thread_blocks blocks;  // wiped after the stages' threads have ended
    std::array<buffer, buffer_count> buffers;
    hand_over queues;
    for (std::size_t i = 0; i < buffer_count; ++i) {
        buffers.at(i).bytes = blocks.take(i, stream_buffer_size);
        queues.free.push_back(static_cast<int>(i));
    }
    const auto at = [&](int index) -> buffer& { return buffers[static_cast<std::size_t>(index)]; };
    const auto read = [&](int index) {
        work.read(at(index));
        const bool last = at(index).last;
        queues.give(queues.read, index);
        return !last;
    };
    const auto cipher = [&](int index) {
        work.cipher(at(index));
        const bool last = at(index).last;
        queues.give(queues.ciphered, index);
        return !last;
    };
    const auto write = [&](int index) {
        work.write(at(index));
        if (at(index).last) return false;
        queues.give(queues.free, index);
        return true;
    };
    {
        std::jthread reader, writer;  // joined at the end of the scope, in either case released by then
        try {
            reader = start_thread([&] { run_stage(queues, queues.free, read); });
            writer = start_thread([&] { run_stage(queues, queues.ciphered, write); });
            run_stage(queues, queues.read, cipher);
        } catch (...) {
            queues.fail(std::current_exception());
        }
    }
    if (const std::exception_ptr failure = queues.failure()) std::rethrow_exception(failure);
}

}  // namespace

std::vector<std::span<const unsigned char>> buffers_kept_by_this_thread() {
    std::vector<std::span<const unsigned char>> kept;
    const std::optional<pthread_key_t>& key = block_key();
    const auto* blocks = key ? static_cast<const block_set*>(pthread_getspecific(*key)) : nullptr;
    if (blocks == nullptr) return kept;
    for (const reused_bytes& block : blocks->blocks) {
        if (const std::span<const unsigned char> held = block.held(); !held.empty()) kept.push_back(held);
    }
    return kept;
}

page_aligned_bytes::page_aligned_bytes(std::size_t size)
    : size_(size), data_(static_cast<unsigned char*>(std::aligned_alloc(page_size, round_up_to_page(size)))) {
    if (data_ == nullptr) throw std::bad_alloc();
}

page_aligned_bytes::~page_aligned_bytes() {
    OPENSSL_cleanse(data_, size_);
    std::free(data_);
}

std::size_t read_piece(const content_source& source, std::span<unsigned char> room, std::uint64_t& read) {
    const std::size_t got = read_fully(source.fd, room, source.description);
    read += got;
    // Before the cipher sees a byte of it: what was read is not the input
    // that was opened, and its pieces need not be whole blocks.
    if (source.size && read > *source.size) throw_grew(source);
    if (got < room.size() && source.size && read < *source.size) throw_cut_short(source, read);
    return got;
}

std::size_t read_header(content_source& source, std::span<unsigned char> buffer) {
    const std::size_t read = read_fully(source.fd, buffer, source.description);
    if (source.size) {
        if (read > *source.size) throw_grew(source);
        if (read < buffer.size() && read < *source.size) throw_cut_short(source, read);
        *source.size -= read;
    }
    source.already_read += read;
    return read;
}

void stream_content(const content_source& source, const content_sink& sink, std::span<const unsigned char> prefix,
                    const std::function<void(std::span<unsigned char>)>& transform, const operation_control& control,
                    const job_options& options) {
    stage_work work(source, sink, prefix, transform, control);
    // Content that fits one buffer (with a byte to spare, to see its end in
    // the same read) gets a buffer of its size and no threads: for a small
    // file, fresh megabyte buffers and two threads cost more than the work.
    if (source.size && *source.size < stream_buffer_size - prefix.size()) {
        stream_in_one_pass(work, prefix.size() + static_cast<std::size_t>(*source.size) + 1);
    } else if (options.one_thread) {
        stream_in_one_pass(work, stream_buffer_size);
    } else {
        stream_on_three_threads(work);
    }
}

}  // namespace filecrypt
