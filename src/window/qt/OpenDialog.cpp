#include "OpenDialog.h"

#include "Forms.h"
#include "window/Form1Design.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

TOpenDialog::TOpenDialog(QWidget* parent) : QObject(parent), FParent(parent) {
}

QStringList TOpenDialog::NameFilters() const {
    QStringList filters;
    for (const TFilterEntry& entry : FilterEntries(Filter.toStdString())) {
        QString patterns = QString::fromStdString(entry.Patterns);
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << QString::fromStdString(entry.Description) + QStringLiteral(" (") + patterns +
                       QLatin1Char(')');
    }
    return filters;
}

bool TOpenDialog::Execute() {
    const QStringList filters = NameFilters();
    QFileDialog dialog(FParent);
    // Qt's own dialog on every platform: it shows each entry's description exactly, without the
    // patterns appended, which native dialogs do not all honour.
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    if (!filters.isEmpty())
        dialog.selectNameFilter(filters.value(FilterIndex, filters.front()));
    dialog.setDirectory(QDir::current());
    if (!FileName.isEmpty())
        dialog.selectFile(FileName);

    if (ExecModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    FileName = QDir::toNativeSeparators(dialog.selectedFiles().front());
    // Qt names the entry shown by its full filter or, with the details hidden, by its description.
    const QString shown = dialog.selectedNameFilter();
    const std::vector<TFilterEntry> entries = FilterEntries(Filter.toStdString());
    for (qsizetype i = 0; i < filters.size(); ++i)
        if (shown == filters[i] ||
            shown == QString::fromStdString(entries[std::size_t(i)].Description))
            FilterIndex = int(i);
    QDir::setCurrent(QFileInfo(FileName).absolutePath());
    return true;
}
