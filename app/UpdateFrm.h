#pragma once
// The installer's main window: start-up (site, language, installation
// folder), the update run with its progress, the fresh installation, the
// client's launch, site discovery and shutdown. Everything here runs on the
// main thread; the only worker that touches the window's state is the
// directory query, and it hands its answer over through DirQueryState.
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class TCustomWebBrowser;
class TColorGauge;
class TFramedButton;
class TInternationalizerComponent;
class TLabel;
class TEdit;
class TMarquee;
class TNotebook;
class TPanel;
class TPickSiteFrm;
class TSiteManifest;
class TRepaintPace;
class TSyncTask;
class TThreadedTask;

class TUpdateFrm : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
public:
    explicit TUpdateFrm(QWidget* parent = nullptr);
    ~TUpdateFrm() override;

    QString Caption() const { return caption_; }
    void SetCaption(const QString& c) { caption_ = c; }

    // --- start-up
    void FormCreate();
    void FormShow();   // start-up, before the first frame: the layout and "Loading"
    void FormShown();  // start-up, the window on the screen: the site, the engine, the first page
    std::string ResolveSite();
    std::string GetInstallDir();
    void QuitClick();
    void FramedButton1Click();

    // --- update run
    void StartUpdate();
    // The pass proper (a signed site's manifest is checked beside it).
    void StartSyncTask();
    // The engine's notification callback; runs on the main thread while the
    // notifying task's worker waits for it to return.
    void SyncNotify(TSyncTask* Sender, int Kind, const std::string& Text, int Arg1, int Arg2, bool& Cancel);
    // Shows message (SyncErrorMessage) for a result code of 1 to 8.
    void ShowSyncError(int code, const std::string& message);
    void TimerTimer();
    void RetryClick();
    void PlayNowClick();

    // --- installation and launch
    void InstallBtnClick();
    void FramedButton4Click();
    void Install();
    void CreateShortcut();
    std::string GetSpecialFolder(int folder);
    bool CreateShellLink(const std::string& target, const std::string& description, const std::string& linkFile);
    void SaveSettings();
    void SetMp3Music(bool value);
    void RunClient();
    void SaveAndRunClient();
    void OpenUpdatingPage();
    void FormDestroy();

    // --- site discovery
    std::string DiscoverSite();
    // Runs on a forked worker: fills SiteList, then publishes DirQueryState.
    // It touches nothing else of the window.
    void QueryDirectory(const std::string& address, int port);

    // The window's parts, under their component names.
    TPanel* HTMLView = nullptr;
    TMarquee* Marquee = nullptr;
    TNotebook* Notebook = nullptr;
    TLabel* Label1 = nullptr;
    TPanel* InstallTools = nullptr;
    TLabel* Label2 = nullptr;
    TEdit* PathEdit = nullptr;
    TFramedButton* FramedButton4 = nullptr;
    TFramedButton* FramedButton2 = nullptr;
    TFramedButton* FramedButton3 = nullptr;
    TFramedButton* InstallBtn = nullptr;
    TPanel* UpdateTools = nullptr;
    TNotebook* OverallPages = nullptr;
    TLabel* OverallStatus = nullptr;
    TColorGauge* TotalProgress = nullptr;
    TLabel* Label4 = nullptr;
    TFramedButton* PlayNow = nullptr;
    TColorGauge* SmallTotalProgress = nullptr;
    TLabel* Status = nullptr;
    TColorGauge* TaskProgress = nullptr;
    TFramedButton* Quit = nullptr;
    TFramedButton* FramedButton1 = nullptr;
    TFramedButton* Retry = nullptr;
    QTimer* Timer = nullptr;
    // Holds the window's repaints to the timer's pace: notifications come
    // far faster than a full-screen window can be drawn.
    TRepaintPace* RepaintPace = nullptr;
    TInternationalizerComponent* InternationalizerComponent1 = nullptr;

    // The site dialog that discovery shows; made by the program after the
    // window and owned by it.
    TPickSiteFrm* PickSiteFrm = nullptr;

    // The window's state.
    TCustomWebBrowser* Browser = nullptr;
    // Makes the embedded browser for the updating page (a new one with no
    // owner). It may throw or return null when no web client can be made;
    // tests put such a maker in its place.
    static std::function<TCustomWebBrowser*()> MakeBrowser;
    int MegabytesFound = 0;
    int TimerTicks = 0;
    TThreadedTask* UpdateTask = nullptr;
    TThreadedTask* ImagesTask = nullptr;
    std::string InstallDir;
    std::string Site;
    std::string DirServerAddress;
    int DirServerPort = 0;
    bool Updating = false;
    // -1 pending, 0 answered, 1 failed. The worker fills SiteList before it
    // stores 0 (release); the main thread reads SiteList only after it has
    // loaded 0 (acquire).
    std::atomic<int> DirQueryState{-1};
    std::vector<std::string> SiteList;
    bool ClientLaunched = false;
    // The address the embedded page was sent to.
    std::string UpdatingPageAddress;

    // The folder of the installer program, ending with "/".
    static std::string ProgramFolder();
    // InstallDir as a folder path: with its closing "/" (a "Path" setting
    // may have been stored without one).
    std::string InstallFolder() const;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void BuildWindow();
    void LayoutTools();

    QString caption_ = "wait";
    bool shown_ = false;
    bool destroyed_ = false;
    bool synchroStarted_ = false;
    // Tasks replaced by Retry, and the images tasks: released at shutdown,
    // once the engine has stopped them, never while one may still be
    // delivering its last notification.
    std::vector<TThreadedTask*> oldTasks_;
    // The pseudo-random sequence of the marquee counter: the same in every run.
    std::uint32_t randSeed_ = 0;
};
