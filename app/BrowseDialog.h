#pragma once
// The folder dialog of "Browse...": it also takes the name of a folder that
// does not exist yet, after the player has confirmed it, and creates nothing.
#include <QFileDialog>

class TBrowseDialog : public QFileDialog {
    Q_OBJECT
public:
    TBrowseDialog(QWidget* parent, const QString& start);
    // The folder the player chose (valid after the dialog was accepted).
    QString ChosenFolder() const;

public slots:
    void accept() override;

private:
    QString newFolder_;
};
