// python3 as a byte-exact oracle: a script run on an input, its standard output back.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk::support {

namespace detail {

// `input` goes in and the output comes back through files in `dir`.
inline std::string run_python_in(const std::filesystem::path& dir,
                                 const std::filesystem::path& script_path, const std::string& input) {
    write_file(dir / "in", input);
    const std::string cmd = "python3 '" + script_path.string() + "' < '" + (dir / "in").string() +
                            "' > '" + (dir / "out").string() + "'";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(status, 0) << cmd;
    return read_file(dir / "out");
}

}  // namespace detail

// Runs the python3 script `script` with `input` on its standard input and returns its standard
// output. Script, input and output pass through files in a private temporary directory; a
// non-zero exit status is a test failure.
inline std::string run_python(const std::string& script, const std::string& input) {
    const TempDir dir("vesk-python-oracle");
    EXPECT_TRUE(dir.made());
    write_file(dir.path() / "script.py", script);
    return detail::run_python_in(dir.path(), dir.path() / "script.py", input);
}

// The same for a script kept in a file of its own (tests/fakes/...).
inline std::string run_python_file(const std::filesystem::path& script_path, const std::string& input) {
    const TempDir dir("vesk-python-oracle");
    EXPECT_TRUE(dir.made());
    return detail::run_python_in(dir.path(), script_path, input);
}

// Runs `python3 -c code args...` and returns its standard output; a failed start or a non-zero
// exit throws, with python's standard error.
inline std::string run_python_args(const std::string& code, const std::vector<std::string>& args = {}) {
#if defined(_WIN32)
    (void)code;
    (void)args;
    throw std::runtime_error("python3 cannot be run from the Windows tests");
#else
    platform::ChildOptions o;
    o.program = "python3";
    o.args = {"-c", code};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto child = platform::ChildProcess::spawn(o);
    if (!child) throw std::runtime_error(child.error().text());
    auto out = child->wait_with_output_blocking(std::chrono::seconds(60), 64 << 20);
    if (!out || !out->status.success())
        throw std::runtime_error("python3 failed: " + (out ? out->err : out.error().text()));
    return out->out;
#endif
}

// Whether python3 with its json module can be run at all. Never from the Windows tests: the
// python3 here is a Linux program, whose output a Windows program under Wine does not get.
inline bool have_python() {
#if defined(_WIN32)
    return false;
#endif
    static const bool present = std::system("python3 -c 'import json' >/dev/null 2>&1") == 0;
    return present;
}

}  // namespace vesk::support

// Skips the test where python3 cannot be run: in the Windows tests, whose python3 would be a
// Linux program.
#define VESK_SKIP_WITHOUT_PYTHON()            \
    if (!::vesk::support::have_python())      \
    GTEST_SKIP() << "python3 cannot be run (from a Windows test it is a Linux program)"
