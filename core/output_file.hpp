// Writing an output file so that its name only ever holds the old file or
// the complete new one.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <filecrypt/failure.hpp>
#include <filecrypt/job.hpp>
#include <filecrypt/unique_fd.hpp>
#include <functional>
#include <span>
#include <string>

#include "operation_control.hpp"
#include "space_ledger.hpp"

namespace filecrypt {

// Who may read a new output file.
enum class output_access {
    usual,       // 0666 less the umask; a replaced file of the same owner with no other link keeps its permission bits
    owner_only,  // 0600, whatever stood at the name before
};

// How long an install of a pair waits for its turn: anyone who can read the
// directory can lock it, and must not be able to hold the install off for good.
inline constexpr int pair_turn_limit_seconds = 10;

// A file being written that takes the place of `path` only when committed,
// and is removed otherwise: the name never holds a partial file. Until then
// it is an unnamed temporary in the target's directory (a named, owner-only
// one where the file system has no unnamed files), and every step works
// relative to one descriptor of that directory, so renaming the directory
// meanwhile cannot send the output elsewhere.
class output_file {
  public:
    // Fails at once for a name that cannot be written at all: too long for
    // the file system, a directory in the way, a directory that cannot be
    // written. `description` names the output in messages ("encrypted file
    // \"x.enc\"").
    output_file(const std::string& path, failure_subject description, output_access access,
                existing_output existing = existing_output::replace);
    ~output_file();  // discards the output unless it was committed
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Makes room for `size` bytes up front, so that a disk too small fails
    // before the work instead of after most of it.
    void reserve(std::uint64_t size);

    void write(std::span<const unsigned char> bytes);

    // Puts the bytes on disk, then, unless `control` asks for a stop by
    // then, puts the file at the target's name and syncs the directory: a
    // rename over the old file, or, where the name must be free, a link of
    // the unnamed file straight to it. After a failed write it refuses, and
    // the output is discarded.
    void commit(const operation_control* control = nullptr);

    const std::string& description() const { return description_.text; }

    // Commits both or neither. `first` takes its name by exchanging it with
    // its old file, which stays on disk under the temporary name until
    // `second` is in place too; if `second` fails, `first`'s old file gets its
    // name back. A process killed at any point leaves the old first file on
    // disk (at its name or the temporary one) or both new files in place.
    // Installs of pairs in one directory, by any process, take turns (a
    // lock on the directory), and `still_current` is called once it is this
    // one's turn, before anything is renamed: it throws if the old pair is no
    // longer the one the caller meant to replace. The turn is waited for at
    // most pair_turn_limit, telling `control`'s status meanwhile; a stop ends
    // the wait, and is looked at once more when the turn has come. Either
    // way nothing is renamed, and the outputs are discarded with their
    // temporaries.
    friend void commit_pair(output_file& first, output_file& second, const std::function<void()>& still_current,
                            const operation_control* control);

  private:
    // Gives `make` fresh temporary names, each tracked, until one is free;
    // returns what `make` returned for it (>= 0). Failures read `failing`
    // ("Cannot create ") followed by the description.
    int make_temporary(const char* failing, const std::function<int(const char* name)>& make);
    void refuse_special_file(const struct stat& at_name) const;  // a device, FIFO or socket at the name
    void make_owner_only();
    void make_durable();    // on disk, with its final mode
    void name_temporary();  // the unnamed file gets a temporary name
    void close_file();
    void prepare_to_install();  // all three
    void install();             // the temporary takes the target's name
    void claim_and_install();   // the same where only O_EXCL can tell that a name is free
    bool link_into_place();     // the unnamed file takes the free target name; false: it cannot be linked
    void sync_directory();
    std::string path_in_directory(const std::string& name) const;  // for messages
    void discard() noexcept;

    failure_subject description_;
    std::string path_;  // as the caller gave it
    std::string name_;  // the target's name within dir_
    unique_fd dir_;
    unique_fd file_;
    unique_fd filesystem_handle_;  // where dir_ is only a path: the output again, to sync its file system
    struct statfs filesystem_ {};  // of dir_, when the output was begun
    mode_t mode_ = 0600;
    existing_output existing_;
    std::string temporary_;  // the temporary's name within dir_, once it has one
    int tracking_slot_ = -1;
    std::uint64_t reserved_ = 0, written_ = 0, synced_ = 0;
    space_promise promised_;  // space counted for this output on its file system, see reserve()
    bool failed_ = false;
    bool committed_ = false;
};

}  // namespace filecrypt
