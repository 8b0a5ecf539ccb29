#include "controls/CustomWebBrowser.h"

#include <cstdlib>
#include <unistd.h>

#include "controls/InternetSecurityManager.h"

uint32_t HostInfoFlags(const TWebBrowserHostSettings& s) {
    uint32_t flags = 0;
    if (s.HideScrollBars)
        flags += DOCHOSTUIFLAG_SCROLL_NO;
    if (s.FlatScrollBars)
        flags += DOCHOSTUIFLAG_FLAT_SCROLLBAR;
    if (s.HideBorder)
        flags += DOCHOSTUIFLAG_NO3DBORDER;
    if (!s.Selectable)
        flags += DOCHOSTUIFLAG_DIALOG;
    return flags;
}

HRESULT GetHostInfo(const TWebBrowserHostSettings& settings, DOCHOSTUIINFO* info) {
    if (!info)
        return E_POINTER;
    info->cbSize = 12;
    info->dwFlags = HostInfoFlags(settings);
    info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
    return S_OK;
}

HRESULT HostQueryService(const GUID& service, const GUID&, void** out) {
    if (!out)
        return E_POINTER;
    if (service == SID_IInternetSecurityManager) {
        auto* manager = new TInternetSecurityManager;
        *out = static_cast<IInternetSecurityManager*>(manager);
        manager->AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

#ifdef KELVORA_HAVE_WEBENGINE
#include <QApplication>
#include <QContextMenuEvent>
#include <QPainter>
#include <QQuickWindow>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#endif

void PrepareWebBrowserProcess() {
    if (geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
#ifdef KELVORA_HAVE_WEBENGINE
    if (!QCoreApplication::instance())
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The page is drawn by the scene graph's software renderer, into the
    // window's own surface like any other widget. Drawn on the GPU, the page
    // is a texture, and a window that holds one composes its whole surface
    // on every flush: each change of a label or a gauge below the page then
    // costs in proportion to the screen's area (a large screen without a
    // GPU turned a one-second update into minutes). The page is a small
    // static one; QT_QUICK_BACKEND still decides when it is set. This must
    // happen before the first page is made.
    static bool rendererChosen = false;
    if (!rendererChosen) {
        rendererChosen = true;
        if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
#endif
}

#ifdef KELVORA_HAVE_WEBENGINE

namespace {

constexpr int kBorderWidth = 2;

// Style sheets that the host lays over every page, each in its own element
// so that it can be taken out again.
QString StyleScript(const QString& id, const QString& css) {
    return QStringLiteral(
               "(function(){var id='%1';if(document.getElementById(id))return;"
               "var s=document.createElement('style');s.id=id;s.textContent='%2';"
               "(document.head||document.documentElement).appendChild(s);})();")
        .arg(id, css);
}

void SetStyleScript(QWebEnginePage* page, const QString& name, const QString& css, bool on) {
    QWebEngineScriptCollection& scripts = page->scripts();
    for (const QWebEngineScript& s : scripts.find(name))
        scripts.remove(s);
    if (!on)
        return;
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(StyleScript(name, css));
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(true);
    scripts.insert(script);
}

} // namespace

TCustomWebBrowser::TCustomWebBrowser(QWidget* parent) : QWebEngineView(parent) {
    PrepareWebBrowserProcess();
    // The host's answer to a context menu: nothing is shown. A request still
    // arrives as customContextMenuRequested, which nothing here answers.
    setContextMenuPolicy(Qt::CustomContextMenu);
    setAutoFillBackground(true);
    SetBackgroundColor(background_);
    ApplyHostInfo();
    // The background colour stands in for a page only until one has been
    // drawn; from then on a page without a background of its own shows the
    // browser's white, as its text expects.
    connect(this, &QWebEngineView::loadFinished, this, [this] {
        if (pageDrawn_)
            return;
        pageDrawn_ = true;
        page()->setBackgroundColor(Qt::white);
    });
}

void TCustomWebBrowser::SetHideScrollBars(bool value) {
    host_.HideScrollBars = value;
    ApplyHostInfo();
}

void TCustomWebBrowser::SetFlatScrollBars(bool value) {
    host_.FlatScrollBars = value;
    ApplyHostInfo();
}

void TCustomWebBrowser::SetHideBorder(bool value) {
    host_.HideBorder = value;
    ApplyHostInfo();
}

void TCustomWebBrowser::SetSelectable(bool value) {
    host_.Selectable = value;
    ApplyHostInfo();
}

void TCustomWebBrowser::SetBackgroundColor(const QColor& value) {
    background_ = value;
    QPalette pal = palette();
    pal.setColor(QPalette::Window, value);
    pal.setColor(QPalette::Base, value);
    setPalette(pal);
    if (!pageDrawn_)
        page()->setBackgroundColor(value);
    update();
}

void TCustomWebBrowser::ApplyHostInfo() {
    uint32_t flags = HostInfoFlags(host_);
    settings()->setAttribute(QWebEngineSettings::ShowScrollBars, !(flags & DOCHOSTUIFLAG_SCROLL_NO));
    SetStyleScript(page(), QStringLiteral("kelvora-flat-scrollbars"),
                   QStringLiteral("::-webkit-scrollbar{width:12px;height:12px;background:#e0e0e0}"
                                  "::-webkit-scrollbar-thumb{background:#a0a0a0;border:none}"
                                  "::-webkit-scrollbar-button{display:none}"),
                   flags & DOCHOSTUIFLAG_FLAT_SCROLLBAR);
    SetStyleScript(page(), QStringLiteral("kelvora-dialog"),
                   QStringLiteral("*{-webkit-user-select:none;user-select:none}"),
                   flags & DOCHOSTUIFLAG_DIALOG);
    // The sunken border lies around the page, inside the control.
    int border = (flags & DOCHOSTUIFLAG_NO3DBORDER) ? 0 : kBorderWidth;
    setContentsMargins(border, border, border, border);
    update();
}

void TCustomWebBrowser::Navigate(const QString& address) { load(QUrl(address)); }

void TCustomWebBrowser::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

void TCustomWebBrowser::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background_);
    if (host_.HideBorder)
        return;
    // A two-pixel sunken frame: dark above and left, light below and right.
    QRect r = rect();
    painter.fillRect(QRect(r.left(), r.top(), r.width(), 1), QColor(0x80, 0x80, 0x80));
    painter.fillRect(QRect(r.left(), r.top(), 1, r.height()), QColor(0x80, 0x80, 0x80));
    painter.fillRect(QRect(r.left() + 1, r.top() + 1, r.width() - 2, 1), QColor(0x40, 0x40, 0x40));
    painter.fillRect(QRect(r.left() + 1, r.top() + 1, 1, r.height() - 2), QColor(0x40, 0x40, 0x40));
    painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), QColor(0xFF, 0xFF, 0xFF));
    painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), QColor(0xFF, 0xFF, 0xFF));
    painter.fillRect(QRect(r.left() + 1, r.bottom() - 1, r.width() - 2, 1), QColor(0xD4, 0xD0, 0xC8));
    painter.fillRect(QRect(r.right() - 1, r.top() + 1, 1, r.height() - 2), QColor(0xD4, 0xD0, 0xC8));
}

#endif
