// TOpenDialog: asks for a file to open. It keeps the chosen file name and filter entry and offers
// both again the next time.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QWidget;

class TOpenDialog : public QObject {
    Q_OBJECT
public:
    // A dialog shown over parent, which owns it.
    explicit TOpenDialog(QWidget* parent);

    // Entries as "Description|patterns|Description|patterns", several patterns separated by ";".
    QString Filter;
    // The entry shown, counted from 0; an index past the entries shows the first.
    int FilterIndex = 0;
    // The file chosen last, or the empty text before the first choice.
    QString FileName;

    // Shows the dialog and waits. On a confirmed choice sets FileName and FilterIndex, makes the
    // chosen folder the process's current directory and returns true. A name typed in need not
    // exist. Cancelled: changes nothing and returns false.
    bool Execute();

    // The filter entries as the dialog takes them: "Description (patterns)".
    QStringList NameFilters() const;

private:
    QWidget* FParent;
};
