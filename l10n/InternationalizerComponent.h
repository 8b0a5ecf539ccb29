#pragma once
// Form translation: TInternationalizerComponent replaces the texts of a
// window's controls with those of a translation file for the chosen language,
// and writes a window's current texts in the same format as a template for
// translators.
//
// A translation file is TransFilesPath + LanguageId + "/" + window name +
// ".tln"; each line is  Component.Property=value. A list property (Items,
// Lines) or a column list (Columns) takes a head line Component.Property=n
// followed by n lines whose values are the entries.
//
// The window toolkit is reached through Qt's object tree and property system:
// a component's name is its objectName, the components it owns are its
// children in order, and its properties are its Q_PROPERTYs, names compared
// ignoring ASCII case. Text properties are QString, list-of-lines properties
// QStringList, column lists TListColumns. A window is a top-level QWidget or a
// TVisualControl (found by class name, so this layer needs no controls).
//
// Main thread only: translators register and unregister themselves as they
// are made and destroyed.
#include <QMetaProperty>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <string>

// The titles of a list's columns, as a column-list property carries them.
// Translation sets the caption of existing columns; it never adds or removes one.
struct TListColumns {
    QStringList Captions;
    friend bool operator==(const TListColumns& a, const TListColumns& b) { return a.Captions == b.Captions; }
};
Q_DECLARE_METATYPE(TListColumns)

class TInternationalizerComponent : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString TransFilesPath READ TransFilesPath WRITE SetTransFilesPath)
    Q_PROPERTY(bool ModifyForm READ ModifyForm WRITE SetModifyForm)
    Q_PROPERTY(int LanguageId READ LanguageId WRITE SetLanguageId)
    Q_PROPERTY(bool ReadAll READ ReadAll WRITE SetReadAll)

public:
    // `owner` is the window (or a component of it) whose texts are
    // translated. A translator made while the window is being designed
    // (`designing`) does not register: it writes templates instead.
    explicit TInternationalizerComponent(QObject* owner, bool designing = false);
    ~TInternationalizerComponent() override;

    QString TransFilesPath() const { return transFilesPath_; }
    // Appends "/" to a path that is not empty and does not end with one.
    void SetTransFilesPath(const QString& path);
    bool ModifyForm() const { return modifyForm_; }
    // Switching it on translates the window.
    void SetModifyForm(bool value);
    int LanguageId() const { return languageId_; }
    // Translates the window again when ModifyForm is on.
    void SetLanguageId(int value);
    bool ReadAll() const { return readAll_; }
    void SetReadAll(bool value) { readAll_ = value; }

    // The property names that the export writes unless ReadAll is set.
    const QStringList& NameList() const { return nameList_; }

    // The window of this translator: its owner, or the nearest owner above
    // it that is a window or a TVisualControl. Its name names the file.
    QObject* Window() const;
    // Applies the translation file to the window; a missing file changes
    // nothing, an unreadable one or a bad count stops quietly.
    void TranslateForm();
    // Writes the window's current texts as a translation file (into the
    // current folder when TransFilesPath is empty). Failures are quiet.
    void ExportForm();

    // How many times the last TranslateForm looked a component up by name
    // (consecutive entries for one component share one look-up).
    int LookupCount() const { return lookups_; }

private:
    QString FilePath(const QString& windowName) const;

    QString transFilesPath_;
    bool modifyForm_ = false;
    int languageId_ = 0;
    bool readAll_ = false;
    bool designing_ = false;
    QStringList nameList_;
    int lookups_ = 0;
};

// Sets the folder of every translator, now and for those made later.
void SetTranslationsPath(const std::string& path);
// Sets the language of every translator, now and for those made later; once
// a folder is set, each registered translator translates its window.
void SetTranslationLanguage(int language);

// Helpers over Qt's property system, shared with the windows that expose
// properties for translation.
// The property of that name, compared ignoring ASCII case (an exact match,
// then the most derived class's); an invalid property when there is none.
QMetaProperty FindPublishedProperty(const QObject* component, const QString& name);
// The first component called `name`: `root` itself, else depth-first through
// the components it owns, each before those it owns. Null for none or "".
QObject* FindComponentByName(QObject* root, const QString& name);
