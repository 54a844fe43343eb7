// The host context on POSIX: with COMPUTERNAME unset the label is the node name up to its
// first dot, and the standard-output log seen through descriptor 1.
#include "state/hostcontext.h"

#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(HostContextMaking, WithoutAComputerNameTheNodeName) {
    const fs::path dir = fs::temp_directory_path();
    ::unsetenv("COMPUTERNAME");
    auto store = std::make_shared<SharedStateStore>(StateStore(dir / "state.json"));
    auto context = new_host_context(store, true, silent_host_log());
    // Unset, as on Linux: the node name, up to its first dot.
    struct utsname names;
    ASSERT_EQ(::uname(&names), 0);
    const std::string node = names.nodename;
    EXPECT_EQ(context->host_label, node.substr(0, node.find('.')));
}

TEST(HostLogs, StandardOutputLogWritesWholeLines) {
    // The log of serve and relay run goes to standard output: point it at a file here.
    char pattern[] = "/tmp/vesk-hostlog-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    std::fflush(stdout);
    const int saved = ::dup(1);
    ASSERT_EQ(::dup2(fd, 1), 1);
    auto log = stdout_host_log();
    log("relay: connected");
    log("push: sent");
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fd);
    std::ifstream in(pattern);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(pattern);
    EXPECT_EQ(text, "relay: connected\npush: sent\n");
}

}  // namespace
}  // namespace vesk
