// Site discovery: host.ini names the site, or the directory server lists
// the update sites and the player picks one in the site dialog.
#include "app/UpdateFrm.h"

#include "app/Config.h"
#include "app/PickSiteFrm.h"
#include "app/SiteConfig.h"
#include "app/SiteList.h"
#include "app/Widgets.h"
#include "core/Threads.h"
#include "platform/IniFile.h"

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
    for (int i = 0; i < count; ++i)
        PickSiteFrm->ServerList->addItem(QString::fromStdString(SiteListValue(SiteList, "Desc" + std::to_string(i))));
    PickSiteFrm->ServerListClick();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        PickSiteFrm->move(screen->geometry().center() - PickSiteFrm->rect().center());
    if (PickSiteFrm->exec() != QDialog::Accepted)
        return {};
    return SiteListValue(SiteList, "URL" + std::to_string(PickSiteFrm->ServerList->currentRow()));
}

void TUpdateFrm::QueryDirectory(const std::string& address, int port) {
    (void)address;
    (void)port;
    // Until the directory client is linked in, a query fails as an
    // unreachable server does.
    DirQueryState.store(1, std::memory_order_release);
}
