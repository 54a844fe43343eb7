// Running the real program under an injected fault: a folder on a full disk (a 64 KiB tmpfs
// mounted in a private mount namespace, which needs root), a file size limit of zero with
// SIGXFSZ ignored (writes fail with EFBIG), or one failing call through the LD_PRELOAD
// library faultshim (the Nth write, fsync or rename under a path prefix fails with an errno);
// and what a test checks afterwards: a folder's files, byte for byte.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_run.h"
#include "support/strings.h"

namespace vesk::support {

// The size of the full disk.
inline constexpr std::string_view kFullDiskSize = "64k";

// Every plain file below `folder` (names relative to it) and its bytes.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file()) {
            files[std::filesystem::relative(it->path(), folder).string()] = read_file(it->path());
        }
    }
    return files;
}

// The names of a folder listing, for failure messages.
inline std::string names_of(const std::map<std::string, std::string>& files) {
    std::string out;
    for (const auto& [name, bytes] : files) out += name + " (" + std::to_string(bytes.size()) + ") ";
    return out;
}

// Whether a private mount namespace with a tmpfs can be made here (root, util-linux).
inline bool full_disk_available() {
    static const bool available = [] {
        const auto scratch = std::filesystem::temp_directory_path() /
                             ("vesk-unshare-probe-" + std::to_string(::getpid()));
        std::filesystem::create_directories(scratch);
        const auto probe = run_to_end(
            "/usr/bin/unshare",
            {"-m", "--propagation", "private", "/bin/sh", "-c",
             "mount -t tmpfs -o size=4k tmpfs \"$1\"", "sh", scratch.string()},
            {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, scratch, "probe");
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
        return probe.status == 0;
    }();
    return available;
}

// Runs `program args` with `folder` on a full 64 KiB tmpfs seeded with the folder's files:
// every write that needs a new block fails with ENOSPC. The tmpfs goes with the namespace, so
// the folder itself is untouched; what the run left in it is copied to `after`. Standard output
// and error are the program's own; an exit status of 97 means the disk could not be set up.
inline RunOutcome run_on_full_disk(const std::string& program, const std::vector<std::string>& args,
                                   std::map<std::string, std::string> env,
                                   const std::filesystem::path& folder,
                                   const std::filesystem::path& after,
                                   const std::filesystem::path& scratch, const std::string& tag) {
    const std::string script =
        "dir=$1; after=$2; seed=$2.seed; shift 2\n"
        "mkdir -p \"$seed\" \"$dir\" && cp -a \"$dir/.\" \"$seed/\" || exit 97\n"
        "mount -t tmpfs -o size=" + std::string(kFullDiskSize) + ",mode=0700 tmpfs \"$dir\" || exit 97\n"
        "cp -a \"$seed/.\" \"$dir/\" || exit 97\n"
        "dd if=/dev/zero of=\"$dir/.fill\" bs=4096 2>/dev/null\n"
        "\"$@\"; rc=$?\n"
        "rm -f \"$dir/.fill\"\n"
        "mkdir -p \"$after\" && cp -a \"$dir/.\" \"$after/\" || exit 97\n"
        "rm -rf \"$seed\"\n"
        "exit $rc\n";
    std::vector<std::string> wrapped{"-m", "--propagation", "private", "/bin/sh", "-c", script,
                                     "sh", folder.string(), after.string(), program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return run_to_end("/usr/bin/unshare", wrapped, env, scratch, tag);
}

// Runs `program args` with a file size limit of zero and SIGXFSZ ignored: every write that
// would make a file longer fails with EFBIG. The program's standard output and error both
// arrive in `err`, in the order written (a file could not take them); `out` stays empty.
inline RunOutcome run_with_no_file_size(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env,
                                        const std::filesystem::path& scratch,
                                        const std::string& tag) {
    const std::string script =
        "{ ( trap '' XFSZ; ulimit -f 0; exec \"$@\" ) 2>&1; echo \"exit status $?\"; } | cat\n";
    std::vector<std::string> wrapped{"-c", script, "sh", program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    RunOutcome outcome = run_to_end("/bin/sh", wrapped, env, scratch, tag);
    const auto mark = outcome.out.rfind("exit status ");
    outcome.status = mark == std::string::npos ? -1 : std::stoi(outcome.out.substr(mark + 12));
    outcome.err = outcome.out.substr(0, mark == std::string::npos ? outcome.out.size() : mark);
    outcome.out.clear();
    return outcome;
}

#ifdef VESK_FAULTSHIM
// One failing call through faultshim (the path of the library comes from the build).
struct ShimFault {
    std::string call;       // "write", "fsync" or "rename"
    std::string prefix;     // the path prefix the call's file lies under
    int nth = 1;
    int error = 5;          // EIO
};

// The environment that loads faultshim with `fault`; the library reports each fault it made
// as a line of `log`.
inline std::map<std::string, std::string> with_shim_fault(std::map<std::string, std::string> env,
                                                          const ShimFault& fault,
                                                          const std::filesystem::path& log) {
    env["LD_PRELOAD"] = VESK_FAULTSHIM;
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    env["VESK_FAULT_CALL"] = fault.call;
    env["VESK_FAULT_PREFIX"] = fault.prefix;
    env["VESK_FAULT_NTH"] = std::to_string(fault.nth);
    env["VESK_FAULT_ERRNO"] = std::to_string(fault.error);
    env["VESK_FAULT_LOG"] = log.string();
    return env;
}
#endif

}  // namespace vesk::support
