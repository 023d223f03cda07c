#include "grouped_encryption.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <optional>
#include <vector>

#include "aes_cfb_multi.hpp"

namespace filecrypt {

namespace {

// One place in the group: the file in it, and its buffer, which stays for
// the files that take the place after it.
struct place {
    std::unique_ptr<grouped_file> file;
    std::optional<page_aligned_bytes> bytes;
    std::uint64_t read = 0;  // of the file's content
    bool first = true;
    std::size_t begin = 0;  // where the content starts: after the prefix in the first piece
    std::size_t size = 0;   // bytes of content
    bool last = false;

    void take(std::unique_ptr<grouped_file> next) {
        file = std::move(next);
        read = 0;
        first = true;
        last = false;
    }
};

// Fills the place's buffer with its file's next piece; the first starts
// with the prefix, in the same write, as a file alone has it.
void read_next(place& p, std::size_t piece_size) {
    const grouped_file& f = *p.file;
    if (!p.bytes) p.bytes.emplace(piece_size);
    const std::span<const unsigned char> prefix = f.prefix();
    p.begin = p.first ? prefix.size() : 0;
    if (p.first && !prefix.empty()) std::memcpy(p.bytes->data(), prefix.data(), prefix.size());
    p.first = false;
    std::span<unsigned char> room = std::span<unsigned char>(*p.bytes).subspan(p.begin);
    // A byte past the size shows the end in the same read, so a file whose
    // content ends with a piece takes no round of its own to find it out.
    if (const std::optional<std::uint64_t>& size = f.source().size; size && *size - p.read < room.size()) {
        room = room.first(static_cast<std::size_t>(*size - p.read) + 1);
    }
    p.size = read_piece(f.source(), room, p.read);
    p.last = p.size < room.size();
}

class group {
  public:
    group(const group_feed& feed, std::size_t width, std::size_t piece_size, const operation_control& control)
        : feed_(feed), places_(width), piece_size_(piece_size), control_(control) {}

    void run() {
        try {
            while (refill()) round();
        } catch (...) {
            // A stop, or a failure of the loop's own (its memory): every
            // file under way ends with it, uncommitted.
            const std::exception_ptr failure = std::current_exception();
            for (place& p : places_) {
                if (p.file) end(p, failure);
            }
        }
    }

  private:
    // Gives every free place the next file; false once none holds one.
    bool refill() {
        bool any = false;
        for (place& p : places_) {
            if (!p.file && !drained_) {
                p.take(feed_.next());
                drained_ = !p.file;
            }
            any = any || p.file != nullptr;
        }
        return any;
    }

    void end(place& p, std::exception_ptr failure) noexcept {
        // A file that failed may have left its plaintext in the buffer (a
        // read that found it grown fails after the read), and the next
        // file overwrites only as much as it reads.
        if (failure && p.bytes) OPENSSL_cleanse(p.bytes->data(), std::span<unsigned char>(*p.bytes).size());
        feed_.ended(*p.file, std::move(failure));
        p.file.reset();
    }

    // Runs `body` as a step of the file in `p`; a failure ends that file alone.
    template <class Body>
    bool step(place& p, const Body& body) {
        try {
            p.file->step(body);
            return true;
        } catch (const operation_cancelled&) {
            throw;
        } catch (...) {
            end(p, std::current_exception());
            return false;
        }
    }

    void round() {
        check_stop(control_);
        std::vector<cfb_piece> pieces;
        pieces.reserve(places_.size());
        std::uint64_t ciphered = 0;
        for (place& p : places_) {
            if (!p.file || !step(p, [&] { read_next(p, piece_size_); })) continue;
            const std::span<unsigned char> content = std::span<unsigned char>(*p.bytes).subspan(p.begin, p.size);
            ciphered += p.size;
            if (aes256_cfb128_encryption* chain = p.file->chain()) {
                pieces.push_back({chain, content});
            } else {
                step(p, [&] { p.file->encrypt(content); });
            }
        }
        // A chain left alone takes the single-stream loop, which is quicker
        // for one than the interleaved loop is.
        if (pieces.size() == 1) {
            pieces.front().stream->encrypt(pieces.front().data);
        } else {
            encrypt_together(pieces);
        }
        done_ += ciphered;
        // No word of progress once a stop was asked for: the caller may be
        // tearing down what the report would touch.
        check_stop(control_);
        if (control_.progress) control_.progress(done_, 0);
        for (place& p : places_) {
            if (!p.file) continue;
            if (!step(p, [&] { p.file->write(std::span<const unsigned char>(p.bytes->data(), p.begin + p.size)); })) {
                continue;
            }
            if (p.last && step(p, [&] { p.file->commit(control_); })) end(p, nullptr);
        }
    }

    const group_feed& feed_;
    std::vector<place> places_;
    std::size_t piece_size_;
    const operation_control& control_;
    bool drained_ = false;
    std::uint64_t done_ = 0;
};

}  // namespace

void encrypt_grouped(const group_feed& feed, std::size_t width, std::size_t piece_size,
                     const operation_control& control) {
    group(feed, width, piece_size, control).run();
}

}  // namespace filecrypt
