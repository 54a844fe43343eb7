// Server start-up and the accept loops.
#include "server/server.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/clock.h"
#include "async/taskguard.h"
#include "base/console.h"
#include "runtime/childcmd.h"
#include "runtime/runtime.h"
#include "server/gatewaytasks.h"
#include "server/serveconn.h"
#include "tavro/locator.h"
#include "workspace/agentwarmup.h"

namespace vesk {

namespace {

using asio::ip::tcp;

// Connections accepted in one go before the loop lets other work on its thread run.
constexpr int kAcceptBurst = 64;

bool present(const std::optional<Path>& path) { return path && !path->empty(); }

void log_line(std::string line) {
    line.push_back('\n');
    std_console().out(line);
}

Result<TlsServerConfigPtr> tls_config_for(const ServerState& state) {
    const bool have_cert = present(state.cert);
    const bool have_key = present(state.key);
    if (have_cert && have_key) {
        auto chain = TRY(read_pem_certificates(*state.cert));
        return build_tls_server_config(chain, *state.key);
    }
    if (have_cert || have_key) {
        return fail("a certificate and its private key go together: give both, or neither");
    }
    if (!state.insecure) {
        return fail("no certificate to serve TLS with, and plain HTTP was not allowed");
    }
    return TlsServerConfigPtr();
}

Result<void> check_plain_http_addresses(const std::string& bind,
                                        const std::vector<platform::SocketAddress>& addresses) {
    for (const auto& address : addresses) {
        if (!platform::is_loopback(address)) {
            return fail("refusing to serve plaintext on " + bind + ": it resolves to " +
                        platform::address_text(address) + ", which is not a loopback address");
        }
    }
    return ok();
}

Result<std::vector<tcp::acceptor>> open_listeners(
    const std::vector<platform::SocketAddress>& addresses, const Executor& workers) {
    std::vector<tcp::acceptor> listeners;
    for (const auto& address : addresses) {
        auto socket = TRY(platform::open_listening_socket(address));
        tcp::acceptor acceptor(workers);
        asio::error_code ec;
        acceptor.assign(address.v6 ? tcp::v6() : tcp::v4(), socket.native(), ec);
        if (ec) return asio_error(ec);
        socket.release();
        listeners.push_back(std::move(acceptor));
    }
    return listeners;
}

void report_connection_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: a connection task failed: %s\n", e.what());
    } catch (...) {
        std::fputs("vesk: a connection task failed\n", stderr);
    }
    std::fflush(stderr);
}

// Hands the accepted descriptor to a socket on a new strand and starts its task there. The
// task is not tracked: it ends with its connection.
void start_connection(platform::Socket accepted, bool v6, const ServerStatePtr& state,
                      const TlsServerConfigPtr& tls) {
    // A connection accepted while the runtime shuts down is not served: `accepted` closes it.
    Runtime* runtime = Runtime::current();
    if (!runtime) return;
    platform::tune_accepted_socket(accepted.native());
    // The next worker in turn carries the connection.
    tcp::socket socket(asio::make_strand(runtime->executor()));
    asio::error_code ec;
    socket.assign(v6 ? tcp::v6() : tcp::v4(), accepted.native(), ec);
    if (ec) return;  // `accepted` still owns the descriptor and closes it
    accepted.release();
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(std::move(socket), state, tls),
                   report_connection_failure);
}

// An accept loop whose end (or abort) the `ended` sender reports by going away.
awaitable<void> watched_accept_loop(tcp::acceptor listener, ServerStatePtr state,
                                    TlsServerConfigPtr tls, HandoffSender<bool> ended) {
    auto loop = accept_loop(std::move(listener), std::move(state), std::move(tls));
    co_await std::move(loop);
    (void)ended;
}

}  // namespace

awaitable<Result<std::vector<platform::SocketAddress>>> listen_addresses(std::string bind,
                                                                         std::uint16_t port) {
    if (bind.empty()) {
        co_return std::vector<platform::SocketAddress>{platform::ipv4_any(port),
                                                       platform::ipv6_any(port)};
    }
    auto lookup = spawn_blocking([bind, port] { return platform::resolve_tcp(bind, port); });
    auto found = co_await std::move(lookup);
    if (!found) co_return found.release_error();
    co_return found.release_value();
}

awaitable<Result<StartedServer>> start_server(ServerStatePtr state) {
    auto tls = tls_config_for(*state);
    if (!tls) co_return tls.release_error();

    const std::string where = state->bind.empty() ? "every address" : state->bind;
    const std::string listen_context =
        "cannot listen on " + where + " port " + std::to_string(state->port);
    auto lookup = listen_addresses(state->bind, state->port);
    auto addresses = co_await std::move(lookup);
    if (!addresses) co_return std::move(addresses).context(listen_context).release_error();
    if (!*tls) {
        auto plain_ok = check_plain_http_addresses(state->bind, *addresses);
        if (!plain_ok) co_return plain_ok.release_error();
    }
    auto listeners = open_listeners(*addresses, Runtime::current()->executor());
    if (!listeners) co_return std::move(listeners).context(listen_context).release_error();
    co_return StartedServer{tls.release_value(), listeners.release_value()};
}

awaitable<void> run_server(ServerStatePtr state, StartedServer server) {
    start_agent_kinds_warmup();
    const auto tavro = tavro_binary_path(state->tavro);
    log_line("vesk listening on " + std::string(state->tls ? "https" : "http") + "://" +
             state->bind + ":" + std::to_string(state->port) +
             "  (tavro: " + (tavro ? *tavro : std::string("NOT FOUND")) + ")");

    auto ex = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<Handoff<bool>>> ends;
    std::vector<TaskGuard> loops;  // declared last: aborted first when this frame goes
    for (auto& listener : server.listeners) {
        ends.push_back(std::make_unique<Handoff<bool>>(ex));
        loops.push_back(spawn(watched_accept_loop(std::move(listener), state, server.tls,
                                                  ends.back()->sender())));
    }
    for (auto& end : ends) {
        auto wait = end->wait();
        auto ended = co_await std::move(wait);
        (void)ended;
    }
}

awaitable<void> accept_loop(tcp::acceptor listener, ServerStatePtr state,
                            TlsServerConfigPtr tls) {
    asio::error_code where_ec;
    const bool v6 = listener.local_endpoint(where_ec).protocol() == tcp::v6();
    int burst = 0;
    for (;;) {
        auto next = platform::accept_connection(listener.native_handle());
        if (next && *next) {
            start_connection(std::move(**next), v6, state, tls);
            if (++burst == kAcceptBurst) {
                burst = 0;
                auto here = co_await asio::this_coro::executor;
                co_await asio::post(here, use_awaitable);
            }
            continue;
        }
        burst = 0;
        asio::error_code ec;
        if (next) {  // nothing pending: wait until a connection arrives
            co_await listener.async_wait(tcp::acceptor::wait_read,
                                         asio::redirect_error(use_awaitable, ec));
            co_await rethrow_if_cancelled(ec);
            if (!ec) continue;
        }
        const std::string text = next ? asio_error(ec).text() : next.error().text();
        log_line("accept error: " + text);
        auto pause = sleep_for(real_clock(), kAcceptErrorPause);
        co_await std::move(pause);
    }
}

}  // namespace vesk
