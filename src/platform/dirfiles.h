// Files made and linked inside a directory held open, so that a name is always created in the
// directory that was checked and not in one put in its place since; directories opened without
// following a link; read-only mappings of open files. dirfiles_posix.cpp implements them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace vesk::platform {

// Each missing directory of `path` (mode 0777 before the umask); an existing directory, also
// one reached through a link, is fine.
Result<void> create_directories(std::string_view path);

// The directory at `path` for reading; fails (ELOOP) when the last name is a link and
// (ENOTDIR) when it is no directory.
Result<File> open_directory_no_follow(std::string_view path);

// A new file `name` in the open directory, read and write, with `mode`: fails when the name
// exists (a link under the name included).
Result<File> create_file_in(const File& directory, const std::string& name, unsigned mode);

// A second name `name` in the open directory for the open file; fails with
// ErrorKind::AlreadyExists when the name is taken.
Result<void> link_file_into(const File& file, const File& directory, const std::string& name);

// The first `length` bytes of an open file mapped read-only; unmapped when dropped.
class ReadOnlyMapping {
public:
    static Result<ReadOnlyMapping> map(const File& file, std::size_t length);
    ReadOnlyMapping(ReadOnlyMapping&& other) noexcept;
    ReadOnlyMapping& operator=(ReadOnlyMapping&&) = delete;
    ReadOnlyMapping(const ReadOnlyMapping&) = delete;
    ~ReadOnlyMapping();

    std::string_view bytes() const { return {static_cast<const char*>(address_), length_}; }

private:
    ReadOnlyMapping(void* address, std::size_t length) : address_(address), length_(length) {}
    void* address_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace vesk::platform
