// Certificates made by the openssl tool, for the code that reads them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vesk::support {

// Runs a shell command line with its output thrown away; true when it exits with 0.
inline bool shell_ok(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A self-signed P-256 certificate for `common_name` at `cert`, its key at `key`, valid two days.
inline bool make_self_signed_cert(const std::filesystem::path& cert, const std::filesystem::path& key,
                                  const std::string& common_name) {
    return shell_ok("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                    " -subj /CN=" + common_name + " -keyout " + key.string() + " -out " + cert.string());
}

// A leaf certificate for host.example signed by a CA of its own named `ca_name`, so issuer and
// subject differ. Makes ca.pem, ca-key.pem, leaf.csr, leaf-key.pem and leaf.pem in `dir` and
// returns leaf.pem; every failing step is a test failure.
inline std::filesystem::path make_ca_signed_cert(const std::filesystem::path& dir,
                                                 const std::string& ca_name) {
    const std::string ca = (dir / "ca.pem").string();
    const std::string ca_key = (dir / "ca-key.pem").string();
    const std::string csr = (dir / "leaf.csr").string();
    const std::string leaf_key = (dir / "leaf-key.pem").string();
    const std::string leaf = (dir / "leaf.pem").string();
    EXPECT_TRUE(shell_ok("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                         " -subj /CN=" + ca_name + " -keyout " + ca_key + " -out " + ca));
    EXPECT_TRUE(shell_ok("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                         " -subj /CN=host.example -keyout " + leaf_key + " -out " + csr));
    EXPECT_TRUE(shell_ok("openssl x509 -req -days 2 -in " + csr + " -CA " + ca + " -CAkey " + ca_key +
                         " -CAcreateserial -out " + leaf));
    return leaf;
}

}  // namespace vesk::support
