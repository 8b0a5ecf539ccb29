/*
 * Tests the translation component on a small Qt window tree whose test widgets expose string,
 * string-list, column-list and int properties that the component reads and writes by name. A
 * fixture builds a form with a label and an edit on it, plus a memo and a list view inside a named
 * panel. Each test writes a .tln file under <folder>/<language>/ and lets a component apply it.
 * The Translation tests cover how lines are parsed and matched, the process-wide path and language
 * setters, and which window's file is read. The Export tests create the component in designing
 * mode, where setting the language writes a template of the current texts instead.
 */
#include "l10n/InternationalizerComponent.h"

#include <QApplication>
#include <QDir>
#include <QWidget>
#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/support/Sandbox.h"

// A small window with the kinds of properties that translation deals with.

class TTestForm : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
public:
    // The object name TestForm is both the prefix of the form's own lines and the file name,
    // TestForm.tln, that the tests expect to be read.
    TTestForm() { setObjectName("TestForm"); }
    QString Caption() const { return windowTitle(); }
    void SetCaption(const QString& c) { setWindowTitle(c); }
};

// Has text properties of both kinds the export writes, plus FontName, which only ReadAll exports,
// and an int Tag, whose value translation treats as a number of lines to skip.
class TTestLabel : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString Caption MEMBER caption)
    Q_PROPERTY(QString Hint MEMBER hint)
    Q_PROPERTY(QString FontName MEMBER fontName)
    Q_PROPERTY(int Tag MEMBER tag)
public:
    TTestLabel(const QString& name, QWidget* parent) : QWidget(parent) { setObjectName(name); }
    QString caption, hint, fontName = "Arial";
    int tag = 0;
};

class TTestEdit : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString Text MEMBER text)
    Q_PROPERTY(QString Hint MEMBER hint)
public:
    TTestEdit(const QString& name, QWidget* parent) : QWidget(parent) { setObjectName(name); }
    QString text, hint;
};

// Lines is a string list, written and read as a count line followed by one indexed line per entry.
class TTestMemo : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QStringList Lines MEMBER lines)
public:
    TTestMemo(const QString& name, QWidget* parent) : QWidget(parent) { setObjectName(name); }
    QStringList lines;
};

// Columns is translated and exported through its Captions, with the same count-then-indexed-lines
// layout as a string list.
class TTestListView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(TListColumns Columns MEMBER columns)
    Q_PROPERTY(QStringList Items MEMBER items)
public:
    TTestListView(const QString& name, QWidget* parent) : QWidget(parent) { setObjectName(name); }
    TListColumns columns;
    QStringList items;
};

// Stands for the panel that loads its own contents: a root of translation
// like a window (recognised by its class name).
class TVisualControl : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString Caption MEMBER caption)
public:
    TVisualControl(const QString& name, QWidget* parent) : QWidget(parent) { setObjectName(name); }
    QString caption;
};

namespace {

// Creates one QApplication for the whole process on first call and never deletes it, because
// widgets cannot be built without one. The offscreen platform is set only when none is chosen in
// the environment, so the tests run without a display.
QApplication& QtApp() {
    static QApplication* app = [] {
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Static because QApplication keeps references to argc and argv for its whole lifetime.
        static int argc = 1;
        static char name[] = "l10n_forms_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// A base listed before the fixture's members, so the application exists and the process-wide state
// is reset before the sandbox and the form are constructed.
struct WithQtApp {
    WithQtApp() {
        QtApp();
        // The module's folder and language are process-wide: start clean.
        SetTranslationsPath("");
        SetTranslationLanguage(0);
    }
};

class Translation : public ::testing::Test, WithQtApp {
protected:
    // Widgets made with a parent are deleted by it, so only the form is a member. The memo and
    // list sit one level down in the panel, and later tests show they are still found by name.
    Translation() {
        label = new TTestLabel("Label1", &form);
        edit = new TTestEdit("PathEdit", &form);
        panel = new QWidget(&form);
        panel->setObjectName("InstallTools");
        memo = new TTestMemo("Memo1", panel);
        list = new TTestListView("SiteList", panel);
        list->columns.Captions = {"Site", "Ping", "Users"};
        form.SetCaption("wait");
        label->caption = "Loading...";
        label->hint = "Please wait";
        edit->text = "C:/Games/";
        memo->lines = {"one", "two", "three", "four"};
    }
    // Writes <folder>/<language>/<file> with the given lines (CR LF).
    void Write(int language, const std::string& file, const std::string& text) {
        sandbox.Write("translations/" + std::to_string(language) + "/" + file, text);
    }
    std::string Folder() const { return sandbox.Path() + "translations/"; }
    // A translator of the form, translating into `language` at once.
    TInternationalizerComponent* Translate(int language) {
        // Parented to the form, which deletes it unless the test deletes it first.
        auto* t = new TInternationalizerComponent(&form);
        t->setObjectName("InternationalizerComponent1");
        t->SetTransFilesPath(QString::fromStdString(Folder()));
        t->SetLanguageId(language);
        // Switching ModifyForm on applies the file for the language already set. Once it is on,
        // each later SetLanguageId applies the file again, as the panel test shows.
        t->SetModifyForm(true);
        return t;
    }

    testsupport::Sandbox sandbox;
    TTestForm form;
    TTestLabel* label;
    TTestEdit* edit;
    QWidget* panel;
    TTestMemo* memo;
    TTestListView* list;
};

TEST_F(Translation, WindowsOwnCaptionAndControls) {
    // The form's own caption is addressed through the form's object name, like any control on it.
    Write(7, "TestForm.tln",
          "TestForm.Caption=Bitte warten\r\nLabel1.Caption=Laden...\r\nPathEdit.Text=D:/Spiele/\r\n");
    Translate(7);
    EXPECT_EQ(form.Caption(), "Bitte warten");
    EXPECT_EQ(label->caption, "Laden...");
    EXPECT_EQ(edit->text, "D:/Spiele/");
    EXPECT_EQ(label->hint, "Please wait");  // not named: unchanged
}

TEST_F(Translation, ComponentLookedUpOncePerRun) {
    Write(1, "TestForm.tln",
          "Label1.Caption=A\nLabel1.Hint=B\nPathEdit.Text=C\nLabel1.Caption=D\n");
    auto* t = Translate(1);
    // Consecutive lines for the same component share one look-up: Label1, Label1, then PathEdit,
    // then Label1 make three runs, so three look-ups. The later Label1.Caption still overrides the
    // first.
    EXPECT_EQ(t->LookupCount(), 3);
    EXPECT_EQ(label->caption, "D");
    EXPECT_EQ(label->hint, "B");
    EXPECT_EQ(edit->text, "C");
}

TEST_F(Translation, LinesBlockShortOfLinesKeepsWhatItHas) {
    // Memo1.Lines=3 promises three entries but only two follow. The memo's four lines are replaced
    // by those two, and the line before the block still applies.
    Write(1, "TestForm.tln", "Label1.Caption=X\nMemo1.Lines=3\nMemo1.Lines.0=erste\nMemo1.Lines.1=zweite\n");
    Translate(1);
    EXPECT_EQ(memo->lines, (QStringList{"erste", "zweite"}));
    EXPECT_EQ(label->caption, "X");
}

TEST_F(Translation, LinesBlockValuesAreTheTextAfterTheFirstEquals) {
    // Inside a block the part before "=" is not checked: "ignored part=second" supplies entry 1,
    // and "a.b=c" keeps everything after its first "=". Normal parsing resumes after the second
    // entry.
    Write(1, "TestForm.tln", "Memo1.Lines=2\nMemo1.Lines.0=a.b=c\nignored part=second\nLabel1.Caption=after\n");
    Translate(1);
    EXPECT_EQ(memo->lines, (QStringList{"a.b=c", "second"}));
    EXPECT_EQ(label->caption, "after");
}

TEST_F(Translation, CountThatIsNotANumberEndsTheTranslation) {
    // Each count is rejected: a word, an empty value, a negative number, and digits followed by
    // letters.
    for (const char* count : {"three", "", "-1", "2x"}) {
        // The fixture is shared across the rounds, so the texts are reset before each one.
        label->caption = "Loading...";
        edit->text = "C:/Games/";
        Write(1, "TestForm.tln",
              std::string("Label1.Caption=before\nMemo1.Lines=") + count + "\nMemo1.Lines.0=x\nPathEdit.Text=after\n");
        auto* t = Translate(1);
        EXPECT_EQ(label->caption, "before") << count;
        EXPECT_EQ(edit->text, "C:/Games/") << count;  // never reached
        delete t;
    }
}

TEST_F(Translation, PropertyNamesIgnoreCaseComponentNamesDoNot) {
    // Property names match in any case, such as "caption" and "TEXT", but component names must
    // match exactly, so "label1" and "PATHEDIT" find nothing.
    Write(1, "TestForm.tln", "Label1.caption=lower\nlabel1.Hint=wrong component\nPATHEDIT.Text=no\nPathEdit.TEXT=yes\n");
    Translate(1);
    EXPECT_EQ(label->caption, "lower");
    EXPECT_EQ(label->hint, "Please wait");
    EXPECT_EQ(edit->text, "yes");
}

TEST_F(Translation, UnknownComponentsAndPropertiesAreSkipped) {
    // Unknown component, unknown property, no dot, no "=" and an empty component name are each
    // passed over without ending the file, so the last line still applies.
    Write(1, "TestForm.tln",
          "Nobody.Caption=x\nLabel1.Colour=red\nno dot here\nLabel1.no equals\n.Caption=y\nLabel1.Caption=ok\n");
    Translate(1);
    EXPECT_EQ(label->caption, "ok");
}

TEST_F(Translation, OtherPropertiesSkipTheirLines) {
    // Tag is a number: its value counts the lines that follow it.
    Write(1, "TestForm.tln", "Label1.Tag=2\nLabel1.Caption=skipped\nPathEdit.Text=skipped\nLabel1.Hint=read\n");
    Translate(1);
    // Both skipped lines are ignored whatever component they name.
    EXPECT_EQ(label->caption, "Loading...");
    EXPECT_EQ(edit->text, "C:/Games/");
    EXPECT_EQ(label->hint, "read");
    // The count line is not stored as a value either, so Tag stays 0.
    EXPECT_EQ(label->tag, 0);
}

TEST_F(Translation, ColumnsGetCaptionsMissingColumnEndsOnlyTheBlock) {
    // Five captions are promised but the list has three columns.
    Write(1, "TestForm.tln",
          "SiteList.Columns=5\nSiteList.Columns.0=Ort\nSiteList.Columns.1=Ping\nSiteList.Columns.2=Spieler\n"
          "SiteList.Columns.3=Extra\nSiteList.Columns.4=More\nLabel1.Caption=after\n");
    Translate(1);
    // The first three captions are replaced and no column is added. The line after the block still
    // applies.
    EXPECT_EQ(list->columns.Captions, (QStringList{"Ort", "Ping", "Spieler"}));  // none added
    EXPECT_EQ(label->caption, "after");
}

TEST_F(Translation, TwoLanguagesInARow) {
    Write(1, "TestForm.tln", "Label1.Caption=eins\nPathEdit.Text=one\n");
    Write(2, "TestForm.tln", "Label1.Caption=zwei\n");
    auto* t = new TInternationalizerComponent(&form);
    // The process-wide setters reach components that already exist. The path reaches this one, and
    // setting the language switches ModifyForm on and translates at once.
    SetTranslationsPath(Folder());
    EXPECT_EQ(t->TransFilesPath().toStdString(), Folder());
    SetTranslationLanguage(1);
    EXPECT_TRUE(t->ModifyForm());
    EXPECT_EQ(label->caption, "eins");
    SetTranslationLanguage(2);
    EXPECT_EQ(t->LanguageId(), 2);
    EXPECT_EQ(label->caption, "zwei");
    EXPECT_EQ(edit->text, "one");  // the second file does not name it
}

TEST_F(Translation, LanguageWithoutFileChangesNothing) {
    Write(1, "TestForm.tln", "Label1.Caption=eins\n");
    // Language 5 has no file, so every text and the caption keep their values instead of being
    // cleared.
    Translate(5);
    EXPECT_EQ(label->caption, "Loading...");
    EXPECT_EQ(form.Caption(), "wait");
}

TEST_F(Translation, TranslatorMadeAfterSetUpTranslatesAtOnce) {
    Write(3, "TestForm.tln", "Label1.Caption=drei\n");
    SetTranslationsPath(Folder().substr(0, Folder().size() - 1));  // the "/" is added
    SetTranslationLanguage(3);
    // A component created after both global setters takes their values on construction and
    // translates immediately.
    auto* t = new TInternationalizerComponent(&form);
    EXPECT_TRUE(t->ModifyForm());
    EXPECT_EQ(t->LanguageId(), 3);
    EXPECT_EQ(label->caption, "drei");
    delete t;
    SetTranslationLanguage(3);  // the destroyed one is no longer registered
}

TEST_F(Translation, NamesFromTheUpdateInLowerCaseAreFound) {
    // The file is found although its name differs in case from the form's object name.
    sandbox.Write("translations/4/testform.tln", "Label1.Caption=vier\n");
    Translate(4);
    EXPECT_EQ(label->caption, "vier");
}

TEST_F(Translation, SingleByteFilesAreRead) {
    // This file is not valid UTF-8 and is read as Latin-1. The UTF-8 file written next must
    // produce the same QString.
    Write(1, "TestForm.tln", "Label1.Caption=Fran\xE7" "ais\r\n");  // Latin-1, not UTF-8
    Translate(1);
    EXPECT_EQ(label->caption, QString::fromUtf8("Fran\xC3\xA7" "ais"));
    Write(1, "TestForm.tln", "Label1.Caption=Fran\xC3\xA7" "ais\r\n");  // UTF-8
    Translate(1);
    EXPECT_EQ(label->caption, QString::fromUtf8("Fran\xC3\xA7" "ais"));
}

TEST_F(Translation, TranslatorInsideAPanelTranslatesItsWindow) {
    auto* t = new TInternationalizerComponent(panel);
    // Window() of a component inside the panel is the form, so the file searched is named after
    // the form, not the panel.
    EXPECT_EQ(t->Window(), &form);
    t->SetTransFilesPath(QString::fromStdString(Folder()));
    Write(1, "TestForm.tln", "Label1.Caption=fenster\n");
    t->SetLanguageId(1);
    t->SetModifyForm(true);
    EXPECT_EQ(label->caption, "Loading...");  // no file under the owner's own name
    Write(1, "InstallTools.tln", "Label1.Caption=panel\n");
    // ModifyForm is already on, so setting the same language again re-reads the folder and now
    // finds TestForm.tln.
    t->SetLanguageId(1);
    EXPECT_EQ(label->caption, "fenster");  // the window's file is the one read
}

TEST_F(Translation, VisualControlIsARootOfTranslation) {
    auto* frame = new TVisualControl("Frame1", panel);
    auto* inner = new TTestLabel("Label1", frame);  // the same name as the form's label
    auto* t = new TInternationalizerComponent(frame);
    // The class name makes the frame a root, so Window() stops there and Frame1.tln is read.
    // Label1 then resolves to the frame's inner label, and the form's label of the same name is
    // left alone.
    EXPECT_EQ(t->Window(), frame);
    Write(1, "Frame1.tln", "Frame1.Caption=rahmen\nLabel1.Caption=innen\n");
    t->SetTransFilesPath(QString::fromStdString(Folder()));
    t->SetLanguageId(1);
    t->SetModifyForm(true);
    EXPECT_EQ(frame->caption, "rahmen");
    EXPECT_EQ(inner->caption, "innen");
    EXPECT_EQ(label->caption, "Loading...");
}

// Reuses the Translation fixture, so the export sees the same form and texts.
class Export : public Translation {};

TEST_F(Export, CaptionsTextsHintsAndListsOnly) {
    // Designing mode: setting the language writes the current texts to
    // <folder>/<language>/TestForm.tln instead of reading it.
    auto* t = new TInternationalizerComponent(&form, /*designing=*/true);
    t->setObjectName("InternationalizerComponent1");
    t->SetTransFilesPath(QString::fromStdString(Folder()));
    // The language folder is made by hand because the export does not create it.
    sandbox.MakeDir("translations/0");
    t->SetLanguageId(0);  // while designing, this writes the template
    std::string text = testsupport::ReadFile(Folder() + "0/TestForm.tln");
    // Lines follow the order in which the widgets were created, each ending in CR LF. An empty
    // Hint is still written. FontName, Tag and the component's own properties are absent.
    EXPECT_EQ(text,
              "TestForm.Caption=wait\r\n"
              "Label1.Caption=Loading...\r\n"
              "Label1.Hint=Please wait\r\n"
              "PathEdit.Text=C:/Games/\r\n"
              "PathEdit.Hint=\r\n"
              "Memo1.Lines=4\r\nMemo1.Lines.0=one\r\nMemo1.Lines.1=two\r\nMemo1.Lines.2=three\r\nMemo1.Lines.3=four\r\n"
              "SiteList.Columns=3\r\nSiteList.Columns.0=Site\r\nSiteList.Columns.1=Ping\r\nSiteList.Columns.2=Users\r\n");
    EXPECT_EQ(text.find("FontName"), std::string::npos);
}

TEST_F(Export, ReadAllWritesEveryTextProperty) {
    auto* t = new TInternationalizerComponent(&form, true);
    t->setObjectName("InternationalizerComponent1");
    // ReadAll widens the export to every string property, so FontName and the component's own
    // TransFilesPath appear. The int Tag is still left out.
    t->SetReadAll(true);
    t->SetTransFilesPath(QString::fromStdString(Folder()));
    sandbox.MakeDir("translations/2");
    t->SetLanguageId(2);
    std::string text = testsupport::ReadFile(Folder() + "2/TestForm.tln");
    EXPECT_NE(text.find("Label1.FontName=Arial\r\n"), std::string::npos);
    EXPECT_NE(text.find("InternationalizerComponent1.TransFilesPath="), std::string::npos);
    EXPECT_EQ(text.find("Label1.Tag"), std::string::npos);  // a number is neither text nor list
}

TEST_F(Export, ExportedTemplateTranslatesBack) {
    // The template for language 6 is written, then the texts are changed, and a normal translator
    // reads the template back, restoring each value. This shows that export and parser agree on
    // the format.
    auto* designer = new TInternationalizerComponent(&form, true);
    designer->SetTransFilesPath(QString::fromStdString(Folder()));
    sandbox.MakeDir("translations/6");
    designer->SetLanguageId(6);
    delete designer;
    label->caption = "changed";
    memo->lines.clear();
    list->columns.Captions = {"a", "b", "c"};
    Translate(6);
    EXPECT_EQ(label->caption, "Loading...");
    EXPECT_EQ(memo->lines, (QStringList{"one", "two", "three", "four"}));
    EXPECT_EQ(list->columns.Captions, (QStringList{"Site", "Ping", "Users"}));
}

TEST_F(Export, MissingFolderIsNotCreated) {
    auto* t = new TInternationalizerComponent(&form, true);
    t->SetTransFilesPath(QString::fromStdString(Folder()));
    // Language 9 has no folder, so nothing is written and no folder appears.
    t->SetLanguageId(9);
    EXPECT_FALSE(testsupport::Exists(Folder() + "9"));
}

TEST_F(Export, NoPathWritesIntoTheCurrentFolder) {
    QString before = QDir::currentPath();
    // With no path set, the export goes to the process's current folder. The test switches into
    // the sandbox and restores the old folder before checking.
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(sandbox.Path())));
    auto* t = new TInternationalizerComponent(&form, true);
    t->SetModifyForm(true);
    t->SetModifyForm(false);  // switching it off while designing exports
    QDir::setCurrent(before);
    EXPECT_TRUE(testsupport::Exists(sandbox.Path() + "TestForm.tln"));
}

} // namespace

#include "InternationalizerComponent_test.moc"
