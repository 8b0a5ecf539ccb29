/*
 * Drives TRDOObjectProxy only through its IDispatch interface, checking name-to-id mapping,
 * built-in properties and methods, and how remote member calls become request text on a
 * FakeConnection. A proxy starts unbound, with remote object id 0, and without a connection.
 * SetConnection hands it an IRDOConnection, after which BindTo and remote members send requests.
 * The server's error numbers come back both as HRESULTs from Invoke and in the ErrorCode property.
 * The Call helper builds DISPPARAMS so each test can list its arguments in natural order.
 */
#include <gtest/gtest.h>

#include "rdo/RDOObjectProxy.h"
#include "tests/rdo/FakeConnection.h"

namespace {

// Resolves one name through GetIDsOfNames and fails the test on any status other than S_OK.
DISPID IdOf(IDispatch* d, const std::u16string& name) {
    const char16_t* names[1] = {name.c_str()};
    DISPID id = 0;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    return id;
}

// Invokes with the arguments given first-first; `put` adds the named
// property-write argument.
HRESULT Call(IDispatch* d, DISPID id, uint16_t flags, std::vector<Variant> args, Variant* result, bool put = false) {
    // IDispatch passes arguments last-first in rgvarg, so the list is reversed here; the request
    // texts checked below show them back in the order the test gave.
    std::reverse(args.begin(), args.end());
    // putId lives on this frame, so the pointer stored in rgdispidNamedArgs stays valid through
    // the Invoke.
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS p;
    p.rgvarg = args.empty() ? nullptr : args.data();
    p.cArgs = static_cast<uint32_t>(args.size());
    if (put) {
        p.rgdispidNamedArgs = &putId;
        p.cNamedArgs = 1;
    }
    return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result, nullptr, nullptr);
}

class Proxy : public ::testing::Test {
protected:
    // Fresh proxy and fake per test; tests that use remote members call Connect first.
    ComPtr<TRDOObjectProxy> proxy{new TRDOObjectProxy};
    ComPtr<FakeConnection> conn{new FakeConnection};
    IDispatch* d() { return proxy.Get(); }

    // Hands the fake over as an IUnknown variant through the SetConnection method, as a script
    // would.
    void Connect() {
        ASSERT_EQ(Call(d(), SetConnectionDispId, DISPATCH_METHOD,
                       {Variant::Unknown(static_cast<IRDOConnection*>(conn.Get()))}, nullptr),
                  S_OK);
    }
    // Reads a built-in property as an integer; the status is only an EXPECT, so a failed get lets
    // the test go on.
    int Get(DISPID id) {
        Variant v;
        EXPECT_EQ(Call(d(), id, DISPATCH_PROPERTYGET, {}, &v), S_OK);
        return static_cast<int>(v.IntValue());
    }
    // A property put carries the single named argument DISPID_PROPERTYPUT; without it the proxy
    // answers DISP_E_PARAMNOTOPTIONAL.
    HRESULT Put(DISPID id, Variant value) { return Call(d(), id, DISPATCH_PROPERTYPUT, {value}, nullptr, true); }
};

TEST_F(Proxy, BuiltInNamesIgnoreCase) {
    // Built-in names map to the fixed ids 1001 to 1009 in any letter case.
    EXPECT_EQ(IdOf(d(), u"TimeOut"), 1004);
    EXPECT_EQ(IdOf(d(), u"timeout"), 1004);
    EXPECT_EQ(IdOf(d(), u"TIMEOUT"), 1004);
    EXPECT_EQ(IdOf(d(), u"Priority"), 1005);
    EXPECT_EQ(IdOf(d(), u"bindTo"), 1001);
    EXPECT_EQ(IdOf(d(), u"SetConnection"), 1002);
    EXPECT_EQ(IdOf(d(), u"WaitForAnswer"), 1003);
    EXPECT_EQ(IdOf(d(), u"ErrorCode"), 1006);
    EXPECT_EQ(IdOf(d(), u"OnStartPage"), 1007);
    EXPECT_EQ(IdOf(d(), u"OnEndPage"), 1008);
    EXPECT_EQ(IdOf(d(), u"RemoteObjectId"), 1009);
    // Preset to non-zero values so the checks prove the proxy writes them: a count of 0, and a
    // null ITypeInfo alongside E_NOTIMPL.
    uint32_t count = 7;
    EXPECT_EQ(d()->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(d()->GetTypeInfo(0, 0, &info), E_NOTIMPL);
    EXPECT_EQ(info, nullptr);
}

TEST_F(Proxy, RemoteNamesAreNumberedInOrderOfFirstUse) {
    // Other names get ids from 1010 upward in order of first lookup, and a later lookup in another
    // letter case returns the same id.
    EXPECT_EQ(IdOf(d(), u"RDOOpenSession"), 1010);
    EXPECT_EQ(IdOf(d(), u"RDOQueryKey"), 1011);
    EXPECT_EQ(IdOf(d(), u"rdoopensession"), 1010);
    Connect();
    // The server receives the name as it was first given.
    conn->Answer(" res=\"#120\";");
    Variant r;
    // The proxy is not bound, so it selects object 0.
    EXPECT_EQ(Call(d(), IdOf(d(), u"RDOOPENSESSION"), DISPATCH_METHOD, {}, &r), S_OK);
    EXPECT_EQ(conn->sent.back().text, "sel 0 call RDOOpenSession \"^\" ;");
    // A number beyond the list asks for an empty member name.
    EXPECT_EQ(Call(d(), 1050, DISPATCH_METHOD, {}, nullptr), S_OK);
    // With no result pointer the call sends "*", so the empty member name shows as two spaces.
    EXPECT_EQ(conn->sent.back().text, "sel 0 call  \"*\" ;");
}

TEST_F(Proxy, BindToBeforeSetConnection) {
    Variant r;
    // Without a connection BindTo answers false and leaves id 0, while TimeOut still shows its
    // default of 60000.
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_METHOD, {Variant::I4(5)}, &r), S_OK);
    EXPECT_EQ(r, Variant::Bool(false));
    EXPECT_EQ(Get(RemoteObjectIdDispId), 0);
    EXPECT_EQ(Get(TimeOutDispId), 60000);
}

TEST_F(Proxy, BindTo) {
    Connect();
    EXPECT_EQ(Get(TimeOutDispId), 20000);  // the connection's query time-out
    Variant r;
    conn->Answer(" objid=\"7\";");
    // A name is looked up with idof, and the objid in the answer becomes the remote object id.
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_METHOD, {Variant::Str(u"DirectoryServer")}, &r), S_OK);
    EXPECT_EQ(r, Variant::Bool(true));
    EXPECT_EQ(conn->sent.back().text, "idof \"DirectoryServer\";");
    EXPECT_EQ(Get(RemoteObjectIdDispId), 7);

    // An integer, by value or in a variable, binds without a query.
    size_t sent = conn->sent.size();
    Variant session = Variant::I4(120);
    // An I4 passed by typed reference and a VT_INT integer both bind directly.
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_METHOD, {Variant::TypedRef(session)}, &r), S_OK);
    EXPECT_EQ(Get(RemoteObjectIdDispId), 120);
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_METHOD, {Variant::Integer(VT_INT, 9)}, &r), S_OK);
    EXPECT_EQ(Get(RemoteObjectIdDispId), 9);
    EXPECT_EQ(conn->sent.size(), sent);

    // A name the server does not know: id 0, the server's number, false, success.
    conn->Answer(" error 3;");
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_METHOD, {Variant::Str(u"Nobody")}, &r), S_OK);
    EXPECT_EQ(r, Variant::Bool(false));
    EXPECT_EQ(Get(RemoteObjectIdDispId), 0);
    EXPECT_EQ(Get(ErrorCodeDispId), 3);
    conn->Answer(" something=\"else\";");
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_METHOD, {Variant::Str(u"Nobody")}, &r), S_OK);
    // An answer carrying neither objid nor error leaves ErrorCode at 12.
    EXPECT_EQ(Get(ErrorCodeDispId), 12);

    // A Bool or an 8-bit string counts as neither an integer nor a name.
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_METHOD, {Variant::Bool(true)}, &r), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_METHOD, {Variant::Str8("x")}, &r), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_METHOD, {}, &r), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_PROPERTYGET, {}, &r), DISP_E_MEMBERNOTFOUND);
}

TEST_F(Proxy, SetConnection) {
    // A plain integer is no interface, SetConnection read as a property is not found, and a call
    // with no argument is a count error.
    EXPECT_EQ(Call(d(), SetConnectionDispId, DISPATCH_METHOD, {Variant::I4(1)}, nullptr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Call(d(), SetConnectionDispId, DISPATCH_PROPERTYGET, {Variant::I4(1)}, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Call(d(), SetConnectionDispId, DISPATCH_METHOD, {}, nullptr), DISP_E_BADPARAMCOUNT);
    // An unknown interface in a variable, as the directory query hands it over.
    conn->queryTimeOut = 1234;
    Variant var = Variant::Unknown(static_cast<IRDOConnection*>(conn.Get()));
    EXPECT_EQ(Call(d(), SetConnectionDispId, DISPATCH_METHOD, {Variant::TypedRef(var)}, nullptr), S_OK);
    // The proxy's TimeOut takes the connection's query time-out (1234) at SetConnection.
    EXPECT_EQ(Get(TimeOutDispId), 1234);
    // An interface without IRDOConnection leaves the old connection.
    ComPtr<TRDOObjectProxy> other(new TRDOObjectProxy);
    Variant notAConnection = Variant::Dispatch(other.Get());
    EXPECT_EQ(Call(d(), SetConnectionDispId, DISPATCH_METHOD, {Variant::Ref(notAConnection)}, nullptr),
              DISP_E_TYPEMISMATCH);
    // The fake still answers the bind, showing that the refused SetConnection left the earlier
    // connection in place.
    conn->Answer(" objid=\"4\";");
    Variant r;
    EXPECT_EQ(Call(d(), BindToDispId, DISPATCH_METHOD, {Variant::Str(u"X")}, &r), S_OK);
    EXPECT_EQ(r, Variant::Bool(true));
}

TEST_F(Proxy, BuiltInProperties) {
    EXPECT_EQ(Put(TimeOutDispId, Variant::I4(500)), S_OK);
    EXPECT_EQ(Get(TimeOutDispId), 500);
    // Priority accepts the string "2" and reads it back as 2, and ErrorCode accepts a two-byte
    // integer.
    EXPECT_EQ(Put(PriorityDispId, Variant::Str(u"2")), S_OK);
    EXPECT_EQ(Get(PriorityDispId), 2);
    EXPECT_EQ(Put(ErrorCodeDispId, Variant::I2(9)), S_OK);
    EXPECT_EQ(Get(ErrorCodeDispId), 9);
    EXPECT_EQ(Put(WaitForAnswerDispId, Variant::Bool(true)), S_OK);
    Variant v;
    EXPECT_EQ(Call(d(), WaitForAnswerDispId, DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(v, Variant::Bool(true));
    EXPECT_EQ(Put(RemoteObjectIdDispId, Variant::I4(77)), S_OK);
    // RemoteObjectId accepts the put but stays 0; in these tests only BindTo changes it.
    EXPECT_EQ(Get(RemoteObjectIdDispId), 0);

    // A get with an argument, a get without a result pointer, and a method call on a property each
    // fail with their own status.
    EXPECT_EQ(Call(d(), TimeOutDispId, DISPATCH_PROPERTYGET, {Variant::I4(1)}, &v), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(d(), TimeOutDispId, DISPATCH_PROPERTYGET, {}, nullptr), E_INVALIDARG);
    EXPECT_EQ(Call(d(), TimeOutDispId, DISPATCH_METHOD, {}, &v), DISP_E_MEMBERNOTFOUND);
    // A put without the named argument, and a put with neither argument nor named argument, fail
    // differently.
    EXPECT_EQ(Call(d(), TimeOutDispId, DISPATCH_PROPERTYPUT, {Variant::I4(1)}, nullptr), DISP_E_PARAMNOTOPTIONAL);
    EXPECT_EQ(Call(d(), TimeOutDispId, DISPATCH_PROPERTYPUT, {}, nullptr, false), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Put(TimeOutDispId, Variant::Str8("soon")), DISP_E_TYPEMISMATCH);
    // The refused put left the earlier 500 in place.
    EXPECT_EQ(Get(TimeOutDispId), 500);

    // OnStartPage, OnEndPage and the ids 1000, 0 and -5, called as methods without a connection,
    // all return S_OK.
    for (DISPID id : {1007, 1008, 1000, 0, -5})
        EXPECT_EQ(Call(d(), id, DISPATCH_METHOD, {Variant::I4(1)}, nullptr), S_OK) << id;
}

TEST_F(Proxy, RemoteMembersNeedAConnection) {
    Variant v;
    // Remote members fail with E_FAIL, as methods and as properties, until a connection is set.
    EXPECT_EQ(Call(d(), IdOf(d(), u"Anything"), DISPATCH_METHOD, {}, &v), E_FAIL);
    EXPECT_EQ(Call(d(), IdOf(d(), u"Anything"), DISPATCH_PROPERTYGET, {}, &v), E_FAIL);
}

TEST_F(Proxy, RemotePropertyReadAndWrite) {
    Connect();
    DISPID name = IdOf(d(), u"Name");
    conn->Answer(" Name=\"$Directory\";");
    Variant v;
    // A remote get sends "sel 0 get Name;", and the "$" value reads back as an 8-bit string.
    EXPECT_EQ(Call(d(), name, DISPATCH_PROPERTYGET, {}, &v), S_OK);
    EXPECT_EQ(conn->sent.back().text, "sel 0 get Name;");
    EXPECT_EQ(v, Variant::Str8("Directory"));
    // A get without a result pointer gives E_INVALIDARG.
    EXPECT_EQ(Call(d(), name, DISPATCH_PROPERTYGET, {}, nullptr), E_INVALIDARG);

    // Without the wait flag the write goes out without waiting.
    EXPECT_EQ(Call(d(), name, DISPATCH_PROPERTYPUT, {Variant::Str(u"x")}, nullptr, true), S_OK);
    // The wide string goes out with "%".
    EXPECT_EQ(conn->sent.back().text, "sel 0 set Name=\"%x\";");
    EXPECT_FALSE(conn->sent.back().waited);
    // A put without the named argument, and a Null value, are refused.
    EXPECT_EQ(Call(d(), name, DISPATCH_PROPERTYPUT, {Variant::Str(u"x")}, nullptr, false), DISP_E_PARAMNOTOPTIONAL);
    EXPECT_EQ(Call(d(), name, DISPATCH_PROPERTYPUT, {Variant::Null()}, nullptr, true), DISP_E_TYPEMISMATCH);

    ASSERT_EQ(Put(WaitForAnswerDispId, Variant::Bool(true)), S_OK);
    conn->Answer(" error 5;");
    // With WaitForAnswer set the write waits; error 5 maps to DISP_E_MEMBERNOTFOUND and stays
    // visible in ErrorCode.
    EXPECT_EQ(Call(d(), name, DISPATCH_PROPERTYPUT, {Variant::I4(1)}, nullptr, true), DISP_E_MEMBERNOTFOUND);
    EXPECT_TRUE(conn->sent.back().waited);
    EXPECT_EQ(Get(ErrorCodeDispId), 5);
}

TEST_F(Proxy, RemoteCallStatuses) {
    Connect();
    DISPID m = IdOf(d(), u"M");
    // Each case gives the fake's answer and send error together with the HRESULT Invoke must
    // return. The cases check that 16 counts as success, 3 and 5 both give member-not-found, and 6
    // and 7 both give bad-variant-type. A send failure of 8 and an error of 12 both give E_FAIL.
    struct Case {
        const char* answer;
        int sendError;
        HRESULT status;
    } cases[] = {
        {" res=\"#1\";", 0, S_OK},
        {" error 5;", 0, DISP_E_MEMBERNOTFOUND},
        {" error 3;", 0, DISP_E_MEMBERNOTFOUND},
        {" error 16;", 0, S_OK},
        {"", 8, E_FAIL},
        {" error 1;", 0, E_UNEXPECTED},
        {" error 2;", 0, DISP_E_BADCALLEE},
        {" error 4;", 0, DISP_E_TYPEMISMATCH},
        {" error 6;", 0, DISP_E_BADVARTYPE},
        {" error 7;", 0, DISP_E_BADVARTYPE},
        {" error 12;", 0, E_FAIL},
    };
    for (const Case& c : cases) {
        conn->Answer(c.answer, c.sendError);
        // A fresh result per round, so no value from a previous case can be seen.
        Variant r;
        EXPECT_EQ(Call(d(), m, DISPATCH_METHOD, {}, &r), c.status) << c.answer;
    }
}

TEST_F(Proxy, RemoteCallArgumentsAndOutputs) {
    Connect();
    DISPID m = IdOf(d(), u"Get");
    Variant out = Variant::Marker();
    Variant in = Variant::I4(5);
    Variant key = Variant::Str(u"Root/Sites");
    conn->Answer(" res=\"$ok\" bref1=\"#42\";");
    Variant r;
    // The typed reference sends the value it points at, Ref(out) holds a marker so it goes out as
    // "^" and receives bref1, and Ref(in) sends its value and is left unchanged.
    EXPECT_EQ(Call(d(), m, DISPATCH_METHOD,
                   {Variant::TypedRef(key), Variant::Ref(out), Variant::Ref(in), Variant::Str(u"ab")}, &r),
              S_OK);
    EXPECT_EQ(conn->sent.back().text, "sel 0 call Get \"^\" \"%Root/Sites\",\"^\",\"#5\",\"%ab\";");
    EXPECT_EQ(r, Variant::Str8("ok"));
    EXPECT_EQ(out, Variant::I4(42));
    EXPECT_EQ(in, Variant::I4(5));
    EXPECT_EQ(key, Variant::Str(u"Root/Sites"));

    // Output arguments make the call wait even without a result or the wait flag.
    Variant out2 = Variant::Marker();
    conn->Answer(" nothing;");
    EXPECT_EQ(Call(d(), m, DISPATCH_METHOD, {Variant::Ref(out2)}, nullptr), E_FAIL);  // 12: bref1 missing
    EXPECT_TRUE(conn->sent.back().waited);
    // The failed call leaves the output marker untouched.
    EXPECT_EQ(out2, Variant::Marker());

    // A call without result, outputs or wait flag goes out without waiting.
    EXPECT_EQ(Call(d(), m, DISPATCH_METHOD, {Variant::I4(1)}, nullptr), S_OK);
    // This call, without result, output or wait flag, is posted with "*" and does not wait.
    EXPECT_FALSE(conn->sent.back().waited);
    EXPECT_EQ(conn->sent.back().text, "sel 0 call Get \"*\" \"#1\";");

    DISPID named = 7;
    Variant arg = Variant::I4(1);
    // A named argument other than DISPID_PROPERTYPUT on a method call is refused with
    // DISP_E_NONAMEDARGS.
    DISPPARAMS p{&arg, &named, 1, 1};
    EXPECT_EQ(d()->Invoke(m, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), DISP_E_NONAMEDARGS);
    EXPECT_EQ(Call(d(), m, DISPATCH_METHOD, {Variant::Array({})}, nullptr), DISP_E_BADVARTYPE);  // error 6
}

TEST(ProxyStatus, MapsEveryNumber) {
    // Both 0 and 16 succeed, and numbers the mapping does not list, including negative ones and
    // 99, fall to E_FAIL.
    EXPECT_EQ(StatusOfRDOError(0), S_OK);
    EXPECT_EQ(StatusOfRDOError(16), S_OK);
    EXPECT_EQ(StatusOfRDOError(8), E_FAIL);
    EXPECT_EQ(StatusOfRDOError(-1), E_FAIL);
    EXPECT_EQ(StatusOfRDOError(99), E_FAIL);
}

} // namespace
