#pragma once
// TCustomWebBrowser: the embedded web browser with the program's own host
// answers: no context menu, no user interface of its own, scroll bars and
// border switchable, text selection switchable, a background colour of its
// own until the first page is shown, and the browser's default security policy.
//
// The host's answers are plain functions below (the host information flags,
// the service look-up), so they can be checked without a browser; the widget
// turns the flags into the engine's settings.
#include <cstdint>

#include "platform/ole/Guid.h"
#include "platform/ole/HResult.h"

inline constexpr uint32_t DOCHOSTUIFLAG_DIALOG = 0x1;
inline constexpr uint32_t DOCHOSTUIFLAG_NO3DBORDER = 0x4;
inline constexpr uint32_t DOCHOSTUIFLAG_SCROLL_NO = 0x8;
inline constexpr uint32_t DOCHOSTUIFLAG_FLAT_SCROLLBAR = 0x80;
inline constexpr uint32_t DOCHOSTUIDBLCLK_DEFAULT = 0;

struct DOCHOSTUIINFO {
    uint32_t cbSize = 0;
    uint32_t dwFlags = 0;
    uint32_t dwDoubleClick = 0;
};

struct TWebBrowserHostSettings {
    bool HideScrollBars = false;
    bool FlatScrollBars = false;
    bool HideBorder = false;
    bool Selectable = false;  // false: the page behaves as a dialog, its text cannot be selected
};

// The flags of the host information for these settings.
uint32_t HostInfoFlags(const TWebBrowserHostSettings& settings);
// Fills the host information (size 12, the flags, the default double click); S_OK.
HRESULT GetHostInfo(const TWebBrowserHostSettings& settings, DOCHOSTUIINFO* info);
// The service look-up: a new security manager (one reference, for the
// caller) for SID_IInternetSecurityManager, whatever interface was asked for;
// for any other service *out is cleared and the answer is E_NOINTERFACE.
HRESULT HostQueryService(const GUID& service, const GUID& iid, void** out);

// Chromium refuses to start its sandbox as root (CI runs as root): only then
// the sandbox is switched off, through QTWEBENGINE_DISABLE_SANDBOX. Runs
// before the first page is made; calling it before the QApplication is made
// also shares OpenGL contexts, as the engine wants. Never disables the
// sandbox for an ordinary user. It also has pages drawn in software (unless
// QT_QUICK_BACKEND says otherwise), so that a window holding a page is not
// composed whole on every repaint.
void PrepareWebBrowserProcess();

#ifdef KELVORA_HAVE_WEBENGINE
#include <QColor>
#include <QUrl>
#include <QWebEngineView>

class TCustomWebBrowser : public QWebEngineView {
    Q_OBJECT
public:
    explicit TCustomWebBrowser(QWidget* parent = nullptr);

    bool HideScrollBars() const { return host_.HideScrollBars; }
    void SetHideScrollBars(bool value);
    bool FlatScrollBars() const { return host_.FlatScrollBars; }
    void SetFlatScrollBars(bool value);
    bool HideBorder() const { return host_.HideBorder; }
    void SetHideBorder(bool value);
    bool Selectable() const { return host_.Selectable; }
    void SetSelectable(bool value);
    QColor BackgroundColor() const { return background_; }
    void SetBackgroundColor(const QColor& value);

    const TWebBrowserHostSettings& HostSettings() const { return host_; }
    // Opens an address in the page.
    void Navigate(const QString& address);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void ApplyHostInfo();

    TWebBrowserHostSettings host_;
    QColor background_ = Qt::black;
    // Set once the first page has loaded: the page's base turns white.
    bool pageDrawn_ = false;
};
#endif
