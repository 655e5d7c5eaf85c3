// The application object and what every window shares: the application's title, the standard
// error box that every exception escaping an event handler ends in, and the seam through which
// modal dialogs run (a test answers them without a person).
#pragma once

#include "window/ErrorBox.h"
#include "window/ErrorText.h"

#include <QApplication>
#include <QIcon>
#include <QString>

#include <functional>

class QDialog;

// Its error box is the one every handler is guarded with (TErrorBox: Guard, ShowException).
class TApplication : public QApplication, public TErrorBox {
    Q_OBJECT
public:
    // The one application object of the process; Application points at it while it lives. Every
    // window shows ApplicationIcon.
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    const QString& Title() const noexcept { return FTitle; }
    // The taskbar text and the caption of every error box. Never appended to window captions.
    void SetTitle(const QString& title);

    // Shows message in the standard error box and returns when the user has closed it.
    void ShowMessage(const QString& message);
    // Delivers an event; an exception that escapes its handler is shown in the error box and
    // the event counts as not handled.
    bool notify(QObject* receiver, QEvent* event) override;

protected:
    void ShowExceptionMessage(const std::string& message) override;

private:
    QString FTitle;
};

// The application object while it lives, else null.
extern TApplication* Application;

// The application's icon, the same as the installed one, in each size it is drawn in (16, 32,
// 48, 64, 128 and 256 pixels); null when the icon resource is missing from the program.
QIcon ApplicationIcon();

// The text of the error box for message (ErrorBoxText of ErrorText.h).
QString ErrorBoxText(const QString& message);

// Shows dialog modally and returns its result (QDialog::Accepted or Rejected).
int ExecModal(QDialog& dialog);
// Replaces how ExecModal shows a dialog: a test answers it (accept() or reject() on the real
// dialog) and returns its result. An empty hook restores QDialog::exec.
void SetModalHook(std::function<int(QDialog&)> hook);
