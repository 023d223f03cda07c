// An owned file descriptor, for the core and for a front end that opens its own.
#pragma once

namespace filecrypt {

// Owns one file descriptor and closes it when it goes out of scope.
struct unique_fd {
    int fd = -1;

    unique_fd() = default;
    explicit unique_fd(int d) noexcept : fd(d) {}
    unique_fd(unique_fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();

    // Closes now and reports the result, which matters for written files.
    int close() noexcept;
};

}  // namespace filecrypt
