// Repositories made with the real git for tests: `git -C <dir> ...` commands, a folder made a
// repository, and everything in it committed under a fixed identity.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vesk::support {

// `git -C '<dir>' <args>` through the shell; a test failure unless it exits 0.
inline void git_in(const std::string& dir, const std::string& args) {
    const std::string command = "git -C '" + dir + "' " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Makes `dir` (and what is missing above it) a new repository.
inline void git_init(const std::string& dir) {
    std::filesystem::create_directories(dir);
    git_in(dir, "init -q");
}

// Commits every file of the work tree (none is fine).
inline void git_commit_all(const std::string& dir) {
    git_in(dir, "add -A");
    git_in(dir, "-c user.name=t -c user.email=t@e commit -q --allow-empty -m c");
}

}  // namespace vesk::support
