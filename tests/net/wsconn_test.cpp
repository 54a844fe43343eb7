#include "net/wsconn.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tlsserver.h"
#include "runtime/childcmd.h"
#include "runtime/runtime.h"
#include "support/certs.h"
#include "support/runtime.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using asio::ip::tcp;
using support::hex;

// How long the raw peer waits for bytes before the test fails instead of hanging.
constexpr int kPeerReadTimeoutSeconds = 20;

constexpr int kSmallBufferBytes = 4096;

constexpr WsMaskKey kKey{0x11, 0x9c, 0x42, 0xe7};

std::string client_frame(std::string_view payload, std::uint8_t opcode, bool fin = true) {
    return encode_ws_frame(payload, opcode, &kKey, fin);
}

// A frame as the raw peer reads it, parsed independently of the decoder under test.
struct RawFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::string key;
    std::string payload;  // unmasked
};

// The blocking far end of a connection under test.
class RawPeer {
public:
    explicit RawPeer(tcp::socket socket) : socket_(std::move(socket)) {
        timeval tv{kPeerReadTimeoutSeconds, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

    std::string read_exact(std::size_t n) {
        std::string out(n, '\0');
        asio::error_code ec;
        const std::size_t got = asio::read(socket_, asio::buffer(out), ec);
        EXPECT_FALSE(ec) << ec.message() << " after " << got << " of " << n << " bytes";
        out.resize(got);
        return out;
    }

    RawFrame read_frame() {
        RawFrame f;
        const std::string h = read_exact(2);
        if (h.size() < 2) return f;
        const auto b0 = static_cast<unsigned char>(h[0]);
        const auto b1 = static_cast<unsigned char>(h[1]);
        f.fin = (b0 & 0x80) != 0;
        f.opcode = b0 & 0x0F;
        f.masked = (b1 & 0x80) != 0;
        std::uint64_t n = b1 & 0x7F;
        if (n == 126 || n == 127) {
            const std::string ext = read_exact(n == 126 ? 2 : 8);
            n = 0;
            for (unsigned char c : ext) n = (n << 8) | c;
        }
        if (f.masked) f.key = read_exact(4);
        f.payload = read_exact(static_cast<std::size_t>(n));
        if (f.masked) {
            for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
        }
        return f;
    }

    // Everything up to the end of the stream.
    std::string read_to_end() {
        std::string out;
        char buf[4096];
        for (;;) {
            asio::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
            out.append(buf, n);
            if (ec == asio::error::eof) return out;
            if (ec) {
                ADD_FAILURE() << "peer read: " << ec.message();
                return out;
            }
        }
    }

    void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }
    void close() { socket_.close(); }

private:
    tcp::socket socket_;
};

class WsConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt_ = support::make_runtime(2);
        ASSERT_TRUE(rt_);
    }
    void TearDown() override { rt_.reset(); }

    Executor new_strand() { return asio::make_strand(rt_->executor()); }

    // A loopback TCP connection: the gateway's end as a byte stream on a strand of its own,
    // and the far end.
    // With `small_buffers` the kernel holds only a few KiB in flight, so writes wait for the
    // peer to read.
    std::pair<ByteStreamPtr, tcp::socket> connected_pair(bool small_buffers = false) {
        tcp::acceptor acceptor(peer_ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket far(new_strand());
        if (small_buffers) {
            far.open(tcp::v4());
            far.set_option(asio::socket_base::receive_buffer_size(kSmallBufferBytes));
        }
        far.connect(acceptor.local_endpoint());
        tcp::socket near(new_strand());
        acceptor.accept(near);
        if (small_buffers) near.set_option(asio::socket_base::send_buffer_size(kSmallBufferBytes));
        return {plain_tcp_stream(std::move(near)), std::move(far)};
    }

    std::pair<WsConnectionPtr, std::unique_ptr<RawPeer>> server_with_raw_client(std::string buffered = {},
                                                                                 bool small_buffers = false) {
        auto [stream, far] = connected_pair(small_buffers);
        auto conn = make_ws_connection(stream, std::move(buffered), WsRole::server);
        // The far socket was made on a runtime strand; the peer only uses it synchronously.
        return {conn, std::make_unique<RawPeer>(std::move(far))};
    }

    // Runs `task` on `ex` and waits for its value.
    template <class T>
    T run_on(const Executor& ex, awaitable<T> task) {
        // The future needs a default-constructible value; Result has none.
        auto wrapped = [](awaitable<T> t) -> awaitable<std::optional<T>> {
            T value = co_await std::move(t);
            co_return std::optional<T>(std::move(value));
        };
        return *asio::co_spawn(ex, wrapped(std::move(task)), asio::use_future).get();
    }
    void run_on(const Executor& ex, awaitable<void> task) {
        asio::co_spawn(ex, std::move(task), asio::use_future).get();
    }
    template <class T>
    std::future<T> start_on(const Executor& ex, awaitable<T> task) {
        return asio::co_spawn(ex, std::move(task), asio::use_future);
    }

    WsRecvResult recv(const WsConnectionPtr& conn) { return run_on(conn->executor(), ws_recv_message(conn)); }
    WsSendResult send(const WsConnectionPtr& conn, std::string payload, std::uint8_t opcode) {
        return run_on(new_strand(), ws_send_message(conn, std::move(payload), opcode));
    }

    asio::io_context peer_ctx_;
    std::unique_ptr<Runtime> rt_;
};

std::string describe(const WsRecvResult& r) {
    if (const auto* m = std::get_if<WsMessage>(&r)) return "message " + std::to_string(m->opcode) + " " + m->payload.substr(0, 40);
    if (std::holds_alternative<WsEnd>(r)) return "end";
    return "error " + fmt_ws_error(std::get<WsError>(r));
}

const WsMessage& message_of(const WsRecvResult& r) {
    static const WsMessage none;
    const auto* m = std::get_if<WsMessage>(&r);
    EXPECT_TRUE(m) << describe(r);
    return m ? *m : none;
}

TEST_F(WsConnTest, ServerRoleReadsBufferedBytesFirstAndNeverMasks) {
    const std::string second = client_frame("second message", kWsOpBinary);
    // The HTTP loop read one whole frame and half of the next past the handshake.
    auto [conn, peer] = server_with_raw_client(client_frame("first", kWsOpText) + second.substr(0, 5));
    peer->send(second.substr(5));
    const auto first = recv(conn);
    EXPECT_EQ(message_of(first).payload, "first");
    EXPECT_EQ(message_of(first).opcode, kWsOpText);
    const auto next = recv(conn);
    EXPECT_EQ(message_of(next).payload, "second message");
    EXPECT_EQ(message_of(next).opcode, kWsOpBinary);

    EXPECT_TRUE(send(conn, "hi", kWsOpText).ok());
    EXPECT_EQ(hex(peer->read_exact(4)), "81026869");

    // 16385 bytes: two frames, 16384 with opcode 2 and no FIN, then 1 with opcode 0 and FIN.
    const std::string big(16385, 'b');
    EXPECT_TRUE(send(conn, big, kWsOpBinary).ok());
    const RawFrame a = peer->read_frame();
    const RawFrame b = peer->read_frame();
    EXPECT_FALSE(a.fin);
    EXPECT_EQ(a.opcode, kWsOpBinary);
    EXPECT_EQ(a.payload.size(), 16384u);
    EXPECT_FALSE(a.masked);
    EXPECT_TRUE(b.fin);
    EXPECT_EQ(b.opcode, kWsOpContinuation);
    EXPECT_EQ(b.payload, "b");
    EXPECT_FALSE(b.masked);
}

TEST_F(WsConnTest, ConcurrentSendsNeverInterleave) {
    auto [conn, peer] = server_with_raw_client();
    constexpr int kSenders = 4;
    constexpr int kMessages = 30;
    // Each message: 40000 bytes (three frames) of one byte value, or a short one in between,
    // so writes of several senders wait together and go out joined.
    std::vector<std::future<void>> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.push_back(start_on(new_strand(), [](WsConnectionPtr c, int s) -> awaitable<void> {
            for (int i = 0; i < kMessages; ++i) {
                const char fill = static_cast<char>(s * kMessages + i);
                const std::size_t size = i % 3 == 2 ? 10 : 40000;
                auto op = ws_send_message(c, std::string(size, fill), kWsOpBinary);
                auto sent = co_await std::move(op);
                EXPECT_TRUE(sent.ok());
            }
        }(conn, s)));
    }
    std::vector<int> next_of_sender(kSenders, 0);
    for (int m = 0; m < kSenders * kMessages; ++m) {
        RawFrame first = peer->read_frame();
        ASSERT_EQ(first.opcode, kWsOpBinary) << "message " << m;
        ASSERT_FALSE(first.payload.empty());
        const int id = static_cast<unsigned char>(first.payload[0]);
        const int s = id / kMessages;
        ASSERT_LT(s, kSenders);
        ASSERT_EQ(id % kMessages, next_of_sender[s]) << "sender " << s << " out of order";
        ++next_of_sender[s];
        std::string whole = first.payload;
        bool fin = first.fin;
        int frames = 1;
        while (!fin) {
            RawFrame more = peer->read_frame();
            ASSERT_EQ(more.opcode, kWsOpContinuation) << "another message came between fragments";
            whole += more.payload;
            fin = more.fin;
            ++frames;
        }
        const bool short_one = id % kMessages % 3 == 2;
        EXPECT_EQ(frames, short_one ? 1 : 3);
        EXPECT_EQ(whole, std::string(short_one ? 10 : 40000, static_cast<char>(id)));
    }
    for (auto& f : senders) f.get();
}

TEST_F(WsConnTest, PingInsideAFragmentedMessageIsAnswered) {
    auto [conn, peer] = server_with_raw_client();
    auto message = start_on(conn->executor(), ws_recv_message(conn));
    peer->send(client_frame("frag", kWsOpText, false) + client_frame("abc", kWsOpPing));
    const RawFrame pong = peer->read_frame();
    EXPECT_TRUE(pong.fin);
    EXPECT_EQ(pong.opcode, kWsOpPong);
    EXPECT_FALSE(pong.masked);
    EXPECT_EQ(pong.payload, "abc");
    peer->send(client_frame("", kWsOpPong) + client_frame("mented", kWsOpContinuation, true));
    const auto got = message.get();
    EXPECT_EQ(message_of(got).payload, "fragmented");
    EXPECT_EQ(message_of(got).opcode, kWsOpText);
}

TEST_F(WsConnTest, ThePeersCloseEndsTheStreamAndSilencesThisSide) {
    auto [conn, peer] = server_with_raw_client();
    peer->send(client_frame(ws_close_payload(1001) + "going away", kWsOpClose));
    EXPECT_TRUE(std::holds_alternative<WsEnd>(recv(conn)));
    EXPECT_TRUE(conn->closed());
    EXPECT_EQ(conn->peer_close_code(), std::optional<std::uint16_t>(1001));

    const auto sent = send(conn, "late", kWsOpText);
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().is_closed());
    EXPECT_EQ(fmt_ws_error(sent.error()), "websocket closed");
    run_on(new_strand(), ws_send_close(conn, 1000));
    EXPECT_TRUE(run_on(new_strand(), ws_shutdown(conn)).ok());
    EXPECT_EQ(hex(peer->read_to_end()), "") << "nothing is sent after the peer's Close";
}

TEST_F(WsConnTest, CloseGoesOutOnceAndAPingAfterItFailsTheReceive) {
    auto [conn, peer] = server_with_raw_client();
    auto one = start_on(new_strand(), ws_send_close(conn, 1000));
    auto two = start_on(new_strand(), ws_send_close(conn, 1011));
    one.get();
    two.get();
    EXPECT_TRUE(conn->closed());
    EXPECT_FALSE(conn->peer_close_code());
    EXPECT_TRUE(send(conn, "x", kWsOpBinary).error().is_closed());

    peer->send(client_frame("p", kWsOpPing));
    const auto r = recv(conn);
    ASSERT_TRUE(std::holds_alternative<WsError>(r)) << describe(r);
    EXPECT_TRUE(std::get<WsError>(r).is_closed());

    EXPECT_TRUE(run_on(new_strand(), ws_shutdown(conn)).ok());
    const std::string wire = peer->read_to_end();
    ASSERT_EQ(wire.size(), 4u) << hex(wire);
    EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x88);
    EXPECT_EQ(wire[1], 2);
    const std::string code = hex(wire.substr(2));
    EXPECT_TRUE(code == "03e8" || code == "03f3") << code;
}

TEST_F(WsConnTest, AfterShutdownSendsAreAborted) {
    auto [conn, peer] = server_with_raw_client();
    EXPECT_TRUE(send(conn, "before", kWsOpText).ok());
    EXPECT_TRUE(run_on(new_strand(), ws_shutdown(conn)).ok());
    EXPECT_EQ(peer->read_to_end(), encode_ws_frame("before", kWsOpText, nullptr, true));

    const auto sent = send(conn, "after", kWsOpText);
    ASSERT_FALSE(sent.ok());
    ASSERT_EQ(sent.error().kind(), WsError::Kind::io);
    EXPECT_EQ(fmt_ws_error(sent.error()), "connection aborted");
    const auto raw = run_on(new_strand(), ws_write_frame_bytes(conn, "xx"));
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error().text(), "connection aborted");
    const auto again = run_on(new_strand(), ws_shutdown(conn));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "connection aborted");
}

TEST_F(WsConnTest, ReadFailures) {
    struct Case {
        const char* name;
        std::string bytes;  // sent by the peer, which then ends its side
        WsError::Kind kind;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"unmasked frame", encode_ws_frame("x", kWsOpText, nullptr, true), WsError::Kind::protocol,
         "client frames must be masked"},
        {"unknown opcode", client_frame("", 3), WsError::Kind::protocol, "unsupported opcode 3"},
        {"continuation first", client_frame("x", kWsOpContinuation), WsError::Kind::protocol,
         "continuation without start frame"},
        {"long ping", client_frame(std::string(126, 'p'), kWsOpPing), WsError::Kind::protocol,
         "control frame too large"},
        {"ping without FIN", client_frame("p", kWsOpPing, false), WsError::Kind::protocol,
         "fragmented control frame"},
        {"end inside a frame", client_frame("abcdef", kWsOpText).substr(0, 7), WsError::Kind::io,
         "connection closed mid-frame"},
        {"end between frames", "", WsError::Kind::io, "connection closed mid-frame"},
    };
    for (const auto& c : cases) {
        auto [conn, peer] = server_with_raw_client();
        peer->send(c.bytes);
        peer->shutdown_send();
        const auto r = recv(conn);
        ASSERT_TRUE(std::holds_alternative<WsError>(r)) << c.name << ": " << describe(r);
        const auto& e = std::get<WsError>(r);
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(fmt_ws_error(e), c.text) << c.name;
        if (e.kind() == WsError::Kind::io) {
            EXPECT_EQ(e.io_error()->kind(), ErrorKind::UnexpectedEof);
        }
    }
}

// A peer that does not read holds the sender back once the write-ahead and the socket
// buffers are full; nothing is dropped, and everything arrives in order once it reads.
TEST_F(WsConnTest, APeerThatDoesNotReadHoldsTheSenderBack) {
    auto [conn, peer] = server_with_raw_client();
    constexpr int kMessages = 1024;  // 64 MiB in all, far beyond any socket buffer
    constexpr std::size_t kSize = 65536;
    std::atomic<int> sent{0};
    auto sender = start_on(new_strand(), [](WsConnectionPtr c, std::atomic<int>* count) -> awaitable<void> {
        for (int i = 0; i < kMessages; ++i) {
            std::string payload(kSize, static_cast<char>(i));
            auto op = ws_send_message(c, std::move(payload), kWsOpBinary);
            auto r = co_await std::move(op);
            EXPECT_TRUE(r.ok());
            ++*count;
        }
    }(conn, &sent));
    EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_LT(sent.load(), kMessages);
    for (int i = 0; i < kMessages; ++i) {
        std::string whole;
        for (bool fin = false; !fin;) {
            RawFrame f = peer->read_frame();
            whole += f.payload;
            fin = f.fin;
        }
        ASSERT_EQ(whole, std::string(kSize, static_cast<char>(i))) << "message " << i;
    }
    sender.get();
    EXPECT_EQ(sent.load(), kMessages);
}

TEST_F(WsConnTest, DroppingTheConnectionStillWritesWhatWasQueuedThenCloses) {
    auto [conn, peer] = server_with_raw_client({}, true);
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += encode_ws_frame(std::string(4096, static_cast<char>(i)), kWsOpBinary, nullptr, true);
    expected += encode_ws_frame(ws_close_payload(1000), kWsOpClose, nullptr, true);
    // Every send returns within the write-ahead while the peer reads nothing; then the last
    // holder lets go.
    run_on(new_strand(), [](WsConnectionPtr c) -> awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            auto op = ws_send_message(c, std::string(4096, static_cast<char>(i)), kWsOpBinary);
            auto sent = co_await std::move(op);
            EXPECT_TRUE(sent.ok());
        }
        auto close = ws_send_close(c, 1000);
        co_await std::move(close);
    }(std::exchange(conn, nullptr)));
    // The writer writes what the sends had queued, lets go of the stream, and the socket closes.
    const std::string got = peer->read_to_end();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

constexpr auto kAbortSeenWithin = std::chrono::seconds(5);

// A copy of the socket in another process (a shell that inherited it) keeps a closed socket
// open at the peer; an abort shuts it down both ways first, so the peer sees the end at once,
// and with no Close frame before it.
TEST_F(WsConnTest, AbortEndsTheStreamAtThePeerWhileACopyOfTheSocketLives) {
    tcp::acceptor acceptor(peer_ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket far(new_strand());
    far.connect(acceptor.local_endpoint());
    tcp::socket near(new_strand());
    acceptor.accept(near);
    const int copy = ::fcntl(near.native_handle(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(copy, 0);
    auto conn = make_ws_connection(plain_tcp_stream(std::move(near)), {}, WsRole::server);
    EXPECT_TRUE(send(conn, "before", kWsOpText).ok());
    ws_abort(conn);
    // What the peer reads until the end of the stream, within the limit.
    std::string got;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + kAbortSeenWithin;
    while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd p{far.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(far.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) ended = true;
        else got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(ended) << "the peer still sees the connection open";
    EXPECT_EQ(got, encode_ws_frame("before", kWsOpText, nullptr, true));
    EXPECT_FALSE(send(conn, "after", kWsOpText).ok());
    ::close(copy);
}

TEST_F(WsConnTest, ClientRoleMasksEveryFrameWithAFreshKey) {
    auto [stream, far] = connected_pair();
    auto conn = make_ws_connection(stream, {}, WsRole::client);
    RawPeer peer(std::move(far));
    const std::string payload(40000, 'm');
    EXPECT_TRUE(run_on(new_strand(), ws_send_text(conn, payload)).ok());
    std::vector<std::string> keys;
    std::string whole;
    for (int i = 0; i < 3; ++i) {
        const RawFrame f = peer.read_frame();
        EXPECT_TRUE(f.masked);
        EXPECT_EQ(f.opcode, i == 0 ? kWsOpText : kWsOpContinuation);
        EXPECT_EQ(f.fin, i == 2);
        keys.push_back(f.key);
        whole += f.payload;
    }
    EXPECT_EQ(whole, payload);
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    run_on(new_strand(), ws_send_close(conn, 1000));
    const RawFrame close = peer.read_frame();
    EXPECT_TRUE(close.masked);
    EXPECT_EQ(close.opcode, kWsOpClose);
    EXPECT_EQ(hex(close.payload), "03e8");
    // Unmasked frames from the server are accepted in this role.
    peer.send(encode_ws_frame("from server", kWsOpBinary, nullptr, true));
    EXPECT_EQ(message_of(run_on(conn->executor(), ws_recv_message(conn))).payload, "from server");
}

TEST_F(WsConnTest, ClientRoleAgainstServerRole) {
    tcp::acceptor acceptor(peer_ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client_socket(new_strand());
    client_socket.connect(acceptor.local_endpoint());
    tcp::socket server_socket(new_strand());
    acceptor.accept(server_socket);
    auto client = make_ws_connection(plain_tcp_stream(std::move(client_socket)), {}, WsRole::client);
    auto server = make_ws_connection(plain_tcp_stream(std::move(server_socket)), {}, WsRole::server);

    // The relay's reader task delivers every result until the end.
    std::mutex mutex;
    std::vector<WsRecvResult> delivered;
    auto reader = start_on(client->executor(), [](WsConnectionPtr c, std::mutex* m, std::vector<WsRecvResult>* out) -> awaitable<void> {
        auto task = ws_client_reader_task(c, kWsMaxFrameBytes, [m, out](WsRecvResult r) -> awaitable<bool> {
            std::lock_guard<std::mutex> lock(*m);
            out->push_back(std::move(r));
            co_return true;
        });
        co_await std::move(task);
    }(client, &mutex, &delivered));

    const std::string big(70000, 'z');
    EXPECT_TRUE(run_on(new_strand(), ws_send_text(client, "hello server")).ok());
    EXPECT_TRUE(run_on(new_strand(), ws_send_message(client, big, kWsOpBinary)).ok());
    EXPECT_EQ(message_of(recv(server)).payload, "hello server");
    const auto got_big = recv(server);
    EXPECT_TRUE(message_of(got_big).payload == big);

    EXPECT_TRUE(send(server, big + "!", kWsOpBinary).ok());
    EXPECT_TRUE(send(server, "bye", kWsOpText).ok());
    run_on(new_strand(), ws_send_close(server, 1000));
    reader.get();  // the reader task ended after the end of the stream

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_TRUE(message_of(delivered[0]).payload == big + "!");
    EXPECT_EQ(message_of(delivered[1]).payload, "bye");
    EXPECT_TRUE(std::holds_alternative<WsEnd>(delivered[2]));
    EXPECT_EQ(client->peer_close_code(), std::optional<std::uint16_t>(1000));
}

TEST_F(WsConnTest, ReaderTaskStopsWhenNobodyTakesResults) {
    auto [stream, far] = connected_pair();
    auto conn = make_ws_connection(stream, {}, WsRole::client);
    RawPeer peer(std::move(far));
    peer.send(encode_ws_frame("one", kWsOpText, nullptr, true) + encode_ws_frame("two", kWsOpText, nullptr, true));
    int calls = 0;
    run_on(conn->executor(), ws_client_reader_task(conn, kWsMaxFrameBytes, [&calls](WsRecvResult) -> awaitable<bool> {
               ++calls;
               co_return false;
           }));
    EXPECT_EQ(calls, 1);
    // The second message is still there for the next receive.
    EXPECT_EQ(message_of(recv(conn)).payload, "two");
}

// ---- a real third-party client ----

std::string websockets_python() {
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        const std::string cmd = std::string(candidate) + " -c 'import websockets' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return candidate;
    }
    return "";
}

constexpr const char* kPythonClient = R"PY(
import asyncio, sys, websockets

async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d/ws" % port, max_size=None,
                                  close_timeout=10, compression=None) as ws:
        await ws.send("hello")
        print("text", await ws.recv())
        big = bytes(range(256)) * 400
        await ws.send(big)
        got = await ws.recv()
        print("binary", len(got), got == big)
        await ws.send(["frag", "mented"])
        print("fragments", await ws.recv())
        pong = await ws.ping(b"hb")
        await asyncio.wait_for(pong, 10)
        print("pong")
        await ws.close(1000, "done")
    print("closed")

asyncio.run(main(int(sys.argv[1])))
)PY";

// The upgrade over a byte stream: reads the client's head, answers 101, gives the bytes read
// past the head.
awaitable<std::string> answer_handshake_on(ByteStreamPtr stream) {
    std::string head;
    std::size_t end;
    char buf[1024];
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        auto op = stream->read_some(buf, sizeof buf);
        auto n = co_await std::move(op);
        if (!n || *n == 0) {
            ADD_FAILURE() << "handshake read failed";
            co_return std::string();
        }
        head.append(buf, *n);
    }
    std::string key;
    for (const auto& line : support::split(head.substr(0, end), '\n')) {
        std::string lower = line;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.rfind("sec-websocket-key:", 0) == 0) key = line.substr(18);
    }
    EXPECT_FALSE(key.empty()) << head;
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + websocket_accept_key(key) + "\r\n\r\n";
    auto op = stream->write_all(answer);
    auto written = co_await std::move(op);
    EXPECT_TRUE(written.ok());
    co_return head.substr(end + 4);
}

// A python3 script run in a thread of its own against 127.0.0.1:`port`, both of its output
// streams in `dir`/out.
class PythonClient {
public:
    PythonClient(const std::string& python, const std::filesystem::path& dir, const char* script,
                 std::uint16_t port)
        : out_(dir / "out") {
        support::write_file(dir / "client.py", script);
        const std::string cmd = python + " '" + (dir / "client.py").string() + "' " +
                                std::to_string(port) + " > '" + out_.string() + "' 2>&1";
        thread_ = std::thread([cmd] { EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd; });
    }
    ~PythonClient() {
        if (thread_.joinable()) thread_.join();
    }
    PythonClient(const PythonClient&) = delete;
    PythonClient& operator=(const PythonClient&) = delete;

    // Waits for the script to end; what it printed.
    std::string output() {
        if (thread_.joinable()) thread_.join();
        return support::read_file(out_);
    }

private:
    std::filesystem::path out_;
    std::thread thread_;
};

// Echoes every message back until the peer's Close, then shuts down; gives the peer's code.
awaitable<std::optional<std::uint16_t>> echo(WsConnectionPtr conn) {
    for (;;) {
        auto op = ws_recv_message(conn);
        WsRecvResult r = co_await std::move(op);
        if (auto* m = std::get_if<WsMessage>(&r)) {
            auto back = ws_send_message(conn, std::move(m->payload), m->opcode);
            auto sent = co_await std::move(back);
            EXPECT_TRUE(sent.ok());
            continue;
        }
        EXPECT_TRUE(std::holds_alternative<WsEnd>(r)) << describe(r);
        break;
    }
    auto down = ws_shutdown(conn);
    auto done = co_await std::move(down);
    EXPECT_TRUE(done.ok());
    co_return conn->peer_close_code();
}

TEST_F(WsConnTest, PythonWebsocketsClientTalksToTheServerRole) {
    const std::string python = websockets_python();
    if (python.empty()) GTEST_SKIP() << "python3 websockets is missing";
    const support::TempDir dir("vesk-wsconn-python");
    ASSERT_TRUE(dir.made());

    tcp::acceptor acceptor(peer_ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    PythonClient client(python, dir.path(), kPythonClient, acceptor.local_endpoint().port());
    tcp::socket socket(new_strand());
    acceptor.accept(socket);
    const Executor strand = socket.get_executor();
    ByteStreamPtr stream = plain_tcp_stream(std::move(socket));
    std::string rest = run_on(strand, answer_handshake_on(stream));
    auto conn = make_ws_connection(stream, std::move(rest), WsRole::server);
    const auto code = run_on(conn->executor(), echo(conn));

    EXPECT_EQ(client.output(),
              "text hello\nbinary 102400 True\nfragments fragmented\npong\nclosed\n");
    EXPECT_EQ(code, std::optional<std::uint16_t>(1000));
}

constexpr const char* kPythonTlsClient = R"PY(
import asyncio, ssl, sys, websockets

async def main(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    async with websockets.connect("wss://127.0.0.1:%d/ws" % port, ssl=ctx, max_size=None,
                                  compression=None) as ws:
        msgs = [bytes([i % 256]) * (1000 + 397 * i) for i in range(300)]
        async def sender():
            for m in msgs:
                await ws.send(m)
        task = asyncio.create_task(sender())
        same = 0
        for m in msgs:
            same += (await ws.recv()) == m
        await task
        print("echoed", same, "of", len(msgs))
        await ws.close(1000)

asyncio.run(main(int(sys.argv[1])))
)PY";

// Over TLS the reader and the writer use the stream at the same time: the client sends while
// the server echoes.
TEST_F(WsConnTest, PythonWebsocketsClientOverTls) {
    const std::string python = websockets_python();
    if (python.empty()) GTEST_SKIP() << "python3 websockets is missing";
    const support::TempDir dir("vesk-wsconn-tls");
    ASSERT_TRUE(dir.made());
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    ASSERT_TRUE(support::make_self_signed_cert(cert, key, "localhost"));
    auto chain = read_pem_certificates(cert);
    ASSERT_TRUE(chain.ok());
    auto config = build_tls_server_config(*chain, key);
    ASSERT_TRUE(config.ok()) << config.error().text();

    tcp::acceptor acceptor(peer_ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    PythonClient client(python, dir.path(), kPythonTlsClient, acceptor.local_endpoint().port());
    tcp::socket socket(new_strand());
    acceptor.accept(socket);
    const Executor strand = socket.get_executor();
    auto stream = run_on(strand, tls_accept(*config, std::move(socket)));
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    std::string rest = run_on(strand, answer_handshake_on(*stream));
    auto conn = make_ws_connection(*stream, std::move(rest), WsRole::server);
    const auto code = run_on(conn->executor(), echo(conn));

    EXPECT_EQ(client.output(), "echoed 300 of 300\n");
    EXPECT_EQ(code, std::optional<std::uint16_t>(1000));
}

}  // namespace
}  // namespace vesk
