// Outputs where the file system or the folder lacks what a local disk
// offers: hard links, renameat2's flags, modes, unnamed temporaries, a
// limit on names (a FUSE mount of the test file system, or the fault
// library in its place); a folder that may be written but not listed; a
// process that has no /proc. What a user can do on a local disk works
// there too, with the best guarantee the file system allows.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "cli_util.hpp"

namespace {

using namespace cli_test;

#ifdef FILECRYPT_TEST_FUSE
const std::string fuse_program = FILECRYPT_TEST_FUSE;
#else
const std::string fuse_program;
#endif

std::string text_of(const fs::path& path) {
    const bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// The test file system (tests/support/test_fuse.cpp) over `backing`,
// mounted at `at` for the object's life; unavailable() says why not.
class fuse_mount {
  public:
    fuse_mount(const fs::path& backing, const fs::path& at, const std::vector<std::string>& options) : at_(at) {
        if (fuse_program.empty()) {
            why_not_ = "the test file system is not built (libfuse3 is missing)";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_not_ = "no /dev/fuse here (" + std::string(std::strerror(errno)) + ")";
            return;
        }
        fs::create_directories(backing);
        fs::create_directories(at);
        log_ = at.parent_path() / (at.filename().string() + ".log");
        std::vector<std::string> args{fuse_program, backing.string(), at.string()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(log);
        struct stat parent {};
        ::stat(at.parent_path().c_str(), &parent);
        for (int i = 0; i < 1000; ++i) {
            struct stat now {};
            if (::stat(at.c_str(), &now) == 0 && now.st_dev != parent.st_dev) return;
            int status = 0;
            if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
                daemon_ = -1;
                why_not_ = "the test file system cannot be mounted: " + text_of(log_);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        why_not_ = "the test file system was not mounted within 10 s: " + text_of(log_);
    }

    ~fuse_mount() {
        if (daemon_ <= 0) return;
        if (::umount2(at_.c_str(), 0) != 0 && ::umount2(at_.c_str(), MNT_DETACH) != 0) {
            (void)run("fusermount3 -u -z '" + at_.string() + "' 2>&1");
        }
        // The daemon ends once it is unmounted; one that does not is ended.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(daemon_, &status, WNOHANG) == daemon_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, nullptr, 0);
    }

    fuse_mount(const fuse_mount&) = delete;
    fuse_mount& operator=(const fuse_mount&) = delete;

    const std::string& unavailable() const { return why_not_; }

  private:
    fs::path at_, log_;
    pid_t daemon_ = -1;
    std::string why_not_;
};

// The file system an output lands on: the test file system with its
// options, or, where `fuse` is false, the local disk with the fault
// library making it behave so.
struct world {
    const char* name;
    bool fuse;
    std::vector<std::string> options;  // of the test file system
    env_list faults;                   // of the fault library
};

void PrintTo(const world& w, std::ostream* os) { *os << w.name; }

class Outputs : public scratch, public ::testing::WithParamInterface<world> {
  protected:
    void SetUp() override {
        scratch::SetUp();
        const world& w = GetParam();
        work = dir / "work";
        if (w.fuse) {
            mount_.emplace(dir / "backing", work, w.options);
            if (!mount_->unavailable().empty()) GTEST_SKIP() << mount_->unavailable();
        } else {
            if (fault_preload.empty())
                GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
            fs::create_directory(work);
            env.emplace_back("LD_PRELOAD", fault_preload);
            env.insert(env.end(), w.faults.begin(), w.faults.end());
        }
    }
    void TearDown() override {
        fs::current_path(dir);
        mount_.reset();
        scratch::TearDown();
    }

    result cli_run(const std::vector<std::string>& args) { return run_cli(work, args, env); }

    fs::path work;
    env_list env;

  private:
    std::optional<fuse_mount> mount_;
};

// What openssl makes of a private key file: its public key, as PEM.
std::string public_half(const fs::path& private_key) {
    std::string pem;
    if (run("openssl pkey -in '" + private_key.string() + "' -pubout 2>/dev/null", &pem) != 0) return "";
    return pem;
}

// Each output takes a free name, is refused over an existing file without
// --force and replaces it with it; a pair replaces a pair. Nothing is
// left beside them.
TEST_P(Outputs, EncryptDecryptAndGenerateWithAndWithoutForce) {
    const bytes plaintext = pattern_bytes(300000);
    write_file(work / "notes.txt", plaintext);
    const std::string public_key = key("a_public.pem").string(), private_key = key("a_private.pem").string();

    result r = cli_run({"encrypt", "-k", public_key, "notes.txt"});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Encrypted notes.txt → notes.txt.enc\n");
    EXPECT_EQ(openssl_decrypted(work / "notes.txt.enc"), plaintext);
    const bytes first = read_file(work / "notes.txt.enc");
    r = cli_run({"encrypt", "-k", public_key, "notes.txt"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: notes.txt.enc exists; use --force to replace it\n");
    EXPECT_EQ(read_file(work / "notes.txt.enc"), first);
    r = cli_run({"encrypt", "--force", "-k", public_key, "notes.txt"});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_NE(read_file(work / "notes.txt.enc"), first);
    EXPECT_EQ(openssl_decrypted(work / "notes.txt.enc"), plaintext);

    r = cli_run({"decrypt", "-k", private_key, "notes.txt.enc"});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(read_file(work / "notes.txt.dec"), plaintext);
    r = cli_run({"decrypt", "-k", private_key, "notes.txt.enc"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    write_file(work / "notes.txt.dec", std::string("old"));
    r = cli_run({"decrypt", "--force", "-k", private_key, "notes.txt.enc"});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(read_file(work / "notes.txt.dec"), plaintext);

    r = cli_run({"generate-keys"});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    const std::string first_private = text_of(work / "privateKey.txt");
    r = cli_run({"generate-keys", "--force"});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(r.out, "Generated a key pair → " + fs::canonical(work).string() + "\n");
    EXPECT_NE(text_of(work / "privateKey.txt"), first_private);
    EXPECT_EQ(public_half(work / "privateKey.txt"), text_of(work / "publicKey.txt")) << "not a pair";
    EXPECT_EQ(file_mode(work / "privateKey.txt") & 077, 0u);

    EXPECT_EQ(entries(work), (std::vector<std::string>{"notes.txt", "notes.txt.dec", "notes.txt.enc", "privateKey.txt",
                                                       "publicKey.txt"}));
}

// Where the fault library stands in for the test file system: no unnamed
// temporaries, exchanges, exclusive renames, links or modes, and no limit
// on names.
const env_list without_links{{"FILECRYPT_FAULT_NO_O_TMPFILE", "1"}, {"FILECRYPT_FAULT_NO_EXCHANGE", "1"},
                             {"FILECRYPT_FAULT_NO_NOREPLACE", "1"}, {"FILECRYPT_FAULT_NO_LINK", "1"},
                             {"FILECRYPT_FAULT_NO_FCHMOD", "1"},    {"FILECRYPT_FAULT_NO_NAME_LIMIT", "1"}};

// The test file system refuses links (EPERM), renameat2's flags (EINVAL)
// and modes (ENOSYS) unless told otherwise; a link it does not offer at all
// reaches the program as EPERM too. A limit on names of 0 means none.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, Outputs,
    ::testing::Values(world{"fuse_without_links_flags_or_modes", true, {"--namemax=0"}, {}},
                      world{"fuse_without_link_or_chmod_offered", true, {"--link=missing", "--chmod=eperm"}, {}},
                      world{"fault_library_without_links_flags_or_modes", false, {}, without_links}),
    [](const auto& instance) { return std::string(instance.param.name); });

// vfat and many FUSE file systems give every file the mount's mode and
// take no other: the outputs have it, but a private key that others could
// read is refused, before the key is made.
using Folders = scratch;

TEST_F(Folders, ModesOfTheMountAreTheOutputsModes) {
    const fs::path work = dir / "work";
    const fuse_mount mount(dir / "backing", work, {"--mode=0755", "--chmod=eperm"});
    if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
    write_file(work / "notes.txt", pattern_bytes(5000));
    result r = run_cli(work, {"encrypt", "-k", key("a_public.pem").string(), "notes.txt"});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(file_mode(work / "notes.txt.enc"), 0755u);
    r = run_cli(work, {"decrypt", "--force", "-k", key("a_private.pem").string(), "notes.txt.enc"});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(read_file(work / "notes.txt.dec"), pattern_bytes(5000));

    // The refusal comes from making the file, not from setting its mode
    // after the key was made ("Cannot set the access rights").
    r = run_cli(work, {"generate-keys"});
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot create private key file \"" + (work / "privateKey.txt").string() +
                         "\": this file system gives its files mode 0755 and cannot make one readable by its owner "
                         "alone\n");
    EXPECT_EQ(entries(work), (std::vector<std::string>{"notes.txt", "notes.txt.dec", "notes.txt.enc"}));
}

// Many outputs committed together on FUSE, whose syncfs may flush less
// than each file's fsync: each output has its own, as with a batch of one.
TEST_F(Folders, ManyOutputsOnFuseAreEachFlushedAlone) {
    if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    const fs::path work = dir / "work";
    const fuse_mount mount(dir / "backing", work, {});
    if (!mount.unavailable().empty()) GTEST_SKIP() << mount.unavailable();
    std::vector<std::string> args{"encrypt", "-j", "4", "-k", key("a_public.pem").string()};
    for (int i = 0; i < 40; ++i) {
        args.push_back("f" + std::to_string(i));
        write_file(work / args.back(), pattern_bytes(1000 + std::size_t(i)));
    }
    const fs::path counted = dir / "flushes";
    // The first flush held back, so that the outputs finished meanwhile make one batch.
    const result r = run_cli(work, args,
                             {{"LD_PRELOAD", fault_preload},
                              {"FILECRYPT_FAULT_HOLD_FIRST_FSYNC", "1"},
                              {"FILECRYPT_FAULT_COUNT_SYNCS_TO", counted.string()}});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    const std::string flushes = text_of(counted);
    EXPECT_EQ(std::count(flushes.begin(), flushes.end(), '\n'), 40) << flushes;
    EXPECT_EQ(flushes.find("syncfs"), std::string::npos) << flushes;
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(fs::file_size(work / ("f" + std::to_string(i) + ".enc")), 1000 + std::size_t(i) + 528);
    }
}

// Without --force an output takes its name only if it is still free when
// it is installed, whatever way the file system offers for that: linking
// the unnamed file, an exclusive rename, a link and an unlink, or a claim
// with O_EXCL. Another program that takes the name just before keeps its
// file, and nothing is left beside it.
struct free_name_case {
    const char* name;
    env_list faults;
};

void PrintTo(const free_name_case& c, std::ostream* os) { *os << c.name; }

class FreeName : public scratch, public ::testing::WithParamInterface<free_name_case> {};

TEST_P(FreeName, IsTakenOnlyWhileFree) {
    if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    env_list faults = GetParam().faults;
    faults.emplace_back("LD_PRELOAD", fault_preload);
    write_file("notes.txt", pattern_bytes(20000));
    const std::vector<std::string> encrypt{"encrypt", "-k", key("a_public.pem").string(), "notes.txt"};

    result r = run_cli(dir, encrypt, faults);
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    EXPECT_EQ(openssl_decrypted(dir / "notes.txt.enc"), pattern_bytes(20000));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"notes.txt", "notes.txt.enc"}));

    fs::remove("notes.txt.enc");
    faults.emplace_back("FILECRYPT_FAULT_TAKE_NAME", "notes.txt.enc");
    r = run_cli(dir, encrypt, faults);
    EXPECT_TRUE(r.end.exited(1)) << r.end;
    EXPECT_EQ(r.err, "rsa-file-crypt-cli: notes.txt.enc exists; use --force to replace it\n");
    EXPECT_EQ(text_of("notes.txt.enc"), "someone else's\n");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"notes.txt", "notes.txt.enc"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, FreeName,
                         ::testing::Values(free_name_case{"unnamed_file_linked", {}},
                                           free_name_case{"exclusive_rename", {{"FILECRYPT_FAULT_NO_O_TMPFILE", "1"}}},
                                           free_name_case{"link_and_unlink",
                                                          {{"FILECRYPT_FAULT_NO_O_TMPFILE", "1"},
                                                           {"FILECRYPT_FAULT_NO_NOREPLACE", "1"}}},
                                           free_name_case{"claim_with_o_excl",
                                                          {{"FILECRYPT_FAULT_NO_O_TMPFILE", "1"},
                                                           {"FILECRYPT_FAULT_NO_NOREPLACE", "1"},
                                                           {"FILECRYPT_FAULT_NO_LINK", "1"}}}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// An unnamed output is linked by its descriptor (AT_EMPTY_PATH); where the
// kernel refuses that (no CAP_DAC_READ_SEARCH before 6.10: ENOENT) or the
// file system says it has no such links (EPERM), through /proc instead.
// Either way each output takes its name, whole, with and without --force,
// and no hidden name is left.
TEST_F(Folders, AnUnnamedOutputRefusedItsDirectLinkIsLinkedThroughProc) {
    if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    write_file("notes.txt", pattern_bytes(20000));
    for (const int refused : {ENOENT, EPERM}) {
        for (const char* force : {"", "--force"}) {
            SCOPED_TRACE(std::string(std::strerror(refused)) + (*force != 0 ? ", with --force" : ""));
            std::vector<std::string> args{"encrypt", "-k", key("a_public.pem").string(), "notes.txt"};
            if (*force != 0) args.insert(args.begin() + 1, force);
            const result r =
                run_cli(dir, args,
                        {{"LD_PRELOAD", fault_preload}, {"FILECRYPT_FAULT_EMPTY_PATH_FAILS", std::to_string(refused)}});
            ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
            EXPECT_EQ(openssl_decrypted(dir / "notes.txt.enc"), pattern_bytes(20000));
            EXPECT_EQ(entries(dir), (std::vector<std::string>{"notes.txt", "notes.txt.enc"}));
            fs::remove(dir / "notes.txt.enc");
        }
    }
}

// A link that fails for another reason than a taken name (an I/O error)
// fails the output with that reason; it is neither a stop nor a way to
// try something else.
TEST_F(Folders, ALinkThatFailsSaysWhy) {
    if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    write_file("notes.txt", pattern_bytes(20000));
    const env_list link_fails{{"LD_PRELOAD", fault_preload}, {"FILECRYPT_FAULT_LINK_FAILS", "notes.txt.enc"}};
    for (const env_list& more :
         {env_list{}, env_list{{"FILECRYPT_FAULT_NO_O_TMPFILE", "1"}, {"FILECRYPT_FAULT_NO_NOREPLACE", "1"}}}) {
        env_list faults = link_fails;
        faults.insert(faults.end(), more.begin(), more.end());
        const result r = run_cli(dir, {"encrypt", "-k", key("a_public.pem").string(), "notes.txt"}, faults);
        EXPECT_TRUE(r.end.exited(1)) << r.end;
        EXPECT_EQ(r.err, "rsa-file-crypt-cli: Cannot write encrypted file \"notes.txt.enc\": Input/output error\n");
        EXPECT_EQ(entries(dir), std::vector<std::string>{"notes.txt"});
    }
}

// A drop box: a folder others may write and enter but not list (0733).
// Outputs go there as into any folder. Root is not bound by the mode, so
// the program runs as another user.
TEST_F(Folders, DropBoxTakesOutputs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    if (run("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" + cli + "' 2>&1") != 0) {
        GTEST_SKIP() << "another user cannot run the program where it was built";
    }
    constexpr uid_t nobody = 65534;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const fs::path keys = dir / "keys", box = dir / "box";
    fs::create_directory(keys);
    fs::create_directory(box);
    ASSERT_EQ(::chmod(box.c_str(), 0733), 0);
    for (const char* name : {"a_public.pem", "a_private.pem"}) {
        fs::copy_file(key(name), keys / name);
        ASSERT_EQ(::chmod((keys / name).c_str(), 0644), 0);
    }
    write_file(box / "notes.txt", pattern_bytes(200000));
    ASSERT_EQ(::chown((box / "notes.txt").c_str(), nobody, nobody), 0);
    const auto as_nobody = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", cli};
        argv.insert(argv.end(), args.begin(), args.end());
        process p(argv, dir);
        result r;
        r.end = p.wait();
        r.out = p.out();
        r.err = p.err();
        return r;
    };
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "with --force" : "without --force");
        std::vector<std::string> encrypt{"encrypt", "-k", "keys/a_public.pem", "box/notes.txt"};
        std::vector<std::string> decrypt{"decrypt", "-k", "keys/a_private.pem", "box/notes.txt.enc"};
        if (force) {
            encrypt.insert(encrypt.begin() + 1, "--force");
            decrypt.insert(decrypt.begin() + 1, "--force");
        }
        result r = as_nobody(encrypt);
        ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
        EXPECT_EQ(r.err, "");
        r = as_nobody(decrypt);
        ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(box / "notes.txt.dec"), pattern_bytes(200000));
        struct stat st {};
        ASSERT_EQ(::stat((box / "notes.txt.enc").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody);
        if (!force) fs::remove(box / "notes.txt.dec");
    }
    EXPECT_EQ(entries(box), (std::vector<std::string>{"notes.txt", "notes.txt.dec", "notes.txt.enc"}));
}

// Without /proc the umask can only be read by setting it. With many
// workers writing outputs under named temporaries at once, no output may
// get another umask than the one the program was started with.
TEST_F(Folders, UmaskWithoutProcHoldsForEveryOutput) {
    if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    if (run("unshare -m sh -c 'mount -t tmpfs none /proc && test ! -e /proc/self/status' 2>&1") != 0) {
        GTEST_SKIP() << "cannot hide /proc in a mount namespace here (needs root and unshare)";
    }
    constexpr int files = 300;
    for (int i = 0; i < files; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        write_file(name, pattern_bytes(2000, unsigned(i)));
    }
    const result r =
        run_shell(dir,
                  "unshare -m sh -c 'mount -t tmpfs none /proc && umask 077 && exec env LD_PRELOAD=\"$PRELOAD\" "
                  "FILECRYPT_FAULT_NO_O_TMPFILE=1 \"$CLI\" encrypt -q -j 15 -k \"$KEYS/a_public.pem\" f*'",
                  {{"PRELOAD", fault_preload}});
    ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
    int other_mode = 0;
    for (const auto& name : entries(dir)) {
        if (name.ends_with(".enc")) other_mode += file_mode(name) != 0600u;
    }
    EXPECT_EQ(entries(dir).size(), 2u * files);
    EXPECT_EQ(other_mode, 0) << "outputs that did not get 0666 less the umask 077";
}

// Without /proc an unnamed file can be named only with AT_EMPTY_PATH, which
// older kernels allow only to a caller with CAP_DAC_READ_SEARCH: a user
// without it writes the outputs under a hidden name instead, and they still
// take their names, with and without --force.
TEST_F(Folders, WithoutProcAUserWithoutPrivilegeStillNamesTheOutputs) {
    if (fault_preload.empty()) GTEST_SKIP() << "needs the fault library, which a sanitizer build cannot preload";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hide /proc and run the program as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    if (run("unshare -m sh -c 'mount -t tmpfs none /proc && test ! -e /proc/self/status' 2>&1") != 0) {
        GTEST_SKIP() << "cannot hide /proc in a mount namespace here (needs root and unshare)";
    }
    if (run("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" + cli + "' -a -r '" +
            fault_preload + "' 2>&1") != 0) {
        GTEST_SKIP() << "another user cannot run the program or the fault library where they were built";
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    fs::copy_file(key("a_public.pem"), dir / "a_public.pem");
    fs::copy_file(key("a_private.pem"), dir / "a_private.pem");
    ASSERT_EQ(::chmod((dir / "a_private.pem").c_str(), 0644), 0);
    write_file(dir / "notes.txt", pattern_bytes(5000));
    ASSERT_EQ(::chmod((dir / "notes.txt").c_str(), 0644), 0);
    write_file(dir / "run.sh",
               "\"$CLI\" encrypt -q $FORCE -k a_public.pem notes.txt && "
               "\"$CLI\" decrypt -q $FORCE -k a_private.pem notes.txt.enc\n");
    for (const char* force : {"", "--force"}) {
        SCOPED_TRACE(*force != 0 ? "with --force" : "without --force");
        const result r = run_shell(dir,
                                   "unshare -m sh -c 'mount -t tmpfs none /proc && exec /usr/bin/setpriv "
                                   "--reuid=65534 --regid=65534 --clear-groups env LD_PRELOAD=\"$PRELOAD\" "
                                   "FILECRYPT_FAULT_OLD_EMPTY_PATH=1 sh run.sh'",
                                   {{"PRELOAD", fault_preload}, {"FORCE", force}});
        ASSERT_TRUE(r.end.exited(0)) << r.end << r.err;
        EXPECT_EQ(read_file(dir / "notes.txt.dec"), pattern_bytes(5000));
        std::vector<std::string> hidden;
        for (const auto& name : entries(dir)) {
            if (name.starts_with(".")) hidden.push_back(name);
        }
        EXPECT_TRUE(hidden.empty()) << hidden.front();
        fs::remove(dir / "notes.txt.enc");
        fs::remove(dir / "notes.txt.dec");
    }
}

}  // namespace
