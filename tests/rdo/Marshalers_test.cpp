/*
 * Checks the marshalling functions that turn object lookups, property reads and writes, and method
 * calls into request text for a FakeConnection, then parse its canned answers back into values and
 * error numbers. Each test queues an answer with Answer and calls one function. It then inspects
 * conn->sent for the text sent, whether the send waited, and its time-out, along with the error
 * out-parameter. The functions take the error by reference, and tests preset it to show when a
 * call overwrites, keeps or clears it.
 */
#include <gtest/gtest.h>

#include "rdo/RDOMarshalers.h"
#include "tests/rdo/FakeConnection.h"

namespace {

class Marshal : public ::testing::Test {
protected:
    // One fake per test, whose sent list grows by one entry per request, so LastText and
    // sent.size() show exactly what each call put out.
    ComPtr<FakeConnection> conn{new FakeConnection};
    int error = 0;
    // Needs at least one request sent in the current test, since it reads back() of the sent list.
    const std::string& LastText() { return conn->sent.back().text; }
};

TEST_F(Marshal, LookUpSendsIdofAndReadsObjid) {
    conn->Answer(" objid=\"7\";");
    // The lookup returns the objid value as an integer and sends with the caller's time-out,
    // waiting for the reply.
    EXPECT_EQ(LookUpObjectId("DirectoryServer", conn.Get(), 20000, error, 0), 7);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(conn->sent.size(), 1u);
    EXPECT_EQ(LastText(), "idof \"DirectoryServer\";");
    EXPECT_TRUE(conn->sent[0].waited);
    EXPECT_EQ(conn->sent[0].timeOut, 20000);
}

TEST_F(Marshal, LookUpFailures) {
    // Each case pairs an answer text and the error the fake's send reports with the error number
    // the lookup must leave; every case must return 0, including one whose objid exceeds
    // 2147483647.
    struct Case {
        const char* answer;
        int sendError;
        int error;
    } cases[] = {
        {" error 3;", 0, 3},
        {" res=\"7\";", 0, 12},
        {" objid=\"seven\";", 0, 12},
        {" objid=\"\";", 0, 12},
        {" objid=\"99999999999\";", 0, 12},
        {"", 8, 8},
    };
    for (const Case& c : cases) {
        conn->Answer(c.answer, c.sendError);
        // Reset each round because a non-zero error passed in can survive a call, as the
        // connection-down test shows, and would then mask this case's number.
        error = 0;
        EXPECT_EQ(LookUpObjectId("X", conn.Get(), 100, error, 0), 0) << c.answer;
        EXPECT_EQ(error, c.error) << c.answer;
    }
}

// The priority argument becomes a one-letter prefix on the request: 3 gives "N", -15 gives "I" and
// 0 none, and in WriteProperty below 1 gives "A".
TEST_F(Marshal, PriorityPrefix) {
    LookUpObjectId("X", conn.Get(), 100, error, 3);
    EXPECT_EQ(LastText(), "N idof \"X\";");
    LookUpObjectId("X", conn.Get(), 100, error, -15);
    EXPECT_EQ(LastText(), "I idof \"X\";");
}

TEST_F(Marshal, LookUpOrReadWithTimeOutZeroEndsWithError8) {
    // Both the lookup and the property read need an answer, and with time-out 0 both end with
    // error 8.
    EXPECT_EQ(LookUpObjectId("X", conn.Get(), 0, error, 0), 0);
    EXPECT_EQ(error, 8);
    Variant value;
    error = 0;
    ReadProperty(7, "Name", conn.Get(), value, error, 0, 0);
    EXPECT_EQ(error, 8);
}

TEST_F(Marshal, ConnectionDownKeepsTheCallersNumber) {
    // With the fake marked disconnected nothing is sent, which the final check on sent confirms.
    conn->connected = false;
    error = 5;
    // The lookup keeps a non-zero error passed in (5 stays 5) but turns 0 into 12.
    EXPECT_EQ(LookUpObjectId("X", conn.Get(), 100, error, 0), 0);
    EXPECT_EQ(error, 5);
    error = 0;
    EXPECT_EQ(LookUpObjectId("X", conn.Get(), 100, error, 0), 0);
    EXPECT_EQ(error, 12);
    error = 0;
    WriteProperty(7, "P", Variant::I4(1), error, 0, 100, conn.Get());
    EXPECT_EQ(error, 0);
    Variant result = Variant::Marker();
    Variant none;
    error = 3;
    // A call wanting a result (a marker in result) overwrites the preset 3 with 12, while the same
    // call without a result clears it to 0.
    CallMethod(7, "M", none, error, 0, 100, conn.Get(), result);
    EXPECT_EQ(error, 12);
    Variant noResult;
    error = 3;
    CallMethod(7, "M", none, error, 0, 100, conn.Get(), noResult);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(conn->sent.empty());
}

TEST_F(Marshal, ReadProperty) {
    Variant value;
    // The answer must name the requested property; "#3" reads as the integer 3.
    conn->Answer(" Count=\"#3\";");
    ReadProperty(120, "Count", conn.Get(), value, error, 0, 500);
    EXPECT_EQ(LastText(), "sel 120 get Count;");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(value, Variant::I4(3));

    // An answer naming another property, or a value with the unknown leading "?", gives error 12
    // and leaves value as an empty 8-bit string.
    conn->Answer(" Other=\"#3\";");
    ReadProperty(120, "Count", conn.Get(), value, error, 0, 500);
    EXPECT_EQ(error, 12);
    EXPECT_EQ(value, Variant::Str8(""));

    conn->Answer(" Count=\"?3\";");
    ReadProperty(120, "Count", conn.Get(), value, error, 0, 500);
    EXPECT_EQ(error, 12);
    EXPECT_EQ(value, Variant::Str8(""));

    // A property whose name holds "error" reads as an error answer.
    conn->Answer(" ErrorCount=\"#3\";");
    ReadProperty(120, "ErrorCount", conn.Get(), value, error, 0, 500);
    EXPECT_EQ(error, 12);
}

TEST_F(Marshal, WriteProperty) {
    conn->Answer(";");
    // 8-bit strings go out with "$" and embedded quotes doubled: a"b becomes $a""b.
    WriteProperty(7, "Name", Variant::Str8("a\"b"), error, 0, 500, conn.Get());
    EXPECT_EQ(LastText(), "sel 7 set Name=\"$a\"\"b\";");
    EXPECT_TRUE(conn->sent.back().waited);
    EXPECT_EQ(error, 0);

    conn->Answer(" error 5;");
    WriteProperty(7, "Name", Variant::I4(1), error, 0, 500, conn.Get());
    EXPECT_EQ(error, 5);

    error = 99;
    // Time-out 0 posts the write without waiting and clears the preset 99; Bool true goes out as
    // "#-1" and priority 1 adds "A".
    WriteProperty(7, "Flag", Variant::Bool(true), error, 1, 0, conn.Get());
    EXPECT_EQ(LastText(), "A sel 7 set Flag=\"#-1\";");
    EXPECT_FALSE(conn->sent.back().waited);
    EXPECT_EQ(error, 0);

    size_t before = conn->sent.size();
    // A Null value is refused with error 4 before anything is sent.
    WriteProperty(7, "Name", Variant::Null(), error, 0, 500, conn.Get());
    EXPECT_EQ(error, 4);
    EXPECT_EQ(conn->sent.size(), before);
}

TEST_F(Marshal, CallWithoutArgumentsWantingAResult) {
    conn->Answer(" res=\"#120\";");
    Variant none;
    Variant result = Variant::Marker();
    // A marker in result asks for a value, sent as "^"; with no arguments the text keeps a space
    // before the semicolon.
    CallMethod(7, "RDOOpenSession", none, error, 0, 20000, conn.Get(), result);
    EXPECT_EQ(LastText(), "sel 7 call RDOOpenSession \"^\" ;");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(result, Variant::I4(120));
}

TEST_F(Marshal, CallArgumentsAreLiteralsJoinedByComma) {
    conn->Answer(" res=\"%Count=0\";");
    // Arguments go out in array order, integers with "#" and wide strings with "%", each quoted
    // and joined by commas without spaces.
    Variant args = Variant::Array({Variant::I4(5), Variant::Str(u"ab")});
    Variant result = Variant::Marker();
    CallMethod(120, "M", args, error, 0, 20000, conn.Get(), result);
    EXPECT_EQ(LastText(), "sel 120 call M \"^\" \"#5\",\"%ab\";");
    EXPECT_EQ(result, Variant::Str(u"Count=0"));
}

TEST_F(Marshal, OutputArgumentsAreFilledInOrder) {
    // bref1 fills the first marker (slot 1) and bref2 the second (slot 3) whatever order the
    // answer lists them in; the non-marker slot 2 keeps its value, and "*" says no result is
    // wanted, yet the call still waits.
    conn->Answer(" bref2=\"$second\" bref1=\"#11\";");
    Variant args = Variant::Array({Variant::Marker(), Variant::I4(3), Variant::Marker()});
    Variant noResult;
    CallMethod(7, "Get", args, error, 0, 100, conn.Get(), noResult);
    EXPECT_EQ(LastText(), "sel 7 call Get \"*\" \"^\",\"#3\",\"^\";");
    EXPECT_TRUE(conn->sent.back().waited);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(*args.ArrayValue()->At(1), Variant::I4(11));
    EXPECT_EQ(*args.ArrayValue()->At(2), Variant::I4(3));
    EXPECT_EQ(*args.ArrayValue()->At(3), Variant::Str8("second"));
    EXPECT_TRUE(noResult.IsEmpty());
}

TEST_F(Marshal, CallFailures) {
    Variant result = Variant::Marker();
    // The server's error, also with output arguments present: nothing read.
    conn->Answer(" error 7 bref1=\"#1\";");
    Variant args = Variant::Array({Variant::Marker()});
    CallMethod(7, "M", args, error, 0, 100, conn.Get(), result);
    EXPECT_EQ(error, 7);
    EXPECT_EQ(*args.ArrayValue()->At(1), Variant::Marker());

    // An answer without res gives 12 and resets result to an empty 8-bit string.
    conn->Answer(" x=\"1\";");
    CallMethod(7, "M", args, error, 0, 100, conn.Get(), result);
    EXPECT_EQ(error, 12);
    EXPECT_EQ(result, Variant::Str8(""));

    result = Variant::Marker();
    // A res value with the unknown prefix "&" gives error 9.
    conn->Answer(" res=\"&1\";");
    Variant none;
    CallMethod(7, "M", none, error, 0, 100, conn.Get(), result);
    EXPECT_EQ(error, 9);
    EXPECT_EQ(result, Variant::Str8(""));

    // A bref value that is not a number gives error 9 as well.
    conn->Answer(" bref1=\"#zz\";");
    Variant noResult;
    CallMethod(7, "M", args, error, 0, 100, conn.Get(), noResult);
    EXPECT_EQ(error, 9);

    // Not-a-number and infinity are no literals either.
    for (const char* answer : {" res=\"@nan\";", " res=\"!inf\";", " res=\"@-infinity\";"}) {
        result = Variant::Marker();
        conn->Answer(answer);
        CallMethod(7, "M", none, error, 0, 100, conn.Get(), result);
        EXPECT_EQ(error, 9) << answer;
    }

    size_t before = conn->sent.size();
    // A nested array and a Null element are both refused with error 6 before sending, checked by
    // the unchanged sent count.
    for (Variant bad : {Variant::Array({Variant::Array({})}), Variant::Array({Variant::I4(1), Variant::Null()})}) {
        result = Variant::Marker();
        CallMethod(7, "M", bad, error, 0, 100, conn.Get(), result);
        EXPECT_EQ(error, 6);
    }
    EXPECT_EQ(conn->sent.size(), before);
}

TEST_F(Marshal, CallWithTimeOutZeroAndNoResultIsPosted) {
    Variant none;
    Variant noResult;
    error = 4;
    // With time-out 0 and no result, the call is posted with "*" without waiting and clears the
    // preset 4.
    CallMethod(120, "RDOEndSession", none, error, 0, 0, conn.Get(), noResult);
    EXPECT_EQ(LastText(), "sel 120 call RDOEndSession \"*\" ;");
    EXPECT_FALSE(conn->sent.back().waited);
    EXPECT_EQ(error, 0);
}

} // namespace
