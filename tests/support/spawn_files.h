// Starting a program with exactly the environment given, standard input empty, its two output
// streams in files and no other descriptor: what the tests' child runs and the benchmarks'
// children share. Free of gtest, so the benchmarks can include it.
#pragma once

#include <fcntl.h>
#include <spawn.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vesk::support {

// `program` with `args` and exactly the environment `env`, its descriptors set up by
// `actions`. The child's id, or -1 when it could not start (then `*error`, when given, is the
// code).
inline int spawn_program(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const posix_spawn_file_actions_t& actions,
                         int* error = nullptr) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    if (rc != 0 && error != nullptr) *error = rc;
    return rc == 0 ? pid : -1;
}

// The same with standard input empty and the two output streams in the files `out` and `err`.
inline int spawn_with_output_files(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const std::filesystem::path& out, const std::filesystem::path& err,
                                   int* error = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Nothing else of the test's (or of what started the test): the descriptor tests look at
    // everything the child holds.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int pid = spawn_program(program, args, env, actions, error);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace vesk::support
