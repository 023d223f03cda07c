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
#include <optional>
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
    // \"x.enc\""). `content_size`, where known, is what the output will
    // hold: a small one that must take a free name does not look at the
    // name first (see look_first_at_name), so a name taken, by a directory
    // or anything else, is refused when it is installed, in the same words.
    output_file(const std::string& path, failure_subject description, output_access access,
                existing_output existing = existing_output::replace,
                std::optional<std::uint64_t> content_size = std::nullopt);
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
    void commit(const operation_control& control = {});

    // The steps of commit(), in this order, for a caller that commits many
    // outputs together: each made durable, then each named, then each
    // directory synced once for all its outputs. commit() is the three in a row.

    // Starts putting what is not yet on disk there, without waiting, so
    // that the flush in make_durable() finds little left to do.
    void start_write_back() noexcept;

    // The bytes on disk, with the file's final mode: make_final() then flush().
    void make_durable();
    void make_final();  // the file's final size and mode, not yet on disk
    void flush();       // the file's own flush, which reports its own write-back errors

    // Whether one sync of the file's whole file system (sync_file_system())
    // puts the file on disk as flush() does, and tells a write-back error
    // of the file as a failure: the file systems whose syncfs writes and
    // waits for every dirty inode, on a kernel whose syncfs reports errors.
    bool file_system_sync_flushes() const;
    // The file system keeps its files in memory (tmpfs, ramfs): a flush has nothing to write.
    bool flushes_are_free() const;
    // syncfs through the file: 0, or its errno. Errors of write-back are
    // told to each descriptor once, from when it was opened, so a sync for
    // many files goes through the one opened first (see opened_as()).
    int sync_file_system() noexcept;
    // Where the file is (its device), and the order in which this process opened its outputs.
    dev_t device() const { return device_; }
    std::uint64_t opened_as() const { return opened_as_; }

    // After make_durable(): unless `control` asks for a stop by then, the
    // file takes the target's name (refusing a taken one where it must be
    // free). The directory is not synced yet.
    void take_name(const operation_control& control = {});

    // The directory's sync without the failure: 0, or the errno of a sync
    // that failed; unsynced_directory() words that failure for this output.
    int flush_directory() noexcept;
    failure unsynced_directory(int error) const;

    const std::string& description() const { return description_.text; }

    // The steps of a commit for an install of two outputs as one (see
    // commit_pair), in this order: every output prepared, then each
    // installed, then the directory synced.

    // All of a commit that can fail for lack of space or rights, before any
    // old file is touched: the bytes on disk, a temporary name, the file closed.
    void prepare_to_install();

    // The temporary takes the target's name (after prepare_to_install()).
    void install();

    // Where install_keeping_old() keeps the file that stood at the target's name.
    struct kept_file {
        std::string name;        // within the directory; "" when the name was free
        bool exchanged = false;  // it and the new file swapped names, a swap that can be undone
    };

    // The same as install(), but the old file stays on disk under a name of
    // its own until put_back_old() or remove_old(): the two swap names, or,
    // where the file system cannot swap, a second link or a move aside keeps
    // the old one. A process killed at any point leaves the old file at one
    // of the two names.
    kept_file install_keeping_old();

    // Undoes install_keeping_old(), as far as the file system lets it, and
    // syncs the directory. Returns "" when the old file (or the free name) is
    // back; otherwise what holds of the files now, to be added to the failure
    // that made the undo needed ("; the new ... is in place, and the old one
    // is kept as ...").
    std::string put_back_old(const kept_file& old);

    // Removes the old file that install_keeping_old() kept; 0, or the errno
    // of a removal that failed (the directory is synced then).
    int remove_old(const kept_file& old);

    // Makes the renames durable: a failure is partly_done, the file is in place.
    void sync_directory();

    int directory() const { return dir_.fd; }
    const failure_subject& subject() const { return description_; }

    // `name`, a name in the output's directory, as a path for messages: where
    // the directory is now, as the kernel knows it; it may have been renamed.
    std::string path_in_directory(const std::string& name) const;

  private:
    bool open_directory();  // false: it can be written and entered but not listed
    void check_name_length();
    bool choose_mode(output_access access);       // true: the usual mode, which the new file tells
    [[noreturn]] void refuse_taken_name() const;  // the name was found taken when installing
    void create_file(bool usual_mode);
    // Gives `make` fresh temporary names, each tracked, until one is free;
    // returns what `make` returned for it (>= 0). Failures read `failing`
    // ("Cannot create") followed by the description.
    int make_temporary(const char* failing, const std::function<int(const char* name)>& make);
    void refuse_special_file(const struct stat& at_name) const;  // a device, FIFO or socket at the name
    void make_owner_only();
    void name_temporary();  // the unnamed file gets a temporary name
    void close_file();
    void claim_and_install();  // install() where only O_EXCL can tell that a name is free
    bool link_into_place();    // the unnamed file takes the free target name; false: it cannot be linked
    kept_file install_beside_old(bool old_may_exist);  // install_keeping_old() without an exchange
    std::string keep_old_aside(bool& moved_aside);     // a second link to the old file, or its move aside
    void discard() noexcept;

    failure_subject description_;
    std::string path_;  // as the caller gave it
    std::string name_;  // the target's name within dir_
    unique_fd dir_;
    unique_fd file_;
    unique_fd filesystem_handle_;  // where dir_ is only a path: the output again, to sync its file system
    struct statfs filesystem_ {};  // of dir_, when the output was begun
    mode_t mode_ = 0600;
    dev_t device_ = 0;
    bool device_known_ = false;
    std::uint64_t opened_as_ = 0;
    existing_output existing_;
    std::string temporary_;  // the temporary's name within dir_, once it has one
    int tracking_slot_ = -1;
    std::uint64_t reserved_ = 0, written_ = 0, synced_ = 0;
    space_promise promised_;  // space counted for this output on its file system, see reserve()
    bool failed_ = false;
    bool committed_ = false;
    bool looked_at_name_ = true;  // what stood at the name was looked at when the output was begun
};

}  // namespace filecrypt
