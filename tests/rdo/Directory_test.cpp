// The directory query as the site discovery makes it: a connection named
// "DS", a proxy used through late-bound names, against the directory test
// server on loopback.
#include <gtest/gtest.h>

#include "rdo/RDOObjectProxy.h"
#include "tests/rdo/RDOTestSupport.h"

using testsupport::TestServer;

namespace {

// The defaults mark steps that were not reached: not connected, no session, and E_FAIL for calls
// that were never made.
struct DirectoryResult {
    bool connected = false;
    int session = 0;
    HRESULT keyStatus = E_FAIL;
    HRESULT endStatus = E_FAIL;
    std::string sites;
};

// The sequence of the directory query; the session is ended whatever
// happens once it is open.
DirectoryResult QueryDirectory(int port, int timeOut = 20000) {
    DirectoryResult out;
    auto c = NewConnection(port);
    // A failed connect returns with only connected left false.
    if (!ConnectIt(c.Get(), timeOut))
        return out;
    out.connected = true;
    ComPtr<TRDOObjectProxy> proxy(new TRDOObjectProxy);
    IDispatch* d = proxy.Get();
    Variant connection = Variant::Unknown(static_cast<IRDOConnection*>(c.Get()));
    // The connection goes in as a reference to a variant that holds the interface.
    OleCheck(DispatchByName(d, "SetConnection", DISPATCH_METHOD, {Variant::TypedRef(connection)}, nullptr));
    Variant bound;
    // Binding to "DirectoryServer" sends the idof query, whose answer, object 7, is the target of
    // the next call.
    OleCheck(DispatchByName(d, "BindTo", DISPATCH_METHOD, {Variant::Str(u"DirectoryServer")}, &bound));
    OleCheck(DispatchByName(d, "TimeOut", DISPATCH_PROPERTYPUT, {Variant::I4(timeOut)}, nullptr));
    Variant session;
    OleCheck(DispatchByName(d, "RDOOpenSession", DISPATCH_METHOD, {}, &session));
    Variant id;
    // The session comes back as a variant and is converted to a 4-byte integer; 0 means the server
    // gave no session, and nothing is sent to end it.
    OleCheck(VariantChangeType(id, session, VT_I4));
    out.session = static_cast<int>(id.IntValue());
    if (out.session == 0)
        return out;
    // Binding to the session id makes the later calls go to that object, sel 120 in the expected
    // log.
    OleCheck(DispatchByName(d, "BindTo", DISPATCH_METHOD, {Variant::TypedRef(id)}, nullptr));
    OleCheck(DispatchByName(d, "WaitForAnswer", DISPATCH_PROPERTYPUT, {Variant::Bool(true)}, nullptr));
    Variant key = Variant::Str(u"Root/Sites");
    Variant answer;
    // The status is kept rather than checked, so that a server error here still reaches
    // RDOEndSession.
    out.keyStatus = DispatchByName(d, "RDOQueryKey", DISPATCH_METHOD,
                                   {Variant::TypedRef(key), Variant::Str(u"Desc\r\nURL\r\n")}, &answer);
    if (SUCCEEDED(out.keyStatus)) {
        Variant text;
        // The answer is converted to an 8-bit string before it is stored.
        OleCheck(VariantChangeType(text, answer, VT_STRING8));
        out.sites = text.Str8Value();
    }
    out.endStatus = DispatchByName(d, "RDOEndSession", DISPATCH_METHOD, {}, nullptr);
    return out;
}

TEST(RDODirectory, TheWholeSequence) {
    // The second site has quotes in its description, which must survive the round trip.
    TestServer server("rdo_server.py", {"--site", "Europe|http://127.0.0.1:9001/eu/", "--site",
                                        "America \"West\"|http://127.0.0.1:9002/us/"});
    DirectoryResult r = QueryDirectory(server.Port());
    ASSERT_TRUE(r.connected);
    EXPECT_EQ(r.session, 120);
    EXPECT_EQ(r.keyStatus, S_OK);
    EXPECT_EQ(r.endStatus, S_OK);
    EXPECT_EQ(r.sites,
              "Count=2\r\nDesc0=Europe\r\nURL0=http://127.0.0.1:9001/eu/\r\n"
              "Desc1=America \"West\"\r\nURL1=http://127.0.0.1:9002/us/\r\n");

    ServerLog log(server);
    ASSERT_TRUE(log.WaitForLine("QUERY {n} sel 120 call RDOEndSession *"));
    auto queries = log.Queries();
    ASSERT_EQ(queries.size(), 4u);
    const char* expected[] = {
        R"(idof "DirectoryServer";)",
        R"(sel 7 call RDOOpenSession "^" ;)",
        R"(sel 120 call RDOQueryKey "^" "%Root/Sites","%Desc\r\nURL\r\n";)",  // CR LF as the log writes them
        R"(sel 120 call RDOEndSession "*" ;)",
    };
    int firstId = -1;
    // Each query must carry the next id after the first one, modulo 65536: starting at 65534, the
    // ids run 65534, 65535, 0, 1.
    for (size_t i = 0; i < 4; ++i) {
        size_t blank = queries[i].find(' ');
        ASSERT_NE(blank, std::string::npos);
        int id = std::stoi(queries[i].substr(0, blank));
        if (i == 0)
            firstId = id;
        EXPECT_EQ(id, (firstId + static_cast<int>(i)) % 65536) << queries[i];
        EXPECT_EQ(queries[i].substr(blank + 1), expected[i]);
    }
}

TEST(RDODirectory, ServerErrorOnTheKeyStillEndsTheSession) {
    // The server answers RDOQueryKey with error 5, which the proxy turns into
    // DISP_E_MEMBERNOTFOUND; the session is still ended.
    TestServer server("rdo_server.py", {"--error-on", "RDOQueryKey:5"});
    DirectoryResult r = QueryDirectory(server.Port());
    EXPECT_EQ(r.session, 120);
    EXPECT_EQ(r.keyStatus, DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(r.endStatus, S_OK);
    ServerLog log(server);
    EXPECT_TRUE(log.WaitForLine("QUERY {n} sel 120 call RDOEndSession *"));
}

TEST(RDODirectory, NoSessionFromTheServer) {
    // A session of 0 stops the sequence after RDOOpenSession while the connection stays up.
    TestServer server("rdo_server.py", {"--session", "0"});
    DirectoryResult r = QueryDirectory(server.Port());
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.session, 0);
}

TEST(RDODirectory, ServerDownGivesNoConnection) {
    TestServer server("rdo_server.py", {"--refuse"});
    EXPECT_FALSE(QueryDirectory(server.Port()).connected);
}

TEST(RDODirectory, EmptySiteList) {
    // The site list is empty and its answer comes in two packets.
    TestServer server("rdo_server.py", {"--no-sites", "--split"});
    DirectoryResult r = QueryDirectory(server.Port());
    EXPECT_EQ(r.keyStatus, S_OK);
    EXPECT_EQ(r.sites, "Count=0\r\n");
}

TEST(RDODirectory, OutputArgumentsThroughTheProxy) {
    TestServer server("rdo_server.py");
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    ComPtr<TRDOObjectProxy> proxy(new TRDOObjectProxy);
    IDispatch* d = proxy.Get();
    OleCheck(DispatchByName(d, "SetConnection", DISPATCH_METHOD,
                            {Variant::Unknown(static_cast<IRDOConnection*>(c.Get()))}, nullptr));
    // Marker variants are output slots; the log shows "^" in their places, and each one is filled
    // with the input that follows it.
    Variant out1 = Variant::Marker();
    Variant out2 = Variant::Marker();
    Variant result;
    ASSERT_EQ(DispatchByName(d, "Echo", DISPATCH_METHOD,
                             {Variant::Ref(out1), Variant::R8(0.1), Variant::Ref(out2), Variant::Str8("a;\"b")},
                             &result),
              S_OK);
    EXPECT_EQ(out1, Variant::R8(0.1));
    EXPECT_EQ(out2, Variant::Str8("a;\"b"));
    EXPECT_EQ(result, Variant::Str8("a;\"b"));
    ServerLog log(server);
    // The log shows the double as "@0.1" and the quote in the 8-bit string doubled.
    EXPECT_TRUE(log.WaitForLine(R"(QUERY {n} sel 0 call Echo "^" "^","@0.1","^","$a;""b";)"));
}

// "bref1" must not be taken from "bref10" or "bref11".
TEST(RDODirectory, ElevenOutputArguments) {
    TestServer server("rdo_server.py");
    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    ComPtr<TRDOObjectProxy> proxy(new TRDOObjectProxy);
    IDispatch* d = proxy.Get();
    OleCheck(DispatchByName(d, "SetConnection", DISPATCH_METHOD,
                            {Variant::Unknown(static_cast<IRDOConnection*>(c.Get()))}, nullptr));
    // Eleven output slots come first and then the inputs 101 to 111; slot k must receive 100 + k.
    std::vector<Variant> outs(11, Variant::Marker());
    std::vector<Variant> args;
    for (Variant& out : outs)
        args.push_back(Variant::Ref(out));
    for (int k = 1; k <= 11; ++k)
        args.push_back(Variant::I4(100 + k));
    ASSERT_EQ(DispatchByName(d, "Echo", DISPATCH_METHOD, args, nullptr), S_OK);
    for (int k = 1; k <= 11; ++k)
        EXPECT_EQ(outs[static_cast<size_t>(k - 1)], Variant::I4(100 + k)) << "bref" << k;
}

// The server speaks the Windows ANSI code page: "Café" must reach it as
// such, its "España" must arrive as such, and a character the code page
// lacks goes as "?".
TEST(RDODirectory, TextTravelsInTheAnsiCodePage) {
    // The site name is given in UTF-8 bytes; the server sends it in the ANSI code page and it must
    // come back as the same UTF-8.
    TestServer server("rdo_server.py", {"--site", "Espa\xc3\xb1" "a|http://127.0.0.1:9001/es/"});
    DirectoryResult r = QueryDirectory(server.Port());
    EXPECT_EQ(r.sites, "Count=1\r\nDesc0=Espa\xc3\xb1" "a\r\nURL0=http://127.0.0.1:9001/es/\r\n");

    auto c = NewConnection(server.Port());
    ASSERT_TRUE(ConnectIt(c.Get(), 5000));
    ComPtr<TRDOObjectProxy> proxy(new TRDOObjectProxy);
    IDispatch* d = proxy.Get();
    OleCheck(DispatchByName(d, "SetConnection", DISPATCH_METHOD,
                            {Variant::Unknown(static_cast<IRDOConnection*>(c.Get()))}, nullptr));
    Variant result;
    // The CJK character has no place in the code page, so the echo returns "?" in its stead.
    OleCheck(DispatchByName(d, "Echo", DISPATCH_METHOD, {Variant::Str(u"Caf\u00e9 \u65e5")}, &result));
    EXPECT_EQ(result, Variant::Str(u"Caf\u00e9 ?"));
    ServerLog log(server);  // the log is UTF-8
    EXPECT_TRUE(log.WaitForLine("QUERY {n} sel 0 call Echo \"^\" \"%Caf\xc3\xa9 ?\";"));
}

} // namespace
