// The main window: its parts, start-up and the two small button handlers.
// The update run, the installation and launch, and site discovery live in
// UpdateRun.cpp, Installation.cpp and SiteDiscovery.cpp.
#include "app/UpdateFrm.h"

#include "app/Config.h"
#include "app/InstallGuard.h"
#include "app/MessageBox.h"
#include "app/PickSiteFrm.h"
#include "app/RepaintPace.h"
#include "app/SiteConfig.h"
#include "app/Widgets.h"
#include "controls/ColoredGauge.h"
#include "controls/FramedButton.h"
#include "controls/MarqueeCtrl.h"
#include "engine/ClientSettings.h"
#include "engine/ClientUpdate.h"
#include "engine/Synchro.h"
#include "l10n/InternationalizerComponent.h"
#include "l10n/Literals.h"
#include "platform/SettingsStore.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include <clocale>

namespace {

// The look shared by every button of the program's windows.
void StyleButton(TFramedButton* b, const QString& name, const QString& text, QWidget* parent, int x, int y) {
    b->setParent(parent);
    b->setObjectName(name);
    b->SetText(text);
    b->SetTextColor(QColor(0, 0, 0));
    b->SetFrameColor(QColor(0x39, 0x59, 0x50));
    b->SetSelTextColor(QColor(255, 255, 255));
    b->SetDisableColor(QColor(0x33, 0x33, 0x00));
    b->SetSelFrameColor(QColor(255, 255, 255));
    b->SetFrameMargin(0);
    b->SetTextMargin(4);
    b->SetAlign(TFramedButton::fbaCenter);
    QFont f("Arial");
    f.setPixelSize(11);
    f.setBold(true);
    b->setFont(f);
    b->SetFontColor(Qt::white);
    b->setGeometry(x, y, 86, 22);
}

TColorGauge* MakeGauge(const QString& name, QWidget* parent, int x, int y, int w, int h, int spacing) {
    auto* g = new TColorGauge(parent);
    g->setObjectName(name);
    g->SetSpacing(spacing);
    g->SetYellowPerc(100);
    g->SetRedPerc(100);
    g->setGeometry(x, y, w, h);
    return g;
}

TLabel* MakeLabel(const QString& name, const QString& caption, QWidget* parent, int x, int y, int w, int h) {
    auto* l = new TLabel(name, caption, parent);
    l->setGeometry(x, y, w, h);
    return l;
}

// The tool panels' fixed size; start-up centres them in the window.
constexpr int ToolsWidth = 520;
constexpr int InstallToolsHeight = 120;
constexpr int UpdateToolsHeight = 170;

} // namespace

std::string TUpdateFrm::ProgramFolder() { return ::ProgramFolder(); }

std::string TUpdateFrm::InstallFolder() const {
    if (!InstallDir.empty() && InstallDir.back() != '/')
        return InstallDir + "/";
    return InstallDir;
}

TUpdateFrm::TUpdateFrm(QWidget* parent) : QWidget(parent) {
    BuildWindow();
    FormCreate();
}

void TUpdateFrm::BuildWindow() {
    setObjectName("UpdateFrm");
    setWindowTitle("Kelvora Online Installer");
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    // A black window. The look of its parts is set on the page control that
    // holds them, not here: a window's style sheet reaches every dialog and
    // message box opened over it, whose light-grey text would then stand on
    // their own light background. A palette stays with the window.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    HTMLView = new TPanel("HTMLView", this);
    layout->addWidget(HTMLView, 1);
    auto* htmlLayout = new QVBoxLayout(HTMLView);
    htmlLayout->setContentsMargins(0, 0, 0, 0);

    Marquee = new TMarquee(this);
    Marquee->setObjectName("Marquee");
    Marquee->SetGap(50);
    Marquee->SetStep(4);
    Marquee->SetShowGrill(true);
    Marquee->SetBackColor(QColor(0, 0, 0));
    Marquee->SetForeColor(QColor(0xFF, 0x80, 0x00));
    Marquee->SetClickStop(false);
    Marquee->SetLeftMargin(7);
    Marquee->SetDirection(TMarquee::fdUp);
    Marquee->SetDigitalize(true);
    Marquee->SetIsCaption(false);
    QFont mf("Verdana");
    mf.setPixelSize(19);
    mf.setBold(true);
    Marquee->setFont(mf);
    Marquee->setFixedHeight(33);
    Marquee->SetCaption("HELLO!");
    Marquee->setVisible(false);
    Marquee->Loaded();
    layout->addWidget(Marquee);

    Notebook = new TNotebook("Notebook", this);
    layout->addWidget(Notebook);
    Notebook->setStyleSheet(
        "QLabel { color: #d0d0d0; font-family: Arial; font-size: 12px; }"
        "QLineEdit { background: #101010; color: white; border: 1px solid #395950;"
        "  font-family: Arial; font-size: 12px; padding: 1px 3px; }"
        "TPanel { background: black; }");

    QWidget* loading = Notebook->AddPage("Loading");
    Label1 = MakeLabel("Label1", "Loading...", loading, 16, 16, 300, 20);

    QWidget* newInstall = Notebook->AddPage("NewInstallation");
    InstallTools = new TPanel("InstallTools", newInstall);
    InstallTools->setGeometry(0, 8, ToolsWidth, InstallToolsHeight);
    Label2 = MakeLabel("Label2", "Kelvora Online will be installed in the following directory:", InstallTools, 8, 8,
                       ToolsWidth - 16, 18);
    PathEdit = new TEdit("PathEdit", InstallTools);
    PathEdit->setGeometry(8, 32, ToolsWidth - 16 - 86 - 8, 22);
    FramedButton4 = new TFramedButton(InstallTools);
    StyleButton(FramedButton4, "FramedButton4", "Browse...", InstallTools, ToolsWidth - 8 - 86, 32);
    FramedButton2 = new TFramedButton(InstallTools);
    StyleButton(FramedButton2, "FramedButton2", "Minimize", InstallTools, ToolsWidth - 8 - 3 * 86 - 16, 84);
    FramedButton3 = new TFramedButton(InstallTools);
    StyleButton(FramedButton3, "FramedButton3", "Quit", InstallTools, ToolsWidth - 8 - 2 * 86 - 8, 84);
    InstallBtn = new TFramedButton(InstallTools);
    StyleButton(InstallBtn, "InstallBtn", "Install", InstallTools, ToolsWidth - 8 - 86, 84);

    QWidget* updating = Notebook->AddPage("Updating");
    UpdateTools = new TPanel("UpdateTools", updating);
    UpdateTools->setGeometry(0, 8, ToolsWidth, UpdateToolsHeight);
    OverallPages = new TNotebook("OverallPages", UpdateTools);
    OverallPages->setGeometry(8, 8, ToolsWidth - 16, 64);
    QWidget* progress = OverallPages->AddPage("Prgress");
    OverallStatus = MakeLabel("OverallStatus", "Overall progress:", progress, 0, 0, ToolsWidth - 16, 18);
    TotalProgress = MakeGauge("TotalProgress", progress, 0, 24, 377, 17, 5);
    QWidget* start = OverallPages->AddPage("Start");
    Label4 = MakeLabel("Label4",
                       "Kelvora Online finished downloading the main components. Now Kelvora Online is "
                       "pre-downloading images to speed performance. You can start playing anytime. ",
                       start, 0, 0, ToolsWidth - 16 - 86 - 12, 60);
    Label4->setWordWrap(true);
    Label4->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    PlayNow = new TFramedButton(start);
    StyleButton(PlayNow, "PlayNow", "Play Now", start, ToolsWidth - 16 - 91, 4);
    PlayNow->setVisible(false);
    SmallTotalProgress = MakeGauge("SmallTotalProgress", start, ToolsWidth - 16 - 91, 34, 91, 7, 4);

    Status = MakeLabel("Status", "Searching for new components...", UpdateTools, 8, 80, ToolsWidth - 16, 18);
    TaskProgress = MakeGauge("TaskProgress", UpdateTools, 8, 102, 377, 17, 5);
    Quit = new TFramedButton(UpdateTools);
    StyleButton(Quit, "Quit", "Minimize", UpdateTools, ToolsWidth - 8 - 3 * 86 - 16, 136);
    FramedButton1 = new TFramedButton(UpdateTools);
    StyleButton(FramedButton1, "FramedButton1", "Quit", UpdateTools, ToolsWidth - 8 - 2 * 86 - 8, 136);
    Retry = new TFramedButton(UpdateTools);
    StyleButton(Retry, "Retry", "Retry", UpdateTools, ToolsWidth - 8 - 86, 136);
    Retry->SetDisableColor(QColor(0x1C, 0x37, 0x37));
    Retry->setEnabled(false);

    Timer = new QTimer(this);
    Timer->setObjectName("Timer");
    Timer->setInterval(50);
    connect(Timer, &QTimer::timeout, this, [this] { TimerTimer(); });
    Timer->start();
    RepaintPace = new TRepaintPace(this, std::chrono::milliseconds(Timer->interval()));

    InternationalizerComponent1 = new TInternationalizerComponent(this);
    InternationalizerComponent1->setObjectName("InternationalizerComponent1");
    InternationalizerComponent1->SetModifyForm(false);
    InternationalizerComponent1->SetLanguageId(0);
    InternationalizerComponent1->SetReadAll(false);

    connect(FramedButton2, &TFramedButton::OnClick, this, [this] { QuitClick(); });
    connect(Quit, &TFramedButton::OnClick, this, [this] { QuitClick(); });
    connect(FramedButton3, &TFramedButton::OnClick, this, [this] { FramedButton1Click(); });
    connect(FramedButton1, &TFramedButton::OnClick, this, [this] { FramedButton1Click(); });
    connect(FramedButton4, &TFramedButton::OnClick, this, [this] { FramedButton4Click(); });
    connect(InstallBtn, &TFramedButton::OnClick, this, [this] { InstallBtnClick(); });
    connect(PlayNow, &TFramedButton::OnClick, this, [this] { PlayNowClick(); });
    connect(Retry, &TFramedButton::OnClick, this, [this] { RetryClick(); });

    Notebook->ShowPage("Loading");
    OverallPages->ShowPage("Prgress");
}

void TUpdateFrm::FormCreate() {
    std::string translations = TranslationsFolder(::ProgramFolder());
    SetTranslationsPath(translations);
    int language = 0;
    if (!ParseLanguageId(LangId, language)) {
        // A language id that is no decimal number leaves the window and the
        // literals in their built-in texts; start-up goes on.
        ShowMessageBox(this, "'" + LangId + "' is not a valid integer value.", "Kelvora Online Installer",
                       QMessageBox::Critical);
        return;
    }
    SetTranslationLanguage(language);
    try {
        LoadClientLiterals(translations, language);
    } catch (const std::exception& e) {
        // An unreadable table is reported as any start-up error is; every
        // look-up then gives its default text.
        ShowMessageBox(this, e.what(), "Kelvora Online Installer", QMessageBox::Critical);
    }
}

void TUpdateFrm::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!shown_) {
        shown_ = true;
        // The show event comes before the window reaches the screen: start-up
        // lays the window out full screen, on its "Loading" page, before its
        // first frame. The rest (the site dialog, the wait for the directory
        // server: up to minutes) runs once the window is on the screen, so
        // that the player sees the page meanwhile instead of nothing.
        FormShow();
        QTimer::singleShot(0, this, [this] { FormShown(); });
    }
}

void TUpdateFrm::FormShow() {
    PathEdit->setText(QString::fromStdString(QDir::homePath().toStdString() + "/" +
                                             SiteConfig::ProposedFolderBelowHome));
    ClientLaunched = false;
    DirQueryState.store(-1);

    QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry()
                                                    : QRect(0, 0, 1024, 768);
    setGeometry(0, 0, screen.width(), screen.height());
    Notebook->setFixedHeight(screen.height() / 3);
    Notebook->ShowPage("Loading");
}

void TUpdateFrm::FormShown() {
    Site = ResolveSite();

    LayoutTools();

    // Numbers and dates of our own texts use fixed separators; only the
    // thousands separator follows the user's locale (read where it is used).
    std::setlocale(LC_NUMERIC, "C");

    InitSynchro(4);
    synchroStarted_ = true;
    ExcludeClientFiles(ProgramFileName());

    InstallDir = GetInstallDir();
    OpenUpdatingPage();

    if (!InstallDir.empty())
        StartUpdate();
    else {
        Notebook->ShowPage("NewInstallation");
        Marquee->SetCaption(QString::fromStdString(GetLiteral(LitCorvane22)));
    }
}

void TUpdateFrm::LayoutTools() {
    InstallTools->move((width() - InstallTools->width()) / 2, InstallTools->y());
    UpdateTools->move((width() - UpdateTools->width()) / 2, UpdateTools->y());
}

std::string TUpdateFrm::ResolveSite() {
    try {
        // An address from the store, host.ini or the directory that can
        // name no site counts as none; the player's own argument is taken
        // as given.
        auto usable = [](std::string site) { return SiteConfig::IsSiteAddress(site) ? site : std::string(); };
        std::string site = ParamStr(1);
        if (site.empty()) {
            TRegistry reg;
            if (reg.OpenKey(SiteConfig::SettingsKey, true))
                site = usable(reg.ReadString("DefaultSite"));
        }
        if (SiteConfig::IsRetiredSite(site))
            site = usable(DiscoverSite());
        if (site.empty())
            site = usable(DiscoverSite());
        if (site.empty())
            site = SiteConfig::DefaultSite;
        return site;
    } catch (...) {
        return SiteConfig::DefaultSite;
    }
}

std::string TUpdateFrm::GetInstallDir() {
    try {
        TRegistry reg;
        if (!reg.OpenKeyReadOnly(SiteConfig::SettingsKey))
            return {};
        // The program's own folder is the installation only where it holds
        // a client tree: run from elsewhere (the system's program folder,
        // where a package puts it), the update would delete the other
        // programs there as unlisted.
        if (reg.ValueExists("CDInstall") && reg.ReadBool("CDInstall") && FolderHoldsClientProgram(::ProgramFolder()))
            return ::ProgramFolder();
        // Only a whole path names the installation: a relative one would
        // be taken from wherever the program was started (the home folder,
        // whose files the update would delete as unlisted).
        std::string path = reg.ReadString("Path");
        return !path.empty() && path[0] == '/' ? path : std::string();
    } catch (...) {
        return {};
    }
}

void TUpdateFrm::QuitClick() { showMinimized(); }

void TUpdateFrm::FramedButton1Click() { close(); }

TUpdateFrm::~TUpdateFrm() { FormDestroy(); }
