// Translation files (<folder><language>/<window>.tln) come with the
// translations beside the program. Any bytes must translate a window without
// harm: column lists keep their columns, and what a translation leaves in the
// window, written out as a template and read back into a fresh window, gives
// that window the same texts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <QObject>
#include <QString>
#include <QStringList>

#include "fuzz/FuzzSupport.h"
#include "l10n/InternationalizerComponent.h"

// A control that publishes every kind of property the translator meets.
class TFuzzControl : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Caption MEMBER Caption)
    Q_PROPERTY(QString Text MEMBER Text)
    Q_PROPERTY(QString Hint MEMBER Hint)
    Q_PROPERTY(QString FontName MEMBER FontName)
    Q_PROPERTY(QStringList Lines MEMBER Lines)
    Q_PROPERTY(QStringList Items MEMBER Items)
    Q_PROPERTY(TListColumns Columns MEMBER Columns)
    Q_PROPERTY(int Tag MEMBER Tag)

public:
    explicit TFuzzControl(const QString& name, QObject* owner = nullptr) : QObject(owner) {
        setObjectName(name);
        Caption = name;
        Columns.Captions = {"Name", "Address", "Ping"};
    }
    QString Caption, Text, Hint, FontName = "Tahoma";
    QStringList Lines, Items;
    TListColumns Columns;
    int Tag = 0;
};

namespace {

// The main window in small: the window itself, a panel, controls on both.
std::unique_ptr<TFuzzControl> MakeWindow() {
    auto window = std::make_unique<TFuzzControl>("UpdateFrm");
    auto* panel = new TFuzzControl("Panel1", window.get());
    new TFuzzControl("StatusLbl", window.get());
    new TFuzzControl("InstallBtn", panel);
    new TFuzzControl("SitesList", panel);
    new TFuzzControl("Memo1", panel);
    return window;
}

bool SameTexts(const TFuzzControl& a, const TFuzzControl& b) {
    return a.Caption == b.Caption && a.Text == b.Text && a.Hint == b.Hint && a.Lines == b.Lines &&
           a.Items == b.Items && a.Columns == b.Columns;
}

std::string g_file;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::MakeFolder(fuzz::Scratch() + "5");
    g_file = fuzz::Scratch() + "5/UpdateFrm.tln";
    fuzz::FenceWrites(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteFile(g_file, data, size);

    auto window = MakeWindow();
    auto* translator = new TInternationalizerComponent(window.get());
    translator->SetTransFilesPath(QString::fromStdString(fuzz::Scratch()));
    translator->SetLanguageId(5);
    translator->TranslateForm();
    for (auto* c : window->findChildren<TFuzzControl*>())
        FUZZ_CHECK(c->Columns.Captions.size() == 3);

    // The template of what the window now shows, read into a fresh window.
    translator->ExportForm();
    auto fresh = MakeWindow();
    auto* again = new TInternationalizerComponent(fresh.get());
    again->SetTransFilesPath(QString::fromStdString(fuzz::Scratch()));
    again->SetLanguageId(5);
    again->TranslateForm();
    FUZZ_CHECK(SameTexts(*window, *fresh));
    for (auto* c : window->findChildren<TFuzzControl*>()) {
        auto* twin = fresh->findChild<TFuzzControl*>(c->objectName());
        FUZZ_CHECK(twin && SameTexts(*c, *twin));
    }
    return 0;
}

#include "translation_fuzz.moc"
