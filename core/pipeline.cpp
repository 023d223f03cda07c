#include "pipeline.hpp"

#include "file_operations.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace filecrypt {

namespace {

// Three buffers keep each stage busy: one being read, one in the cipher,
// one being written. More gave nothing measurable (see bench/).
constexpr std::size_t buffer_count = 3;

// Memory that starts on a page and is wiped before it is freed. The kernel
// copies between a buffer and the page cache at a fraction of its speed when
// the two start at different offsets within a page (measured: a third of all
// encryption time went to that copy with malloc's 16-byte offset).
class page_aligned_bytes {
public:
    explicit page_aligned_bytes(std::size_t size)
        : size_(size), data_(static_cast<unsigned char*>(std::aligned_alloc(page_size, round_up(size)))) {
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ~page_aligned_bytes() {
        OPENSSL_cleanse(data_, size_);
        std::free(data_);
    }
    page_aligned_bytes(const page_aligned_bytes&) = delete;
    page_aligned_bytes& operator=(const page_aligned_bytes&) = delete;
    unsigned char* data() const { return data_; }
    operator std::span<unsigned char>() const { return {data_, size_}; }

private:
    static constexpr std::size_t page_size = 4096;
    static std::size_t round_up(std::size_t n) { return (n + page_size - 1) / page_size * page_size; }
    std::size_t size_;
    unsigned char* data_;
};

struct buffer {
    explicit buffer(std::size_t size) : bytes(size) {}
    page_aligned_bytes bytes;
    std::size_t begin = 0;  // where the content starts: after the prefix in the first buffer
    std::size_t size = 0;   // bytes of content
    bool last = false;
};

// Buffers travel free -> read -> ciphered -> free, one queue per hand-over,
// under one lock: a hand-over per megabyte costs nothing worth a finer scheme.
class stages {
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
    void fail(std::exception_ptr failure) {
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

}  // namespace

void check_stop(const operation_control* control) {
    if (control != nullptr && control->stop.stop_requested()) throw operation_cancelled();
}

void stream_content(const content_source& source, output_file& output, std::span<const unsigned char> prefix,
                    const std::function<void(std::span<unsigned char>)>& transform,
                    const operation_control* control) {
    std::deque<buffer> buffers;  // a deque: buffers never move once made
    stages work;
    for (std::size_t i = 0; i < buffer_count; ++i) {
        buffers.emplace_back(stream_buffer_size);
        work.free.push_back(static_cast<int>(i));
    }
    if (!prefix.empty()) std::memcpy(buffers[0].bytes.data(), prefix.data(), prefix.size());

    {
        const std::jthread reader([&] {
            try {
                std::uint64_t total = 0;
                for (bool first = true;; first = false) {
                    const int index = work.take(work.free);
                    if (index < 0) return;
                    buffer& b = buffers[static_cast<std::size_t>(index)];
                    b.begin = first ? prefix.size() : 0;
                    const auto room = std::span<unsigned char>(b.bytes).subspan(b.begin);
                    b.size = read_fully(source.file, room, source.path, source.role);
                    b.last = b.size < room.size();
                    total += b.size;
                    if (b.last && total < source.size) {
                        throw std::runtime_error("Cannot read " + std::string(source.role) + " " + quoted(source.path) +
                                                 ": it was cut short while it was read (" + std::to_string(total) +
                                                 " of " + std::to_string(source.size) + " bytes)");
                    }
                    work.give(work.read, index);
                    if (b.last) return;
                }
            } catch (...) {
                work.fail(std::current_exception());
            }
        });
        const std::jthread writer([&] {
            try {
                for (;;) {
                    const int index = work.take(work.ciphered);
                    if (index < 0) return;
                    buffer& b = buffers[static_cast<std::size_t>(index)];
                    output.write(std::span<unsigned char>(b.bytes).first(b.begin + b.size));
                    if (b.last) return;
                    work.give(work.free, index);
                }
            } catch (...) {
                work.fail(std::current_exception());
            }
        });

        try {
            std::uint64_t done = 0;
            for (;;) {
                const int index = work.take(work.read);
                if (index < 0) break;
                check_stop(control);
                buffer& b = buffers[static_cast<std::size_t>(index)];
                transform(std::span<unsigned char>(b.bytes).subspan(b.begin, b.size));
                done += b.size;
                if (control != nullptr && control->progress) control->progress(done, source.size);
                const bool last = b.last;
                work.give(work.ciphered, index);
                if (last) break;
            }
        } catch (...) {
            work.fail(std::current_exception());
        }
    }  // both threads have ended here
    if (const std::exception_ptr failure = work.failure()) std::rethrow_exception(failure);
}

}  // namespace filecrypt
