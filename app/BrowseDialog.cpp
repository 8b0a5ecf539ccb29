#include "app/BrowseDialog.h"

#include "app/MessageBox.h"

#include <QDir>
#include <QFileInfo>

TBrowseDialog::TBrowseDialog(QWidget* parent, const QString& start) : QFileDialog(parent, QString(), start) {
    setObjectName("BrowseDialog");
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly, true);
    // Our own dialog, so that a new folder's name can be confirmed here.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setAcceptMode(QFileDialog::AcceptOpen);
    // The proposed folder often does not exist yet: open its nearest
    // existing parent with the folder's name filled in.
    QString existing = QDir::cleanPath(start);
    while (!existing.isEmpty() && !QFileInfo(existing).isDir() && existing != "/")
        existing = QFileInfo(existing).path();
    if (QFileInfo(existing).isDir()) {
        setDirectory(existing);
        if (QDir::cleanPath(start) != existing)
            selectFile(QDir::cleanPath(start));
    }
}

void TBrowseDialog::accept() {
    newFolder_.clear();
    QStringList files = selectedFiles();
    QString chosen = files.isEmpty() ? QString() : files.first();
    if (chosen.isEmpty() || QFileInfo(chosen).isDir()) {
        QFileDialog::accept();
        return;
    }
    if (QFileInfo::exists(chosen))
        return;  // a file, not a folder: the dialog stays open
    std::string text = "The folder " + QDir::cleanPath(chosen).toStdString() +
                       " does not exist yet. It will be created when Kelvora Online is installed. Use it?";
    if (ShowMessageBox(this, text, "Kelvora Online Installer", QMessageBox::Question,
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes)
        return;
    newFolder_ = QDir::cleanPath(chosen);
    QDialog::accept();
}

QString TBrowseDialog::ChosenFolder() const {
    if (!newFolder_.isEmpty())
        return newFolder_;
    QStringList files = selectedFiles();
    return files.isEmpty() ? QString() : QDir::cleanPath(files.first());
}
