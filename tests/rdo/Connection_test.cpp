/*
 * Runs an RDO connection end to end against a local test server script, whose command-line flags
 * make it refuse, never accept, stay silent, answer late, split or combine packets, send garbage
 * or close. Each test connects through the support helpers, sends or posts queries, and checks the
 * answers and error numbers that come back. Several tests also read the server's log to see what
 * reached the wire, where each query appears with the id it was sent under. Query ids come from a
 * counter that is not tied to any one connection: TakeQueryId reads it and AdvanceQueryIdCounter
 * moves it, so tests that rely on id values set it first.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "rdo/ErrorCodes.h"
#include "tests/rdo/RDOTestSupport.h"

using testsupport::TestServer;
using testsupport::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;

TEST(RDOConnection, QueriesAndAnswers) {
    TestServer server("rdo_server.py");
    auto c = NewConnection(server.Port());
    EXPECT_FALSE(c->IsConnected());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    EXPECT_TRUE(c->IsConnected());
    // The time-out given to ConnectIt becomes the query time-out, here 5000.
    EXPECT_EQ(c->GetQueryTimeOut(), 5000);
    EXPECT_EQ(c->RemoteAddress(), "127.0.0.1");
    EXPECT_GT(c->LocalPort(), 0);
    // The error number starts at 99 so that the later check for 0 proves SendQuery wrote it. The
    // answer keeps the text after the id, which is why it starts with a blank.
    int error = 99;
    EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 5000), " objid=\"7\";");
    EXPECT_EQ(error, 0);
    // A posted query has no answer to wait for, so only the server log shows that it arrived; the
    // dash where the id would be shows that it went without one.
    c->PostQuery("sel 7 set Name=\"$x\";");
    ServerLog log(server);
    EXPECT_TRUE(log.WaitForLine("QUERY - sel 7 set Name=\"$x\";"));
}

TEST(RDOConnection, ConnectWhileActiveLooksAtNothing) {
    TestServer server("rdo_server.py");
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    // A second Connect while connected reports success without trying the new settings (an
    // unresolvable name and port 1), but it still takes the new time-out of 100.
    OleCheck(c->SetServer(u"no-such-host.invalid"));
    OleCheck(c->SetPort(1));
    EXPECT_TRUE(ConnectIt(c.Get(), 100));
    EXPECT_EQ(c->GetQueryTimeOut(), 100);
}

TEST(RDOConnection, RefusedConnectEndsBeforeTheTimeOut) {
    TestServer server("rdo_server.py", {"--refuse"});
    auto c = NewConnection(server.Port(), u"localhost");
    // The time-out is large so that a refusal which went unnoticed would show as a run of about a
    // minute.
    const int timeOut = 60000;
    auto start = Clock::now();
    EXPECT_FALSE(ConnectIt(c.Get(), timeOut));
    // Not a speed check: a refusal that were not noticed would take the
    // whole time-out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(timeOut));
    EXPECT_FALSE(c->IsConnected());
}

TEST(RDOConnection, ServerThatNeverAcceptsTimesOut) {
    TestServer server("rdo_server.py", {"--no-accept"});
    auto c = NewConnection(server.Port());
    // The 300 ms time-out is the only bound on the wait here, since the server never accepts.
    EXPECT_FALSE(ConnectIt(c.Get(), 300));
    EXPECT_FALSE(c->IsConnected());
}

TEST(RDOConnection, NoServerNameFailsAtOnce) {
    // An empty server name fails without waiting out the 60 s; port 1 is never tried.
    auto c = NewConnection(1, u"");
    EXPECT_FALSE(ConnectIt(c.Get(), 60000));
}

TEST(RDOConnection, SilentServerGivesError8) {
    TestServer server("rdo_server.py", {"--silent"});
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    int error = 0;
    // An answer that never comes ends with an empty string and errQueryTimedOut.
    EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 200), "");
    EXPECT_EQ(error, errQueryTimedOut);
    error = 0;
    // A time-out of 0 does not mean waiting forever: the call ends at once with the same error.
    EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 0), "");
    EXPECT_EQ(error, errQueryTimedOut);
}

TEST(RDOConnection, LateAnswerIsDroppedAndTheNextQueryGetsItsOwn) {
    // The server holds back its first answer for 800 ms, so the first query gives up at 100 ms and
    // that answer arrives while the second query waits.
    TestServer server("rdo_server.py", {"--late-first", "800"});
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    int error = 0;
    EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 100), "");
    EXPECT_EQ(error, errQueryTimedOut);
    // The late answer arrives while this one waits.
    EXPECT_EQ(c->SendQuery("sel 7 get Name;", error, 10000), " Name=\"$Directory \"\"7\"\"\";");
    EXPECT_EQ(error, 0);
}

TEST(RDOConnection, AnswerSplitOverTwoPackets) {
    TestServer server("rdo_server.py", {"--split"});
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    int error = 0;
    // The query itself carries CR LF; the two halves of the answer must be joined before the
    // answer is handed over.
    EXPECT_EQ(c->SendQuery("sel 120 call RDOQueryKey \"^\" \"%Root/Sites\",\"%Desc\r\nURL\r\n\";", error, 10000),
              " res=\"%Count=2\r\nDesc0=Kelvora One\r\nURL0=http://127.0.0.1:8001/\r\n"
              "Desc1=Kelvora Two\r\nURL1=http://127.0.0.1:8002/\r\n\";");
    EXPECT_EQ(error, 0);
}

TEST(RDOConnection, TwoAnswersInOnePacketReachTheirCallers) {
    TestServer server("rdo_server.py", {"--combine"});
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    std::string a1, a2;
    int e1 = -1, e2 = -1;
    std::thread t1([&] { a1 = c->SendQuery("idof \"DirectoryServer\";", e1, 10000); });
    ServerLog log(server);
    // The second thread starts only after the server has logged the first query, so the server,
    // with --combine, can put both answers in one packet; each thread must get the answer carrying
    // its own id.
    ASSERT_TRUE(log.WaitForLine("QUERY {n} idof *"));
    std::thread t2([&] { a2 = c->SendQuery("sel 9 get Name;", e2, 10000); });
    t1.join();
    t2.join();
    EXPECT_EQ(a1, " objid=\"7\";");
    EXPECT_EQ(e1, 0);
    EXPECT_EQ(a2, " Name=\"$Directory \"\"9\"\"\";");
    EXPECT_EQ(e2, 0);
}

TEST(RDOConnection, GarbledAndUnknownIdsReachNobody) {
    TestServer server("rdo_server.py", {"--garbage"});
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    // Three rounds show that the rejected answers leave neither the id matching nor the connection
    // broken.
    for (int i = 0; i < 3; ++i) {
        int error = -1;
        // Before each answer come answers for this id plus 65536, for "$",
        // for "$10000" and others that must not be taken for it.
        EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 10000), " objid=\"7\";");
        EXPECT_EQ(error, 0);
    }
    EXPECT_TRUE(c->IsConnected());
}

TEST(RDOConnection, HexadecimalAnswerIds) {
    TestServer server("rdo_server.py", {"--hex-ids"});
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    // This moves the counter to 0xABCD: if TakeQueryId returns 10, the counter stands at 11 and
    // advancing by 0xABCD - 11 = 43970 leaves it at 43981, which is 0xABCD. The server then
    // answers with hexadecimal ids that contain letters.
    AdvanceQueryIdCounter(static_cast<uint16_t>(0xABCD - TakeQueryId() - 1));  // ids with letters
    for (int i = 0; i < 2; ++i) {
        int error = -1;
        EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 10000), " objid=\"7\";");
        EXPECT_EQ(error, 0);
    }
    ServerLog log(server);
    // The query went out under the decimal id 43981, while its answer came back in hexadecimal.
    EXPECT_TRUE(log.WaitForLine("QUERY 43981 idof *"));
}

TEST(RDOConnection, PeerQueryWithoutHandlerGetsError14) {
    TestServer server("rdo_server.py", {"--peer-query"});
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    ServerLog log(server);
    // With no query handler set, the connection answers the peer's query with error 14, and the
    // connection still serves normal queries afterwards.
    EXPECT_TRUE(log.WaitForLine("PEER Aerror 14"));
    int error = -1;
    EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 10000), " objid=\"7\";");
}

// Answers the peer's queries with the name of the calling thread's call count.
class EchoHandler : public IRDOQueryServer, public TInterfacedObject {
public:
    // Only IUnknown is offered; the AddRef accounts for the reference handed back through out.
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        *out = nullptr;
        if (iid == IID_IUnknown) {
            *out = static_cast<IRDOQueryServer*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return IncRef(); }
    uint32_t Release() override { return DecRef(); }
    // The reply reports value1 after the increment, so a first call that starts from 0 gives "#1",
    // the line the test waits for in the log.
    std::string HandlePeerQuery(const std::string& query, TCustomWinSocket* socket, int& value1, int&) override {
        ++value1;
        seen = query;
        sawSocket = socket != nullptr;
        return "77 Name=\"$me\" calls=\"#" + std::to_string(value1) + "\";";
    }
    std::string seen;
    // Atomic because it is written on the connection's query thread and read on the test thread.
    std::atomic<bool> sawSocket{false};
};

TEST(RDOConnection, PeerQueryRunsOnAQueryThread) {
    TestServer server("rdo_server.py", {"--peer-query"});
    auto c = NewConnection(server.Port());
    ComPtr<EchoHandler> handler(new EchoHandler);
    ComPtr<IRDOQueryHost> host =
        QueryAs<IRDOQueryHost>(static_cast<IRDOConnection*>(c.Get()), IID_IRDOQueryHost);
    ASSERT_TRUE(host);
    // The default is 5 query threads; the count and the handler are set before Connect so that the
    // peer's query, sent after accept, finds them in place.
    EXPECT_EQ(host->GetQueryThreadCount(), 5);
    host->SetQueryThreadCount(2);
    host->SetQueryServer(handler.Get());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    ServerLog log(server);
    EXPECT_TRUE(log.WaitForLine("PEER A77 Name=\"$me\" calls=\"#1\";"));
    EXPECT_TRUE(handler->sawSocket);
}

TEST(RDOConnection, ServerCloseLeavesTheErrorNumber) {
    // With a count of 0 the server closes as soon as it accepts.
    TestServer server("rdo_server.py", {"--close-after", "0"});
    auto c = NewConnection(server.Port());
    std::atomic<int> disconnects{0};
    // The handler gets the connection itself as its argument.
    c->SetOnDisconnect([&](IRDOConnection* conn) {
        EXPECT_EQ(conn, static_cast<IRDOConnection*>(c.Get()));
        ++disconnects;
    });
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    // The event handler runs just after the connection marks itself closed.
    ASSERT_TRUE(WaitFor([&] { return disconnects.load() == 1; }));
    EXPECT_FALSE(c->IsConnected());
    // After the server has closed, SendQuery returns empty at once, despite the 60 s time-out, and
    // leaves the error number as it was (5).
    int error = 5;
    EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 60000), "");
    EXPECT_EQ(error, 5);
}

TEST(RDOConnection, ReconnectAfterServerClose) {
    // The server closes after each single query, so each round's connect is a fresh one and the
    // connect event fires twice.
    TestServer server("rdo_server.py", {"--close-after", "1"});
    auto c = NewConnection(server.Port());
    std::atomic<int> connects{0};
    c->SetOnConnect([&](IRDOConnection*) { ++connects; });
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(ConnectIt(c.Get(), 5000));
        int error = -1;
        EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 10000), " objid=\"7\";");
        ASSERT_TRUE(WaitFor([&] { return !c->IsConnected(); }));
    }
    EXPECT_EQ(connects, 2);
}

// A Connect that gives up leaves its message-loop thread still opening the
// socket (resolving the name, reading the settings); the next Connect must
// not change the settings under it. Alternating name and address makes
// every round write them.
TEST(RDOConnection, ReconnectElsewhereAfterAbandonedConnects) {
    TestServer first("rdo_server.py");
    TestServer second("rdo_server.py");
    auto c = NewConnection(first.Port());
    // Connect(0) gives up at once. Round % 2 alternates name and address and round % 3 picks the
    // port, so each round writes new settings while the abandoned attempt may still be reading
    // them.
    for (int round = 0; round < 12; ++round) {
        OleCheck(c->SetServer(round % 2 ? u"localhost" : u"127.0.0.1"));
        OleCheck(c->SetPort(round % 3 ? first.Port() : second.Port()));
        bool ok = true;
        OleCheck(c->Connect(0, ok));
        OleCheck(c->Disconnect());
    }
    OleCheck(c->SetServer(u"127.0.0.1"));
    OleCheck(c->SetPort(second.Port()));
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    int error = -1;
    EXPECT_EQ(c->SendQuery("sel 5 get Name;", error, 10000), " Name=\"$Directory \"\"5\"\"\";");
    EXPECT_EQ(error, 0);
    ServerLog log(second);
    // The last query must have reached the second server, not whatever an abandoned round left
    // behind.
    EXPECT_TRUE(log.WaitForLine("QUERY {n} sel 5 get Name;"));
}

TEST(RDOConnection, ConnectAfterDisconnect) {
    TestServer server("rdo_server.py");
    auto c = NewConnection(server.Port());
    ServerLog log(server);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(ConnectIt(c.Get(), 5000));
        int error = -1;
        EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 10000), " objid=\"7\";");
        EXPECT_EQ(error, 0);
        // Each Disconnect closes the socket on the server side, and the log holds just one query
        // per round.
        OleCheck(c->Disconnect());
        EXPECT_TRUE(log.WaitForLine("CLOSED"));
    }
    EXPECT_EQ(log.Queries().size(), 2u);
}

// A connect that completes after Connect gave up is closed: nobody would
// serve it. Connect(0) gives up at once; its message-loop thread, when it
// gets to run before it is told to end, still opens the socket.
TEST(RDOConnection, LateConnectIsClosed) {
    TestServer server("rdo_server.py");
    auto c = NewConnection(server.Port());
    ServerLog log(server);
    // Counts the zero-time-out connects that still succeeded; a late connect shows as an ACCEPT
    // beyond this count.
    size_t inTime = 0;
    bool late = false;
    for (int attempt = 0; attempt < 20 && !late; ++attempt) {
        if (ConnectIt(c.Get(), 0)) {
            // This caller was held up long enough for the connect to be in
            // time after all: not the case looked for.
            ++inTime;
            OleCheck(c->Disconnect());
            continue;
        }
        late = WaitFor([&] { return log.Count("ACCEPT") > inTime; }, std::chrono::milliseconds(200));
    }
    if (!late)
        GTEST_SKIP() << "no message-loop thread ran before it was told to end";
    // Every socket the server accepted, late or in time, must end up closed.
    EXPECT_TRUE(WaitFor([&] { return log.Count("CLOSED") == log.Count("ACCEPT"); }));
    // (Closing from this side leaves the flag of a connection that was in
    // time as it was.)
    if (inTime == 0) {
        EXPECT_TRUE(WaitFor([&] { return !c->IsConnected(); }));
    }
}

// A host name from an earlier Connect does not outlive a later address (a
// name would be tried first).
TEST(RDOConnection, ConnectClearsTheEarlierHostOrAddress) {
    TestServer server("rdo_server.py");
    auto c = NewConnection(server.Port(), u"no-such-host.invalid");
    // The unresolvable name fails first; the address set next must be the only target of the
    // second Connect.
    EXPECT_FALSE(ConnectIt(c.Get(), 5000));
    OleCheck(c->SetServer(u"127.0.0.1"));
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    int error = -1;
    EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 10000), " objid=\"7\";");
}

TEST(RDOConnection, DisconnectFromThisSideStopsWaitsWithError8) {
    TestServer server("rdo_server.py", {"--silent"});
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    int waiting = -1;
    std::thread t([&] { c->SendQuery("idof \"DirectoryServer\";", waiting, 60000); });
    ServerLog log(server);
    ASSERT_TRUE(log.WaitForLine("QUERY {n} idof *"));
    // Disconnect must wake the thread waiting out its minute and leave it with errQueryTimedOut.
    OleCheck(c->Disconnect());
    t.join();  // would take the whole minute if the wait were not stopped
    EXPECT_EQ(waiting, errQueryTimedOut);
    EXPECT_TRUE(c->IsConnected());  // closing from this side raises no disconnect event
    int error = 0;
    // Unlike after a close by the server, a query now ends with errQueryTimedOut instead of
    // leaving the error number alone.
    EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 60000), "");
    EXPECT_EQ(error, errQueryTimedOut);
    EXPECT_TRUE(log.WaitForLine("CLOSED"));
}

TEST(RDOConnection, QueryIdWrapsAfter65536Queries) {
    TestServer server("rdo_server.py");
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    int error = -1;
    c->SendQuery("idof \"DirectoryServer\";", error, 10000);
    ASSERT_EQ(error, 0);
    // If the first query went out as id n, the counter stands at n + 1; adding 65535 gives n +
    // 65536, which wraps to n, so both log lines start with the same id.
    AdvanceQueryIdCounter(65535);  // as if 65535 more queries had gone out
    EXPECT_EQ(c->SendQuery("sel 7 get Name;", error, 10000), " Name=\"$Directory \"\"7\"\"\";");
    EXPECT_EQ(error, 0);
    ServerLog log(server);
    ASSERT_TRUE(log.WaitForLine("QUERY {n} sel 7 get Name;"));
    auto queries = log.Queries();
    ASSERT_EQ(queries.size(), 2u);
    std::string first = queries[0].substr(0, queries[0].find(' '));
    std::string second = queries[1].substr(0, queries[1].find(' '));
    EXPECT_EQ(first, second);
}

TEST(RDOConnection, QueryIdCounterWraps) {
    uint16_t now = TakeQueryId();  // the counter is now one past it
    // If now is 100, the counter stands at 101 and advancing by 65535 - 101 = 65434 brings it to
    // 65535; the next id after that wraps to 0.
    AdvanceQueryIdCounter(static_cast<uint16_t>(65535 - (now + 1)));
    EXPECT_EQ(TakeQueryId(), 65535);
    EXPECT_EQ(TakeQueryId(), 0);
}

TEST(RDOConnection, EndlessCommandEndsTheConnection) {
    // The server sends a command that never ends, so no answer is ever complete; the query times
    // out and the connection drops.
    TestServer server("rdo_server.py", {"--flood"});
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    int error = 0;
    EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 60000), "");
    EXPECT_EQ(error, errQueryTimedOut);
    EXPECT_TRUE(WaitFor([&] { return !c->IsConnected(); }));
}

TEST(RDOConnection, RandomBytesFromTheServer) {
    // 300000 random bytes from the server end the connection; the same object then connects to a
    // new server and works.
    TestServer server("rdo_server.py", {"--noise", "300000"});
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    int error = 0;
    c->SendQuery("idof \"DirectoryServer\";", error, 10000);
    EXPECT_TRUE(WaitFor([&] { return !c->IsConnected(); }));
    // The connection is still usable for another round.
    TestServer good("rdo_server.py");
    OleCheck(c->SetPort(good.Port()));
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    EXPECT_EQ(c->SendQuery("idof \"DirectoryServer\";", error, 10000), " objid=\"7\";");
}

TEST(RDOConnection, ReleasedWhileConnected) {
    TestServer server("rdo_server.py");
    for (int i = 0; i < 3; ++i) {
        // Each connection is released at the end of its iteration while still connected, which
        // must close its socket.
        auto c = NewConnection(server.Port());
        ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    }
    ServerLog log(server);
    EXPECT_TRUE(log.WaitForLine("CLOSED"));
}

TEST(RDOConnection, Interfaces) {
    // A connection made directly, never connected, defaults to port 5000 and keeps the server name
    // it is given.
    ComPtr<TWinSockRDOConnection> c(new TWinSockRDOConnection("DS"));
    EXPECT_EQ(c->Name(), "DS");
    IRDOConnection* conn = c.Get();
    for (const GUID& iid : {IID_IUnknown, IID_IRDOConnection, IID_IRDOConnectionSetup, IID_IRDOQueryHost})
        EXPECT_TRUE(QueryAs<IUnknown>(conn, iid)) << GuidToString(iid);
    EXPECT_FALSE(QueryAs<IUnknown>(conn, IID_IDispatch));
    auto setup = QueryAs<IRDOConnectionSetup>(conn, IID_IRDOConnectionSetup);
    int port = 0;
    OleCheck(setup->GetPort(port));
    EXPECT_EQ(port, 5000);
    OleCheck(setup->SetServer(u"dir.example"));
    WideString server;
    OleCheck(setup->GetServer(server));
    EXPECT_EQ(server, u"dir.example");
    c->SetSpareValue(42);
    EXPECT_EQ(c->GetSpareValue(), 42);
    int error = 3;
    // A query on a connection that was never connected returns empty and leaves the error number
    // at 3.
    EXPECT_EQ(c->SendQuery("idof \"X\";", error, 100), "");  // never connected
    EXPECT_EQ(error, 3);
}

} // namespace
