/*
 * Exercises TClientSocket and its TCustomWinSocket against a Python test server and a bare
 * Listener, driving the event loop by hand through HandleEvents. Recorder hooks every event, so
 * tests can check the order of lookup, connecting, connect, read and disconnect, and every error
 * reported. The tests cover connect failures, settings locked while active, peer and local closes,
 * and large and queued sends. They also cover the bound on queued bytes, closing from another
 * thread, and TSpooledPacket's copying and advancing.
 */
#include <netinet/tcp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rdo/SocketComp.h"
#include "tests/rdo/RDOTestSupport.h"
#include "tests/support/TestServer.h"
#include "tests/support/WaitFor.h"

using testsupport::TestServer;
using testsupport::WaitFor;

namespace {

// Records the events of a client socket in order.
struct Recorder {
    // Event names in the order they fired; writes are only counted, since one send can raise
    // several.
    std::vector<std::string> events;
    // Each error's kind and code as the socket reported them, before the handler sets the code to
    // 0.
    std::vector<std::pair<TErrorEvent, int>> errors;
    std::string received;
    int writes = 0;

    void Hook(TClientSocket& s) {
        s.OnLookup = [this](TCustomSocket*, TCustomWinSocket*) { events.push_back("lookup"); };
        s.OnConnecting = [this](TCustomSocket*, TCustomWinSocket*) { events.push_back("connecting"); };
        s.OnConnect = [this](TCustomSocket*, TCustomWinSocket*) { events.push_back("connect"); };
        s.OnDisconnect = [this](TCustomSocket*, TCustomWinSocket*) { events.push_back("disconnect"); };
        s.OnWrite = [this](TCustomSocket*, TCustomWinSocket*) { ++writes; };
        // Each read takes all text available, so received holds the stream in arrival order.
        s.OnRead = [this](TCustomSocket*, TCustomWinSocket* w) {
            events.push_back("read");
            received += w->ReceiveText();
        };
        s.OnError = [this](TCustomSocket*, TCustomWinSocket*, TErrorEvent kind, int& code) {
            errors.push_back({kind, code});
            code = 0;
        };
    }
};

// Runs event handling in 10 ms rounds between checks of cond until it holds or budgetMs runs out,
// and returns whether it held; Recorder handlers run only inside these rounds.
bool Pump(TClientSocket& s, const std::function<bool()>& cond, int budgetMs = 5000) {
    return WaitFor(cond, std::chrono::milliseconds(budgetMs), [&s] { s.Socket()->HandleEvents(-1, 10); });
}

bool Has(const std::vector<std::string>& v, const std::string& what) {
    return std::find(v.begin(), v.end(), what) != v.end();
}

TEST(SocketComp, ConnectSendReceiveAndPeerClose) {
    // The server closes its side after one query, so the test sees a peer close.
    TestServer server("rdo_server.py", {"--close-after", "1"});
    TClientSocket s;
    Recorder r;
    r.Hook(s);
    s.SetAddress("127.0.0.1");
    s.SetPort(server.Port());
    s.SetActive(true);
    EXPECT_FALSE(s.Active());  // active only once the connect completes
    ASSERT_TRUE(Pump(s, [&] { return s.Active(); }));
    EXPECT_EQ(r.events, (std::vector<std::string>{"lookup", "connecting", "connect"}));
    EXPECT_EQ(s.Socket()->RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(s.Socket()->LocalAddress(), "127.0.0.1");
    EXPECT_GT(s.Socket()->LocalPort(), 0);
    EXPECT_FALSE(s.Socket()->LocalHost().empty());

    const std::string query = "C 0 idof \"DirectoryServer\";";
    EXPECT_EQ(s.Socket()->SendText(query), static_cast<int>(query.size()));
    ASSERT_TRUE(Pump(s, [&] { return Has(r.events, "disconnect"); }));
    // The reply is read before the disconnect arrives.
    EXPECT_EQ(r.received, "A0 objid=\"7\";");
    EXPECT_FALSE(s.Active());
    EXPECT_EQ(r.events.back(), "disconnect");
    EXPECT_GE(r.writes, 1);
    EXPECT_TRUE(r.errors.empty());
    // Once closed, a send takes nothing (0), a receive returns empty text, the local port reads -1
    // and both addresses are empty.
    EXPECT_EQ(s.Socket()->SendText("x"), 0);
    EXPECT_EQ(s.Socket()->ReceiveText(), "");
    EXPECT_EQ(s.Socket()->LocalPort(), -1);
    EXPECT_EQ(s.Socket()->LocalAddress(), "");
    EXPECT_EQ(s.Socket()->RemoteAddress(), "");
}

TEST(SocketComp, RefusedConnectRaisesConnectErrorOnly) {
    TestServer server("rdo_server.py", {"--refuse"});
    TClientSocket s;
    Recorder r;
    r.Hook(s);
    s.SetHost("localhost");
    s.SetPort(server.Port());
    s.SetActive(true);
    ASSERT_TRUE(Pump(s, [&] { return !r.errors.empty(); }));
    // Only a connect error, with ECONNREFUSED, is reported; the socket never became active and its
    // handle is back to -1.
    EXPECT_EQ(r.errors[0].first, eeConnect);
    EXPECT_EQ(r.errors[0].second, ECONNREFUSED);
    EXPECT_FALSE(Has(r.events, "connect"));
    EXPECT_FALSE(Has(r.events, "disconnect"));
    EXPECT_FALSE(s.Active());
    EXPECT_EQ(s.Socket()->SocketHandle(), -1);
}

TEST(SocketComp, UnresolvableHostFailsLikeARefusal) {
    TClientSocket s;
    Recorder r;
    r.Hook(s);
    // The .invalid top-level domain is reserved and never resolves, so the lookup must fail and
    // surface as a connect error.
    s.SetHost("no-such-host.invalid");
    s.SetPort(1);
    s.SetActive(true);
    ASSERT_TRUE(Pump(s, [&] { return !r.errors.empty(); }));
    EXPECT_EQ(r.errors[0].first, eeConnect);
    EXPECT_FALSE(s.Active());
}

// A port beyond 65535 must not wrap round to the port it names modulo 65536.
TEST(SocketComp, PortOutOfRangeFailsWithoutConnecting) {
    TestServer server("rdo_server.py", {});
    // For a server on port P, P+65536 wraps to P itself, the live server, so a wrapping port would
    // connect; both it and -1 must fail with EINVAL.
    for (int port : {server.Port() + 65536, -1}) {
        TClientSocket s;
        Recorder r;
        r.Hook(s);
        s.SetHost("localhost");
        s.SetPort(port);
        s.SetActive(true);
        ASSERT_TRUE(Pump(s, [&] { return !r.errors.empty(); })) << port;
        EXPECT_EQ(r.errors[0].first, eeConnect) << port;
        EXPECT_EQ(r.errors[0].second, EINVAL) << port;
        EXPECT_FALSE(Has(r.events, "connect")) << port;
    }
}

TEST(SocketComp, OpeningErrors) {
    TClientSocket s;
    try {
        // Neither host nor address has been set.
        s.SetActive(true);
        FAIL() << "no exception";
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "No address specified");
    }
    EXPECT_EQ(s.Socket()->SocketHandle(), -1);
}

TEST(SocketComp, SettingsCannotChangeWhileActive) {
    TestServer server("rdo_server.py");
    TClientSocket s;
    s.SetHost("LocalHost");
    s.SetPort(server.Port());
    s.SetActive(true);
    ASSERT_TRUE(Pump(s, [&] { return s.Active(); }));
    s.SetHost("localhost");  // the same name in another letter case
    s.SetPort(server.Port());
    // Re-setting equal values while active is accepted, and the host keeps its first spelling.
    EXPECT_EQ(s.Host(), "LocalHost");
    try {
        // A different value while active throws.
        s.SetHost("127.0.0.2");
        FAIL() << "no exception";
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "Can't change value while socket is active");
    }
    EXPECT_THROW(s.SetPort(server.Port() + 1), ESocketError);
    EXPECT_THROW(s.SetAddress("127.0.0.1"), ESocketError);
    EXPECT_THROW(s.SetService("http"), ESocketError);
}

TEST(SocketComp, ClosingFromThisSideRaisesNoDisconnect) {
    TestServer server("rdo_server.py");
    TClientSocket s;
    Recorder r;
    r.Hook(s);
    s.SetAddress("127.0.0.1");
    s.SetPort(server.Port());
    s.SetActive(true);
    // Closing while the connect is under way does nothing.
    s.SetActive(false);
    // The connect still completes despite the earlier SetActive(false).
    ASSERT_TRUE(Pump(s, [&] { return s.Active(); }));
    s.SetActive(false);
    EXPECT_FALSE(s.Active());
    // Five rounds of event handling give a disconnect event every chance to fire; none may.
    for (int i = 0; i < 5; ++i)
        s.Socket()->HandleEvents(-1, 10);
    EXPECT_FALSE(Has(r.events, "disconnect"));
    EXPECT_EQ(s.Socket()->SocketHandle(), -1);
    // The server logs CLOSED once it sees the close from this side.
    ASSERT_TRUE(WaitFor([&] {
        for (auto& l : server.LogLines())
            if (l == "CLOSED")
                return true;
        return false;
    }));
}

// An error that is not reset-like (here a time-out: the peer takes nothing
// more and the sender gives up) is reported and closes the socket; left
// open, it would be reported again at every round.
TEST(SocketComp, NonResetErrorIsReportedAndCloses) {
    Listener peer;  // accepts in the kernel, never reads
    TClientSocket s;
    Recorder r;
    r.Hook(s);
    s.SetAddress("127.0.0.1");
    s.SetPort(peer.Port());
    s.SetActive(true);
    ASSERT_TRUE(Pump(s, [&] { return s.Active(); }));
    unsigned timeOutMs = 300;
    // TCP_USER_TIMEOUT makes the kernel give up on unacknowledged data after 300 ms, which
    // produces the ETIMEDOUT.
    ASSERT_EQ(setsockopt(s.Socket()->SocketHandle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeOutMs, sizeof timeOutMs), 0);
    // 32 MiB is far more than the kernel buffers for a peer that never reads, so sends start to
    // block.
    s.Socket()->SendText(std::string(32 * 1024 * 1024, 'x'));
    ASSERT_TRUE(Pump(s, [&] { return Has(r.events, "disconnect"); }, 20000));
    // Sends that would block come first, as send errors.
    ASSERT_FALSE(r.errors.empty());
    // Every error before the last must be a send EAGAIN.
    for (size_t i = 0; i + 1 < r.errors.size(); ++i)
        EXPECT_EQ(r.errors[i], std::make_pair(eeSend, EAGAIN)) << i;
    EXPECT_EQ(r.errors.back().second, ETIMEDOUT) << "kind " << r.errors.back().first;
    // The final error comes with kind eeDisconnect, and the socket is then closed.
    EXPECT_EQ(r.errors.back().first, eeDisconnect);
    EXPECT_FALSE(s.Active());
    EXPECT_EQ(s.Socket()->SocketHandle(), -1);
}

TEST(SocketComp, LongTextGoesOutOverSeveralWritesInOrder) {
    Listener l;
    TClientSocket s;
    Recorder r;
    r.Hook(s);
    s.SetAddress("127.0.0.1");
    s.SetPort(l.Port());
    s.SetActive(true);
    l.AcceptAndRead();
    ASSERT_TRUE(Pump(s, [&] { return s.Active(); }));
    std::string big;
    // The text is 0,1,2,... joined by commas up to 6 MiB, so any lost or reordered piece fails the
    // byte comparison.
    for (int i = 0; big.size() < 6u * 1024 * 1024; ++i)
        big += std::to_string(i) + ",";
    int writesBefore = r.writes;
    // SendText reports the full length even though the bytes go out over later rounds.
    EXPECT_EQ(s.Socket()->SendText(big), static_cast<int>(big.size()));
    EXPECT_EQ(s.Socket()->SendText("end"), 3);
    ASSERT_TRUE(Pump(s, [&] { return l.Size(0) == big.size() + 3; }, 20000));
    EXPECT_EQ(l.Bytes(0), big + "end");
    // At least two write notifications show the text left in several pieces.
    EXPECT_GE(r.writes - writesBefore, 2);
}

TEST(SocketComp, DisconnectDropsQueuedTexts) {
    Listener l;
    TClientSocket s;
    s.SetAddress("127.0.0.1");
    s.SetPort(l.Port());
    s.SetActive(true);
    l.AcceptAndRead();
    ASSERT_TRUE(Pump(s, [&] { return s.Active(); }));
    // Queued but not yet sent: no write notification has run since.
    EXPECT_EQ(s.Socket()->SendText("old"), 3);
    // Closing drops the queued "old" unsent, and the peer sees a close with no bytes.
    s.SetActive(false);
    ASSERT_TRUE(WaitFor([&] { return l.Closed(0); }));
    EXPECT_EQ(l.Bytes(0), "");

    // The same TClientSocket reconnects; the listener's second slot must receive "new" alone.
    s.SetActive(true);
    l.AcceptAndRead();
    ASSERT_TRUE(Pump(s, [&] { return s.Active(); }));
    EXPECT_EQ(s.Socket()->SendText("new"), 3);
    ASSERT_TRUE(Pump(s, [&] { return l.Size(1) == 3; }));
    EXPECT_EQ(l.Bytes(1), "new");
}

// A peer that takes nothing while texts keep being queued for it (a
// connection answering each of its calls) holds at most kMaxQueuedBytes:
// past that, SendText queues nothing. Before, the queue grew without bound.
TEST(SocketComp, TheQueueForAPeerThatTakesNothingIsBounded) {
    Listener peer;  // accepts in the kernel, never reads
    TClientSocket s;
    s.SetAddress("127.0.0.1");
    s.SetPort(peer.Port());
    s.SetActive(true);
    ASSERT_TRUE(Pump(s, [&] { return s.Active(); }));
    const std::string text(1000, 'x');
    size_t queued = 0;
    int i = 0;
    // Queues 1000-byte texts until SendText takes less than that; the cap of 100000 texts (100 MB)
    // stops the loop only if no bound applies.
    for (; i < 100000 && s.Socket()->SendText(text) == 1000; ++i)
        queued += text.size();
    EXPECT_LT(i, 100000);
    // The amount queued must lie between half of kMaxQueuedBytes and kMaxQueuedBytes; once full,
    // SendText returns 0.
    EXPECT_GT(queued, TCustomWinSocket::kMaxQueuedBytes / 2);
    EXPECT_LE(queued, TCustomWinSocket::kMaxQueuedBytes);
    EXPECT_EQ(s.Socket()->SendText(text), 0);
}

TEST(SocketComp, CloseFromAnotherThreadWhileTheLoopWaits) {
    TestServer server("rdo_server.py");
    TClientSocket s;
    // Set on the loop's thread when the server's answer is read there.
    std::atomic<bool> answered{false};
    // OnRead runs on the loop thread, so the flag it sets is atomic.
    s.OnRead = [&answered](TCustomSocket*, TCustomWinSocket* w) {
        w->ReceiveText();
        answered = true;
    };
    s.SetAddress("127.0.0.1");
    s.SetPort(server.Port());
    s.SetActive(true);
    ASSERT_TRUE(Pump(s, [&] { return s.Active(); }));
    std::atomic<bool> stop{false};
    // stop is checked only between HandleEvents calls, so the loop ends once an event wakes the
    // call after stop is set.
    std::thread loop([&] {
        while (!stop)
            s.Socket()->HandleEvents(-1, -1);
    });
    EXPECT_GT(s.Socket()->SendText("C 0 idof \"DirectoryServer\";"), 0);
    // The loop has taken the answer and goes back to waiting for more.
    EXPECT_TRUE(WaitFor([&] { return answered.load(); }));
    // Set before the close, so the woken loop leaves at its next check instead of waiting again.
    stop = true;
    // The loop is inside poll on this very handle: the close wakes it, and
    // it closes the handle itself.
    s.SetActive(false);
    // Joined only after the close, which is what wakes the loop.
    loop.join();
    EXPECT_EQ(s.Socket()->SocketHandle(), -1);
}

TEST(SpoolPackets, AdvanceAndOwnership) {
    std::string text = "abcdef";
    // true makes the packet copy the bytes, so the later change to text does not reach it.
    TSpooledPacket p(text.data(), text.size(), true);
    text[0] = 'X';  // the packet holds its own copy
    EXPECT_EQ(p.Size(), 6u);
    EXPECT_EQ(*p.Data(), 'a');
    // Advance moves the start forward: 6 - 4 leaves 2 bytes starting at 'e'.
    p.Advance(4);
    EXPECT_EQ(p.Size(), 2u);
    EXPECT_EQ(*p.Data(), 'e');
    // Advancing past the end clamps the size to 0, and Data becomes null.
    p.Advance(10);
    EXPECT_EQ(p.Size(), 0u);
    EXPECT_EQ(p.Data(), nullptr);

    // false borrows the bytes: Data points into text and sees the 'X' written earlier.
    TSpooledPacket borrowed(text.data(), text.size(), false);
    EXPECT_EQ(*borrowed.Data(), 'X');
    // A zero-length packet has a null Data.
    TSpooledPacket empty("", 0);
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_EQ(empty.Data(), nullptr);
}

} // namespace
