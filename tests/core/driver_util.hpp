// The core in a child process of its own, the test driver
// (tests/support/core_driver.cpp), with the fault library preloaded: for
// faults that need a process of their own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "test_util.hpp"

namespace test {

using env = std::vector<std::pair<std::string, std::string>>;

#if defined(FILECRYPT_TEST_DRIVER) && defined(FILECRYPT_FAULT_PRELOAD)
inline constexpr bool available = true;
inline const std::string driver = FILECRYPT_TEST_DRIVER;
inline const std::string preload = FILECRYPT_FAULT_PRELOAD;
#else
// Sanitizer builds: their runtime must come first in the process, before any preloaded library.
inline constexpr bool available = false;
inline const std::string driver, preload;
#endif

inline env with_faults(env faults) {
    faults.emplace_back("LD_PRELOAD", preload);
    return faults;
}

struct snapshot {
    std::vector<std::string> names;
    std::vector<bytes> contents;
    bool operator==(const snapshot&) const = default;
};

inline snapshot take_snapshot(const fs::path& dir) {
    snapshot s;
    s.names = entries(dir);
    for (const auto& name : s.names)
        s.contents.push_back(fs::is_regular_file(dir / name) ? read_file(dir / name) : bytes());
    return s;
}

class ProcessFaults : public scratch {
  protected:
    void SetUp() override {
        scratch::SetUp();
        if (!available) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    }

    // Runs the driver to its end; returns its wait status.
    int run_driver(const std::vector<std::string>& args, const env& faults, std::string* out = nullptr,
                   std::string* err = nullptr) {
        std::vector<std::string> argv{driver};
        argv.insert(argv.end(), args.begin(), args.end());
        child c = spawn(argv, with_faults(faults), dir);
        const int status = c.wait();
        if (out != nullptr) *out = c.output();
        if (err != nullptr) *err = c.errors();
        return status;
    }

    void install_old_pair() {
        fs::copy_file(key("a_private.pem"), dir / "privateKey.txt");
        fs::copy_file(key("a_public.pem"), dir / "publicKey.txt");
    }
};

}  // namespace test
