// The exact bytes that each kind of query puts on the wire, read by a plain
// listener that answers by hand.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "rdo/RDOMarshalers.h"
#include "rdo/RDOObjectProxy.h"
#include "tests/rdo/RDOTestSupport.h"

namespace {

// The id that the next query that waits will take (taken, then given back).
std::string NextQueryId() {
    uint16_t id = TakeQueryId();
    AdvanceQueryIdCounter(65535);
    return std::to_string(id);
}

class Wire : public ::testing::Test {
protected:
    Listener peer;
    ComPtr<TWinSockRDOConnection> c = NewConnection(peer.Port());
    size_t seen = 0;

    void SetUp() override {
        ASSERT_TRUE(ConnectIt(c.Get(), 5000));
        peer.AcceptAndRead();
    }

    // Runs `call` on a thread of its own, checks that exactly `expected`
    // arrives next, and when `answer` is not empty sends it back.
    void Exchange(const std::string& expected, const std::function<void()>& call, const std::string& answer = "") {
        std::thread t(call);
        peer.WaitForBytes(0, seen + expected.size());
        std::string bytes = peer.Bytes(0).substr(seen);
        EXPECT_EQ(bytes, expected);
        seen += bytes.size();
        if (!answer.empty())
            peer.Send(0, answer);
        t.join();
    }
};

TEST_F(Wire, EachQueryKindWithAndWithoutAnId) {
    int error = -1;
    std::string id = NextQueryId();
    int objectId = 0;
    // Blanks and line breaks before the answer and between "A" and its id.
    Exchange("C " + id + " idof \"DirectoryServer\";",
             [&] { objectId = LookUpObjectId("DirectoryServer", c.Get(), 10000, error, 0); },
             " \r\n\t \r\nA\r\n \t" + id + " objid=\"7\";");
    EXPECT_EQ(objectId, 7);
    EXPECT_EQ(error, 0);

    // A Windows-1252 answer is read in that code page.
    Variant value;
    id = NextQueryId();
    Exchange("C " + id + " sel 7 get Name;", [&] { ReadProperty(7, "Name", c.Get(), value, error, 0, 10000); },
             "A" + id + " Name=\"$Espa\xf1" "a\";");
    EXPECT_EQ(value, Variant::Str8("Espa\xc3\xb1" "a"));
    EXPECT_EQ(error, 0);

    id = NextQueryId();
    Exchange("C " + id + " sel 7 set Name=\"%Caf\xe9 ?\";",
             [&] { WriteProperty(7, "Name", Variant::Str(u"Caf\u00e9 \u65e5"), error, 0, 10000, c.Get()); },
             "A" + id + " ;");
    EXPECT_EQ(error, 0);

    error = -1;
    Exchange("C sel 7 set Visible=\"#-1\";",
             [&] { WriteProperty(7, "Visible", Variant::Bool(true), error, 0, 0, c.Get()); });
    EXPECT_EQ(error, 0);

    // An answer that is valid UTF-8 is taken as it is.
    Variant args = Variant::Array({Variant::Str8("a;\"b"), Variant::Marker(), Variant::R8(0.5)});
    Variant result = Variant::Marker();
    id = NextQueryId();
    Exchange("C " + id + " sel 7 call Find \"^\" \"$a;\"\"b\",\"^\",\"@0.5\";",
             [&] { CallMethod(7, "Find", args, error, 0, 10000, c.Get(), result); },
             "A" + id + " res=\"#3\" bref1=\"$Caf\xc3\xa9\";");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(result, Variant::I4(3));
    EXPECT_EQ(*args.ArrayValue()->At(2), Variant::Str8("Caf\xc3\xa9"));

    Variant none;
    Variant noResult;
    Exchange("C sel 120 call RDOEndSession \"*\" ;",
             [&] { CallMethod(120, "RDOEndSession", none, error, 0, 0, c.Get(), noResult); });
    EXPECT_EQ(error, 0);
}

TEST_F(Wire, PriorityPrefixThroughTheProxy) {
    ComPtr<TRDOObjectProxy> proxy(new TRDOObjectProxy);
    IDispatch* d = proxy.Get();
    OleCheck(DispatchByName(d, "SetConnection", DISPATCH_METHOD,
                            {Variant::Unknown(static_cast<IRDOConnection*>(c.Get()))}, nullptr));
    OleCheck(DispatchByName(d, "Priority", DISPATCH_PROPERTYPUT, {Variant::I4(1)}, nullptr));
    std::string id = NextQueryId();
    Variant bound;
    Exchange("C " + id + " A idof \"DirectoryServer\";",
             [&] { OleCheck(DispatchByName(d, "BindTo", DISPATCH_METHOD, {Variant::Str(u"DirectoryServer")}, &bound)); },
             "A" + id + " objid=\"7\";");
    EXPECT_EQ(bound, Variant::Bool(true));

    OleCheck(DispatchByName(d, "Priority", DISPATCH_PROPERTYPUT, {Variant::I4(-15)}, nullptr));
    id = NextQueryId();
    Variant name;
    Exchange("C " + id + " I sel 7 get Name;",
             [&] { OleCheck(DispatchByName(d, "Name", DISPATCH_PROPERTYGET, {}, &name)); },
             "A" + id + " Name=\"$x\";");
    EXPECT_EQ(name, Variant::Str8("x"));

    // Without WaitForAnswer a write goes without an id.
    OleCheck(DispatchByName(d, "Priority", DISPATCH_PROPERTYPUT, {Variant::I4(3)}, nullptr));
    Exchange("C N sel 7 set Name=\"$y\";",
             [&] { OleCheck(DispatchByName(d, "Name", DISPATCH_PROPERTYPUT, {Variant::Str8("y")}, nullptr)); });
}

} // namespace
