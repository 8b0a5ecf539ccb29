// Site discovery: host.ini names the site, or the directory server lists
// the update sites and the player picks one in the site dialog.
#include "app/UpdateFrm.h"

#include <algorithm>
#include <cstdint>

#include "app/Config.h"
#include "app/PickSiteFrm.h"
#include "app/SiteConfig.h"
#include "app/SiteList.h"
#include "app/Widgets.h"
#include "core/Threads.h"
#include "platform/IniFile.h"
#include "platform/ole/Dispatch.h"
#include "rdo/RDOObjectProxy.h"
#include "rdo/WinSockRDOConnection.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>

#include <stdexcept>

namespace {
// host.ini values are read as the profile functions read them: at most 2047
// characters.
std::string Limited(std::string value) {
    if (value.size() > 2047)
        value.resize(2047);
    return value;
}
} // namespace

std::string TUpdateFrm::DiscoverSite() {
    TIniFile ini(ProgramFolder() + "host.ini");
    DirServerAddress = Limited(ini.ReadString("Directory", "DSAddr", SiteConfig::DefaultDirectoryServer));
    DirServerPort = ini.ReadInteger("Directory", "DSPort", SiteConfig::DefaultDirectoryPort);
    if (!ini.ReadBool("Directory", "UseDirectory", false))
        return Limited(ini.ReadString("General", "HostAddress", ""));

    // Set before the worker starts, so that this wait waits for its own query.
    DirQueryState.store(-1, std::memory_order_release);
    Fork(3, {LongString(DirServerAddress), static_cast<std::int32_t>(DirServerPort)}, [this](const TArgList& args) {
        QueryDirectory(*std::get<TLongString>(args[0]), std::get<std::int32_t>(args[1]));
    });

    // Keep the window answering while the worker talks to the server; the
    // state is checked after each round of event processing.
    while (DirQueryState.load(std::memory_order_acquire) == -1) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    if (DirQueryState.load(std::memory_order_acquire) != 0)
        return {};

    PickSiteFrm->ServerList->clear();
    int count = SiteListCount(SiteList);  // raises when missing or no number
    // A larger count than the list's sites (a few bytes can say two thousand
    // million) names sites the list does not hold.
    const TSiteListValues values(SiteList);
    count = static_cast<int>(std::min<int64_t>(count, static_cast<int64_t>(std::min<size_t>(values.Sites(), INT32_MAX))));
    for (int i = 0; i < count; ++i)
        PickSiteFrm->ServerList->addItem(QString::fromStdString(values.Value("Desc" + std::to_string(i))));
    PickSiteFrm->ServerListClick();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        PickSiteFrm->move(screen->geometry().center() - PickSiteFrm->rect().center());
    if (PickSiteFrm->exec() != QDialog::Accepted)
        return {};
    return values.Value("URL" + std::to_string(PickSiteFrm->ServerList->currentRow()));
}

void TUpdateFrm::QueryDirectory(const std::string& address, int port) {
    constexpr int TimeOut = 20000;
    ComPtr<TWinSockRDOConnection> connection;
    ComPtr<TRDOObjectProxy> proxy;
    try {
        connection = ComPtr<TWinSockRDOConnection>(new TWinSockRDOConnection("DS"));
        ComPtr<IRDOConnectionSetup> setup =
            QueryAs<IRDOConnectionSetup>(static_cast<IRDOConnection*>(connection.Get()), IID_IRDOConnectionSetup);
        OleCheck(setup->SetServer(QString::fromStdString(address).toStdU16String()));
        OleCheck(setup->SetPort(port));
        bool connected = false;
        OleCheck(setup->Connect(TimeOut, connected));
        if (!connected) {
            DirQueryState.store(1, std::memory_order_release);
        } else {
            proxy = ComPtr<TRDOObjectProxy>(new TRDOObjectProxy);
            IDispatch* ds = proxy.Get();
            Variant conn = Variant::Unknown(static_cast<IRDOConnection*>(connection.Get()));
            OleCheck(DispatchByName(ds, "SetConnection", DISPATCH_METHOD, {Variant::TypedRef(conn)}, nullptr));
            OleCheck(DispatchByName(ds, "BindTo", DISPATCH_METHOD, {Variant::Str(u"DirectoryServer")}, nullptr));
            OleCheck(DispatchByName(ds, "TimeOut", DISPATCH_PROPERTYPUT, {Variant::I4(TimeOut)}, nullptr));
            Variant answer, session;
            OleCheck(DispatchByName(ds, "RDOOpenSession", DISPATCH_METHOD, {}, &answer));
            OleCheck(VariantChangeType(session, answer, VT_I4));
            if (session.IntValue() == 0) {
                DirQueryState.store(1, std::memory_order_release);
            } else {
                // With the session open it is ended whatever happens.
                try {
                    OleCheck(DispatchByName(ds, "BindTo", DISPATCH_METHOD, {Variant::TypedRef(session)}, nullptr));
                    OleCheck(DispatchByName(ds, "WaitForAnswer", DISPATCH_PROPERTYPUT, {Variant::Bool(true)},
                                            nullptr));
                    SiteList.clear();
                    Variant key = Variant::Str(u"Root/Sites");
                    Variant sites, text;
                    OleCheck(DispatchByName(ds, "RDOQueryKey", DISPATCH_METHOD,
                                            {Variant::TypedRef(key), Variant::Str(u"Desc\r\nURL\r\n")}, &sites));
                    OleCheck(VariantChangeType(text, sites, VT_STRING8));
                    SiteList = SplitSiteListLines(text.Str8Value());
                    // The hand-over: the list is complete before the state
                    // says so. Nothing of the window is touched after this.
                    DirQueryState.store(0, std::memory_order_release);
                } catch (...) {
                    try {
                        DispatchByName(ds, "RDOEndSession", DISPATCH_METHOD, {}, nullptr);
                    } catch (...) {
                    }
                    throw;
                }
                // Once the answer is handed over, a failing end of the
                // session no longer matters.
                DispatchByName(ds, "RDOEndSession", DISPATCH_METHOD, {}, nullptr);
            }
        }
    } catch (...) {
        // Only a query that has not answered may still fail; the main
        // thread may already be reading an answered one.
        int pending = -1;
        DirQueryState.compare_exchange_strong(pending, 1, std::memory_order_release, std::memory_order_relaxed);
    }
    proxy.Reset();
    connection.Reset();
}
