#include "Forms.h"

#include <QDialog>
#include <QFile>
#include <QMessageBox>

#include <utility>

TApplication* Application = nullptr;

namespace {

std::function<int(QDialog&)>& ModalHook() {
    static std::function<int(QDialog&)> hook;
    return hook;
}

} // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    Application = this;
    setWindowIcon(ApplicationIcon());
    // Wayland shows no window icons: the compositor finds the icon through the desktop entry.
    setDesktopFileName(QStringLiteral("kivo-loader"));
}

TApplication::~TApplication() {
    Application = nullptr;
}

void TApplication::SetTitle(const QString& title) {
    FTitle = title;
    // Only the application name, never the display name: Qt appends a display name to every
    // window caption.
    setApplicationName(title);
}

void TApplication::ShowMessage(const QString& message) {
    QMessageBox box(QMessageBox::Critical, FTitle, ErrorBoxText(message), QMessageBox::Ok,
                    activeWindow());
    box.setTextFormat(Qt::PlainText); // a message may quote a file name with "<" in it
    ExecModal(box);
}

void TApplication::ShowExceptionMessage(const std::string& message) {
    ShowMessage(QString::fromLocal8Bit(message));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowException(std::current_exception());
        return false;
    }
}

QIcon ApplicationIcon() {
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        const QString file = QStringLiteral(":/icons/hicolor/%1x%1/apps/kivo-loader.png").arg(size);
        if (QFile::exists(file))
            icon.addFile(file, QSize(size, size));
    }
    return icon;
}

QString ErrorBoxText(const QString& message) {
    return QString::fromStdString(ErrorBoxText(message.toStdString()));
}

int ExecModal(QDialog& dialog) {
    if (ModalHook())
        return ModalHook()(dialog);
    return dialog.exec();
}

void SetModalHook(std::function<int(QDialog&)> hook) {
    ModalHook() = std::move(hook);
}
