/*
 * Applies translation files to a window's Qt object tree and writes the window's current texts
 * back out as templates in the same format. TranslateForm finds the window, reads the file with
 * ReadLines and cuts each line with Split. It resolves each entry with FindComponentByName and
 * FindPublishedProperty, then writes it; list and column heads use ParseCount and consume the
 * lines that follow. ExportForm walks the same tree in the same depth-first order with
 * CollectLines and saves the result atomically. Three statics are shared: Registry, ModulePath and
 * ModuleLanguage. New translators copy the last two, and the module-level setters push new values
 * to every registered translator.
 */
#include "l10n/InternationalizerComponent.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QWidget>
#include <algorithm>
#include <optional>
#include <vector>

#include "platform/CasePath.h"

namespace {

// Every live translator, in the order they were made.
std::vector<TInternationalizerComponent*>& Registry() {
    // Holds pointers it does not own: only non-designing translators are added, by their
    // constructor, and each destructor removes its own entry.
    static std::vector<TInternationalizerComponent*> registry;
    return registry;
}

// The folder and language that later translators start with; written only by SetTranslationsPath
// and SetTranslationLanguage.
QString& ModulePath() {
    static QString path;
    return path;
}

int& ModuleLanguage() {
    static int language = 0;
    return language;
}

// Only a widget can be a form; a plain QObject never is.
bool IsForm(const QObject* c) {
    auto* w = qobject_cast<const QWidget*>(c);
    return w && w->isWindow();
}

// Matched by class name through the meta-object, so no control header is needed here.
bool IsVisualControl(const QObject* c) { return c->inherits("TVisualControl"); }

// Walks b's length, failing if a ends early, then requires a to end there too. Only A–Z fold. For
// example, "caption" equals "Caption", while "Cap" fails at i=3 on a's NUL.
bool EqualIgnoringAsciiCase(const char* a, const QString& b) {
    qsizetype n = b.size();
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = static_cast<unsigned char>(a[i]);
        if (x == 0)
            return false;
        char16_t y = b[i].unicode();
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char16_t>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char16_t>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return a[n] == 0;
}

// Other covers every type not listed; export skips it, but translation still reads its value as a
// count.
enum class Kind { Text, Lines, Columns, Other };

Kind KindOf(const QMetaProperty& p) {
    int id = p.metaType().id();
    if (id == QMetaType::QString)
        return Kind::Text;
    if (id == QMetaType::QStringList)
        return Kind::Lines;
    if (id == qMetaTypeId<TListColumns>())
        return Kind::Columns;
    return Kind::Other;
}

// The file's bytes as text: UTF-8 when they are valid UTF-8, else the
// single-byte Latin-1 of older translation files. A NUL byte ends the text.
// Lines end with CR LF, LF or CR; a break at the very end adds no empty line.
std::optional<QStringList> ReadLines(const std::string& path) {
    // For example, "a\r\nb\r" gives "a","b", while "\n\n" gives two empty lines, because only the
    // final break adds none.
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    if (qsizetype nul = bytes.indexOf('\0'); nul >= 0)
        bytes.truncate(nul);
    // Stateless decoding reports a bad or cut-off sequence through hasError, and the whole buffer
    // is then decoded again as Latin-1.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        text = QString::fromLatin1(bytes);
    QStringList lines;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = start;
        while (end < text.size() && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        lines.append(text.mid(start, end - start));
        if (end >= text.size())
            break;
        start = end + 1;
        if (text[end] == u'\r' && start < text.size() && text[start] == u'\n')
            ++start;
    }
    return lines;
}

struct Entry {
    QString component, property, value;
};

// Component: before the first "."; property: from there to the first "=";
// value: everything after that "=" (it may hold more "." and "=").
Entry Split(const QString& line) {
    // For example, "Memo1.Lines.0=a=b" gives component "Memo1", property "Lines.0" and value
    // "a=b". A line without "." has an empty component, and one without "=" has an empty property
    // and value.
    Entry e;
    qsizetype dot = line.indexOf(u'.');
    QString rest = dot < 0 ? line : line.mid(dot + 1);
    e.component = dot < 0 ? QString() : line.left(dot);
    qsizetype eq = rest.indexOf(u'=');
    e.property = eq < 0 ? QString() : rest.left(eq);
    e.value = eq < 0 ? QString() : rest.mid(eq + 1);
    return e;
}

// A count as the file gives it: decimal, or hexadecimal after "$" or "0x",
// leading blanks and a sign allowed, nothing after the digits.
std::optional<long long> ParseCount(const QString& text) {
    // Examples: "$1F" gives 31 and "-0x80000000" gives -2147483648. "2147483648", "0x", "-" and
    // "12 " give nothing.
    qsizetype i = 0, n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    int base = 10;
    if (i < n && text[i] == u'$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i >= n)
        return std::nullopt;
    long long value = 0;
    for (; i < n; ++i) {
        char16_t c = text[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        // Allowing one past 0x7FFFFFFF lets the negative limit through; the check after the sign
        // rejects it when positive.
        if (value > 0x7FFFFFFFLL + 1)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > 0x7FFFFFFFLL)
        return std::nullopt;
    return value;
}

// Properties that Qt's own classes declare (text, styleSheet, windowTitle...)
// belong to the toolkit; the export writes those that the system's own
// classes publish.
bool DeclaredByToolkit(const QMetaProperty& p) {
    const QMetaObject* mo = p.enclosingMetaObject();
    // Any class whose name starts with 'Q' counts as the toolkit's.
    return mo && mo->className()[0] == 'Q';
}

// A property hidden by one of a derived class whose name differs only in case.
bool Shadowed(const QMetaObject* mo, int index) {
    // Qt lists base-class properties before derived ones. This keeps only the last
    // case-insensitive match, which is the one FindPublishedProperty's backward scan reaches.
    const char* name = mo->property(index).name();
    for (int j = index + 1; j < mo->propertyCount(); ++j)
        if (EqualIgnoringAsciiCase(mo->property(j).name(), QString::fromLatin1(name)))
            return true;
    return false;
}

// An unnamed object writes nothing but its children are still visited. An empty list writes no
// head line. For example, SitesList's columns give "SitesList.Columns=3" and then
// "SitesList.Columns.0=Name" up to ".2=Ping".
void CollectLines(const QObject* c, const QStringList& nameList, bool readAll, QStringList& out) {
    const QString name = c->objectName();
    if (!name.isEmpty()) {
        const QMetaObject* mo = c->metaObject();
        for (int i = 0; i < mo->propertyCount(); ++i) {
            QMetaProperty p = mo->property(i);
            if (!p.isReadable() || DeclaredByToolkit(p) || Shadowed(mo, i))
                continue;
            QString prop = QString::fromLatin1(p.name());
            if (!readAll && !nameList.contains(prop, Qt::CaseInsensitive))
                continue;
            QString head = name + u'.' + prop;
            switch (KindOf(p)) {
            case Kind::Text:
                out.append(head + u'=' + p.read(c).toString());
                break;
            case Kind::Lines:
            case Kind::Columns: {
                QStringList items = KindOf(p) == Kind::Lines ? p.read(c).toStringList()
                                                              : p.read(c).value<TListColumns>().Captions;
                if (items.isEmpty())
                    break;
                out.append(head + u'=' + QString::number(items.size()));
                for (qsizetype k = 0; k < items.size(); ++k)
                    out.append(head + u'.' + QString::number(k) + u'=' + items[k]);
                break;
            }
            case Kind::Other:
                break;
            }
        }
    }
    for (const QObject* child : c->children())
        CollectLines(child, nameList, readAll, out);
}

} // namespace

QMetaProperty FindPublishedProperty(const QObject* component, const QString& name) {
    if (!component || name.isEmpty())
        return QMetaProperty();
    const QMetaObject* mo = component->metaObject();
    int exact = mo->indexOfProperty(name.toUtf8().constData());
    if (exact >= 0)
        return mo->property(exact);
    // Scanning from the end makes a derived class's property win over a base one that differs only
    // in case.
    for (int i = mo->propertyCount() - 1; i >= 0; --i)
        if (EqualIgnoringAsciiCase(mo->property(i).name(), name))
            return mo->property(i);
    return QMetaProperty();
}

QObject* FindComponentByName(QObject* root, const QString& name) {
    if (!root || name.isEmpty())
        return nullptr;
    // Component names compare case-sensitively, unlike property names.
    if (root->objectName() == name)
        return root;
    for (QObject* child : root->children())
        if (QObject* found = FindComponentByName(child, name))
            return found;
    return nullptr;
}

// A designing translator keeps language 0 and an empty folder.
TInternationalizerComponent::TInternationalizerComponent(QObject* owner, bool designing)
    : QObject(owner), designing_(designing) {
    nameList_ = {"Text", "Caption", "Hint", "Items", "Lines", "TabNames", "Columns"};
    languageId_ = 0;
    if (designing_)
        return;
    // SetLanguageId does nothing yet because ModifyForm is still off. The one translation at
    // construction comes from SetModifyForm(true), and only when a module folder is set.
    SetTransFilesPath(ModulePath());
    SetLanguageId(ModuleLanguage());
    if (!ModulePath().isEmpty())
        SetModifyForm(true);
    Registry().push_back(this);
}

TInternationalizerComponent::~TInternationalizerComponent() {
    auto& registry = Registry();
    registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
}

// Changing the folder does not translate again.
void TInternationalizerComponent::SetTransFilesPath(const QString& path) {
    transFilesPath_ = path;
    if (!transFilesPath_.isEmpty() && !transFilesPath_.endsWith(u'/'))
        transFilesPath_ += u'/';
}

void TInternationalizerComponent::SetLanguageId(int value) {
    languageId_ = value;
    if (modifyForm_)
        TranslateForm();
    else if (designing_)
        ExportForm();
}

void TInternationalizerComponent::SetModifyForm(bool value) {
    // Setting the same value again returns early, so a second SetModifyForm(true) does not
    // re-translate; SetLanguageId does.
    if (value == modifyForm_)
        return;
    modifyForm_ = value;
    if (value)
        TranslateForm();
    else if (designing_)
        ExportForm();
}

QObject* TInternationalizerComponent::Window() const {
    QObject* c = parent();
    if (!c)
        return nullptr;
    // Climbs until a form or TVisualControl is found, or the root of the tree is reached, which is
    // returned even when it is neither.
    while (c->parent() && !IsForm(c) && !IsVisualControl(c))
        c = c->parent();
    return c;
}

QString TInternationalizerComponent::FilePath(const QString& windowName) const {
    // For example, folder "/t/", language 5 and window "UpdateFrm" give "/t/5/UpdateFrm.tln".
    return transFilesPath_ + QString::number(languageId_) + u'/' + windowName + QStringLiteral(".tln");
}

void TInternationalizerComponent::TranslateForm() {
    lookups_ = 0;
    QObject* owner = parent();
    if (!owner)
        return;
    // The translations arrive through the update, whose site lists names in
    // lower case: the files are found as a case-ignoring file system would.
    if (!QFile::exists(QString::fromStdString(ResolveCasePath(FilePath(owner->objectName()).toStdString()))))
        return;
    QObject* window = Window();
    std::optional<QStringList> read =
        ReadLines(ResolveCasePath(FilePath(window->objectName()).toStdString()));
    if (!read)
        return;
    const QStringList& lines = *read;
    const long long count = lines.size();

    long long i = 0;
    QObject* current = nullptr;
    while (i < count) {
        Entry e = Split(lines[i]);
        // Consecutive lines for one component share a single lookup. An empty component name finds
        // nothing, so that line is skipped.
        if (!current || current->objectName() != e.component) {
            current = FindComponentByName(window, e.component);
            ++lookups_;
        }
        QMetaProperty p = FindPublishedProperty(current, e.property);
        if (!current || !p.isValid()) {
            ++i;
            continue;
        }
        Kind kind = KindOf(p);
        if (kind == Kind::Text) {
            if (!p.write(current, e.value))
                return;  // a property that cannot be set ends the translation
            ++i;
            continue;
        }
        // A valid property of kind Other also lands here: its value must parse, and then the n
        // lines that follow are skipped without any write.
        std::optional<long long> n = ParseCount(e.value);
        // A count that is not a number ends the translation. So does a
        // negative one, which would send the reading back over lines already
        // read (for ever, at -1).
        if (!n || *n < 0)
            return;
        if (kind == Kind::Lines) {
            QStringList list;
            // Entries stop at the end of the file. For example, "Memo1.Lines=2" followed by two
            // lines gives {"a","b"}, and i then moves on by 3.
            for (long long k = 0; k < *n && i + 1 + k < count; ++k)
                list.append(Split(lines[i + 1 + k]).value);
            if (!p.write(current, list))
                return;
        } else if (kind == Kind::Columns) {
            TListColumns columns = p.read(current).value<TListColumns>();
            // Only existing captions are overwritten, so the column count never changes. Extra
            // item lines are still skipped by the step below.
            for (long long k = 0; k < *n && i + 1 + k < count && k < columns.Captions.size(); ++k)
                columns.Captions[k] = Split(lines[i + 1 + k]).value;
            if (!p.write(current, QVariant::fromValue(columns)))
                return;
        }
        // n is at most 0x7FFFFFFF, so the long long index cannot overflow, and stepping past count
        // simply ends the loop.
        i += *n + 1;
    }
}

void TInternationalizerComponent::ExportForm() {
    QObject* window = Window();
    if (!window)
        return;
    QStringList lines;
    CollectLines(window, nameList_, readAll_, lines);
    // A relative window name resolves against the current folder. The language folder is never
    // created here.
    QString path = transFilesPath_.isEmpty() ? window->objectName() + QStringLiteral(".tln")
                                             : FilePath(window->objectName());
    // Written whole or not at all: a template is never left half written.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    QByteArray bytes;
    for (const QString& line : lines)
        bytes += line.toUtf8() + "\r\n";
    if (file.write(bytes) != bytes.size())
        return;
    // An early return leaves the file uncommitted, so QSaveFile discards it and any older file
    // stays as it was.
    file.commit();
}

void SetTranslationsPath(const std::string& path) {
    ModulePath() = QString::fromStdString(path);
    // Registered translators get the new folder but are not translated until their language or
    // ModifyForm changes.
    for (TInternationalizerComponent* t : Registry())
        t->SetTransFilesPath(ModulePath());
}

void SetTranslationLanguage(int language) {
    ModuleLanguage() = language;
    // A translator may be destroyed by what a translation does; walk a copy
    // and skip those that are gone.
    std::vector<TInternationalizerComponent*> translators = Registry();
    for (TInternationalizerComponent* t : translators) {
        if (std::find(Registry().begin(), Registry().end(), t) == Registry().end())
            continue;
        // A translator whose ModifyForm is already on translates here; the SetModifyForm call
        // below acts only on the first switch.
        t->SetLanguageId(language);
        if (!ModulePath().isEmpty())
            t->SetModifyForm(true);
    }
}
