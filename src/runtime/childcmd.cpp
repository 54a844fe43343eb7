#include "runtime/childcmd.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <tuple>

#include "base/pemsections.h"
#include "base/pytext.h"
#include "platform/env.h"
#include "state/paths.h"
#include "state/platform_fs.h"

namespace vesk {

namespace {

using platform::ChildOptions;
using platform::ChildProcess;

// "10 s", or "250 ms" for a limit that is not whole seconds.
std::string duration_text(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    if (d % seconds(1) == nanoseconds::zero()) return std::to_string(duration_cast<seconds>(d).count()) + " s";
    return std::to_string(duration_cast<milliseconds>(d).count()) + " ms";
}

}  // namespace

awaitable<ChildRun> run_child(ChildOptions options, std::chrono::nanoseconds limit,
                              const Clock& clock, std::size_t cap) {
    ChildRun run;
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) {
        run.failure = ChildRunFailure::StartFailed;
        run.error = spawned.release_error();
        co_return run;
    }
    ChildProcess child = spawned.release_value();
    SteadyTime deadline = clock.now() + limit;
    std::optional<Result<ChildOutput>> outcome;
    if (&clock == &real_clock()) {
        // The collection keeps the deadline itself, on the timer it already has: no second
        // timer and no race of two operations for every child.
        auto work = child.wait_with_output(cap, deadline);
        auto collected = co_await std::move(work);
        const bool timed_out = !collected && collected.error().kind() == ErrorKind::TimedOut;
        if (!timed_out) outcome.emplace(std::move(collected));
    } else {
        auto work = child.wait_with_output(cap);
        auto race = with_deadline(clock, deadline, std::move(work));
        auto raced = co_await std::move(race);
        if (raced) outcome.emplace(std::move(*raced));
    }
    if (!outcome) {
        (void)child.kill();
        run.failure = ChildRunFailure::TimedOut;
        run.error = fail(options.program + " did not finish in time", ErrorKind::TimedOut);
        co_return run;
    }
    if (!*outcome) {
        run.error = outcome->release_error();
        run.failure = run.error.kind() == ErrorKind::InvalidData ? ChildRunFailure::OutputTooLarge
                                                                  : ChildRunFailure::WaitFailed;
        co_return run;
    }
    run.output = outcome->release_value();
    co_return run;
}

awaitable<std::optional<ChildOutput>> run_with_timeout(std::string program,
                                                       std::vector<std::string> args,
                                                       std::chrono::nanoseconds limit,
                                                       const Clock& clock) {
    ChildOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    auto running = run_child(std::move(options), limit, clock);
    auto run = co_await std::move(running);
    if (!run.finished()) co_return std::nullopt;
    co_return std::move(run.output);
}

Result<ChildOutput> run_command_output(
    const std::string& program, const std::vector<std::string>& args, std::chrono::nanoseconds limit,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
    ChildOptions options;
    options.program = program;
    options.args = args;
    if (!extra_env.empty()) {
        auto env = platform::environment_snapshot();
        for (const auto& [name, value] : extra_env) platform::set_environment_entry(env, name, value);
        options.env = std::move(env);
    }
    auto child = TRY(ChildProcess::spawn(options));
    auto output = child.wait_with_output_blocking(limit, kChildOutputLimit);
    if (!output && output.error().kind() == ErrorKind::TimedOut) {
        return fail(program + " did not finish within " + duration_text(limit), ErrorKind::TimedOut);
    }
    return output;
}

std::optional<std::pair<Path, Path>> fetch_tailscale_cert(std::string_view dns_name) {
    auto path = platform::get_env("PATH");
    if (!path) return std::nullopt;
    auto program = which_in("tailscale", *path, std::nullopt, [](const std::string& candidate) {
        auto attrs = platform::stat_path(utf8_path(candidate));
        return attrs.ok() && attrs->regular;
    });
    if (!program) return std::nullopt;
    constexpr std::string_view kSuffix = ".ts.net";
    if (dns_name.size() < kSuffix.size() ||
        dns_name.substr(dns_name.size() - kSuffix.size()) != kSuffix) {
        return std::nullopt;
    }
    Path dir = config_dir() / "tavro-mobile";
    Path cert = dir / "ts-cert.pem";
    Path key = dir / "ts-key.pem";
    if (!ensure_private_dir(dir)) return std::nullopt;
    auto output = run_command_output(
        *program, {"cert", "--cert-file", path_utf8(cert), "--key-file", path_utf8(key), std::string(dns_name)},
        kTailscaleCertTimeout);
    if (!output) return std::nullopt;
    if (output->status.success()) return std::make_pair(cert, key);
    std::fwrite(output->err.data(), 1, output->err.size(), stderr);
    std::fflush(stderr);
    return std::nullopt;
}

Result<std::vector<std::string>> read_pem_certificates(const Path& path) {
    auto bytes = TRY(platform::read_user_file(path, kPemFileMaxBytes));
    std::vector<std::string> certificates;
    const PemWalk walk = walk_pem_sections(
        bytes, [&](std::string_view label, const unsigned char* der, long length) {
            if (label == "CERTIFICATE") {
                certificates.emplace_back(reinterpret_cast<const char*>(der),
                                          static_cast<std::size_t>(length));
            }
            return true;
        });
    if (walk == PemWalk::malformed) return fail(path_utf8(path) + ": malformed PEM section");
    if (!certificates.empty()) return certificates;
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(bytes.size()));
    ERR_clear_error();
    if (parsed) {
        X509_free(parsed);
        return std::vector<std::string>{std::move(bytes)};
    }
    return fail(path_utf8(path) + ": no certificate found");
}

std::optional<std::string> first_pem_certificate(const Path& path) {
    auto certificates = read_pem_certificates(path);
    if (!certificates) return std::nullopt;
    return std::move(certificates->front());
}

std::string python_oserror_text(int code, std::string_view filename) {
    return "[Errno " + std::to_string(code) + "] " + platform::os_error_message(code) + ": " +
           py_repr_str(filename);
}

std::string spawn_failure_text(const Error& error, std::string_view program) {
    if (error.os_code() == 0) return error.text();
    return "[Errno " + std::to_string(error.os_code()) + "] " + error.text() + ": " +
           py_repr_str(program);
}

}  // namespace vesk
