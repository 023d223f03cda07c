#include "pipeline.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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
    explicit buffer(std::size_t capacity) : bytes(capacity) {}
    page_aligned_bytes bytes;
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
        const auto room = std::span<unsigned char>(b.bytes).subspan(b.begin);
        b.size = read_piece(source_, room, read_);
        b.last = b.size < room.size();
    }

    void cipher(buffer& b) {
        check_stop(control_);
        transform_(std::span<unsigned char>(b.bytes).subspan(b.begin, b.size));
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

void stream_in_one_pass(stage_work& work, std::size_t buffer_size) {
    buffer b(buffer_size);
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
    std::deque<buffer> buffers;  // a deque: buffers never move once made
    hand_over queues;
    for (std::size_t i = 0; i < buffer_count; ++i) {
        buffers.emplace_back(stream_buffer_size);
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
