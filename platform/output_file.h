// A file written whole or not at all. The data goes to a temporary file in
// the target's own directory, which is renamed over the target only once it
// is complete and on disk. So a link at the target's name is replaced, never
// followed, and a write that fails (a full disk, an I/O error) leaves the old
// file as it was and no partial file beside it.
#pragma once

#include <cstdio>
#include <string>

namespace kivo {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // discards a file that was not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file for `path`. False, with a one-line reason
    // in `error`, when it cannot be created or `path` names a directory.
    // An OutputFile still open from before is discarded first.
    bool open(const std::string& path, std::string& error);

    bool is_open() const { return file_ != nullptr; }

    // The stdio stream to write through (binary; null when not open).
    std::FILE* file() { return file_; }

    // The target's name, and the temporary file's, for writers that open
    // the file by its name themselves (they must close it before commit).
    const std::string& path() const { return path_; }
    const std::string& temp_path() const { return temp_path_; }

    // Flushes, syncs and closes the temporary file and renames it over the
    // target. False, with the reason in `error` and the temporary file
    // removed, when any of these fails or a write before it failed.
    bool commit(std::string& error);

    // Closes and removes the temporary file; the target is left untouched.
    void discard();

    // Leaves the sync of the directory after the rename to the caller
    // (sync_directory), for a writer that puts many files into one
    // directory: one sync at the end makes all their renames durable.
    void defer_directory_sync() { sync_directory_ = false; }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string temp_path_;
    unsigned mode_ = 0644;  // permissions the committed file gets
    bool sync_directory_ = true;
};

// Makes the renames into `dir` ("" for the working directory) durable.
void sync_directory(const std::string& dir);

// True when both paths name one existing file (the same device and inode),
// following links; false when either does not exist.
bool same_file(const std::string& a, const std::string& b);

// The kind of file at a path, for refusing inputs that are not plain files.
enum class FileKind { missing, regular, directory, other };
FileKind file_kind(const std::string& path);

}  // namespace kivo
