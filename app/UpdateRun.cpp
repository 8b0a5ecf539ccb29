// The update run: starting the engine on the client tree, turning its
// notifications into the window's progress line, status and gauges, Retry,
// the "Play Now" state and the building-images pass.
#include "app/UpdateFrm.h"

#include "app/ProgressLine.h"
#include "app/Widgets.h"
#include "controls/ColoredGauge.h"
#include "controls/FramedButton.h"
#include "controls/MarqueeCtrl.h"
#include "engine/ClientSettings.h"
#include "engine/ClientUpdate.h"
#include "engine/RateLimit.h"
#include "engine/SiteTrust.h"
#include "engine/SyncMessages.h"
#include "engine/Synchro.h"
#include "l10n/Literals.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMetaObject>

void TUpdateFrm::StartUpdate() {
    Notebook->ShowPage("Updating");
    Retry->setEnabled(false);
    // Back to the updating state (a Retry after the images pass failed comes
    // from the "Play Now" state): the client may not be started while its
    // files are being replaced.
    PlayNow->setVisible(false);
    OverallPages->ShowPage("Prgress");
    SetSyncConnections(ReadConnectionsSetting());
    SetDownloadRateLimit(ReadLimitRateSetting());
    std::string keyFile;
    try {
        keyFile = ReadSiteKeyFile();
    } catch (...) {
        keyFile.clear();
    }
    // A signed site: its manifest comes in beside the pass's first index,
    // which the pass reads only once the manifest is accepted; a refusal
    // ends the pass with its message and Retry, nothing changed.
    SetSyncManifest(nullptr);
    SetSyncManifestCheck(keyFile.empty() ? nullptr : std::make_shared<TManifestCheck>(Site, keyFile));
    StartSyncTask();
}

void TUpdateFrm::StartSyncTask() {
    // The engine takes a destination without a closing "/" for a single
    // file: the installation folder always goes to it as a folder.
    // The task that Retry replaces may still be handing over its last
    // notification (Retry can be clicked from inside it): keep it for
    // shutdown instead of waiting for it here.
    if (UpdateTask)
        oldTasks_.push_back(UpdateTask);
    const TUpdatePass client = ClientPass(Site, InstallFolder());
    SetSyncClientFolder(InstallFolder());
    UpdateTask = StartSync(client.Source, client.Dest, 0,
                           [this](TSyncTask* sender, int kind, const std::string& text, int arg1, int arg2,
                                  bool& cancel) { SyncNotify(sender, kind, text, arg1, arg2, cancel); },
                           false);
    Updating = true;
}

void TUpdateFrm::SyncNotify(TSyncTask* Sender, int Kind, const std::string& Text, int Arg1, int Arg2,
                            bool& Cancel) {
    try {
        std::string separator = QLocale::system().groupSeparator().toStdString();
        OverallStatus->SetCaption(QString::fromStdString(FormatOverallLine(
            Sender->TotalBytes, Sender->DoneBytes, Sender->HoursLeft, Sender->MinutesLeft, separator)));
        Status->SetCaption(QString::fromStdString(Text));
        Status->SetShowHint(false);
        const auto event = static_cast<TSyncEvent>(Kind);
        // A run that failed ends at 100 too: the gauges keep what was done,
        // beside the error and Retry, instead of showing a finished pass.
        const bool failedEnd = event == TSyncEvent::RunEnded && Sender->ResultCode != 0;
        if (event != TSyncEvent::ItemDone && !failedEnd) {
            TotalProgress->SetPosition(Arg2);
            SmallTotalProgress->SetPosition(Arg2);
        }
        TaskProgress->SetPosition(Arg1);
        if (event == TSyncEvent::RunEnded) {
            if (Sender == UpdateTask) {
                if (UpdateTask->ResultCode != 0)
                    ShowSyncError(UpdateTask->ResultCode, SyncErrorMessage(*UpdateTask));
                else {
                    if (ImagesTask)
                        oldTasks_.push_back(ImagesTask);
                    const TUpdatePass images = BuildingImagesPass(Site, InstallFolder());
                    ImagesTask = StartSync(images.Source, images.Dest,
                                           0,
                                           [this](TSyncTask* sender, int kind, const std::string& text, int arg1,
                                                  int arg2, bool& cancel) {
                                               SyncNotify(sender, kind, text, arg1, arg2, cancel);
                                           },
                                           false);
                    PlayNow->setVisible(true);
                    OverallPages->ShowPage("Start");
                }
            } else if (ImagesTask && ImagesTask->ResultCode == 0) {
                SaveAndRunClient();
            } else {
                const int code = ImagesTask ? ImagesTask->ResultCode : 1;
                ShowSyncError(code, SyncErrorMessage(code, Sender->ErrorInfo));
            }
        }
        // Serve clicks (Play Now, Retry, Quit) while the engine waits. The
        // window's repaints keep their own pace (RepaintPace): this draws
        // nothing unless a tick's repaint is due.
        QCoreApplication::processEvents();
        Cancel = false;
    } catch (...) {
        Cancel = true;
    }
}

void TUpdateFrm::ShowSyncError(int code, const std::string& message) {
    if (code >= 1 && code <= 8) {
        QString text = QString::fromStdString(message);
        Status->SetCaption(text);
        Status->SetHint(text);
        Status->SetShowHint(true);
    }
    Retry->setEnabled(true);
}

void TUpdateFrm::TimerTimer() {
    Marquee->Tick();
    if (Updating && TimerTicks % 8 == 0 && MegabytesFound < 10000) {
        // A fixed linear congruential sequence (seed 0): the counter runs the
        // same way in every run.
        randSeed_ = randSeed_ * 134775813u + 1u;
        MegabytesFound += static_cast<int>((static_cast<std::uint64_t>(randSeed_) * 20u) >> 32);
        Marquee->SetCaption(QString::fromStdString(MarqueeCounterText(MegabytesFound)));
    }
    ++TimerTicks;
}

void TUpdateFrm::RetryClick() { StartUpdate(); }

void TUpdateFrm::PlayNowClick() { SaveAndRunClient(); }
