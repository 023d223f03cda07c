// Several files' content encrypted on one thread, their CFB chains
// interleaved: each round reads the next piece of every file of the group,
// encrypts all the pieces in one loop, and writes each to its own output.
// A file that ends or fails leaves the group alone, and the next file
// takes its place. Each file keeps the reading checks, the writing and the
// commit it has when encrypted alone; only the cipher's loop is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>

#include "operation_control.hpp"
#include "pipeline.hpp"

namespace filecrypt {

class aes256_cfb128_encryption;

// One file of a group, made ready by its operation: its input open, its
// header made, its output begun. Destroyed without a commit, its output is
// discarded.
class grouped_file {
  public:
    virtual ~grouped_file() = default;
    virtual const content_source& source() const = 0;
    // Written before the content, in the first write.
    virtual std::span<const unsigned char> prefix() const = 0;
    // The file's own chain where the processor has the AES instructions;
    // null otherwise, and encrypt() then takes its pieces alone.
    virtual aes256_cfb128_encryption* chain() = 0;
    virtual void encrypt(std::span<unsigned char> piece) = 0;
    virtual void write(std::span<const unsigned char> bytes) = 0;
    virtual void commit(const operation_control& control) = 0;
    // Runs one of the steps above for this file, as its operation runs
    // them: a failure comes out worded as that operation's own.
    virtual void step(const std::function<void()>& body) = 0;
};

struct group_feed {
    // The next file to take a free place, or null once there is none.
    std::function<std::unique_ptr<grouped_file>()> next;
    // A file's end: committed (null), or its failure (a stop included).
    // Called before the file is destroyed; never for a file next() did not give.
    std::function<void(grouped_file&, std::exception_ptr)> ended;
};

// Encrypts the files `feed` gives, up to `width` of them at once, until it
// gives no more. A stop that `control` asks for ends every file under way
// (each told operation_cancelled, none committed) and returns. Progress is
// the bytes of content this call has encrypted in all, and no total.
void encrypt_grouped(const group_feed& feed, std::size_t width, std::size_t piece_size,
                     const operation_control& control);

}  // namespace filecrypt
