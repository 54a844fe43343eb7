// A private temporary directory that lives as long as its owner.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vesk::support {

// A fresh directory "<temporary folder>/<prefix>-XXXXXX", mode 0700 (mkdtemp), removed with
// all it holds when this goes. A directory that cannot be made is a test failure and leaves
// path() empty; fixtures ASSERT made() in SetUp so no test body runs without one.
class TempDir {
public:
    explicit TempDir(std::string_view prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (make_unique_dir(pattern)) {
            path_ = pattern;
        } else {
            ADD_FAILURE() << "cannot make a temporary directory " << pattern << ": "
                          << std::strerror(errno);
        }
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        // A test may have taken the owner's rights away from the directory itself.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool made() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    // Replaces the trailing XXXXXX of `pattern` and makes that directory, which must be new.
    static bool make_unique_dir(std::string& pattern) {
#if defined(_WIN32)
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            for (std::size_t i = pattern.size() - 6; i < pattern.size(); ++i) {
                pattern[i] = kLetters[random() % (sizeof kLetters - 1)];
            }
            std::error_code ec;
            if (std::filesystem::create_directory(pattern, ec)) return true;
            if (ec) return false;
        }
        errno = EEXIST;
        return false;
#else
        return ::mkdtemp(pattern.data()) != nullptr;
#endif
    }

    std::filesystem::path path_;
};

}  // namespace vesk::support
