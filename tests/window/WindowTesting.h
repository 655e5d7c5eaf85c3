// Helpers for tests of the real window on Qt's offscreen platform: answering its dialogs and
// error boxes without a person, choosing selector items as a user does, and a window built with
// a port list of the test's own.
#pragma once

#include "Forms.h"
#include "Unit1.h"

#include <QMessageBox>
#include <QTest>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

// Runs the Qt Test object TestClass in a TApplication, so that events pass its notify.
#define KIVO_WINDOW_TEST_MAIN(TestClass)                                                           \
    int main(int argc, char** argv) {                                                              \
        TApplication application(argc, argv);                                                      \
        application.SetTitle(QStringLiteral("Kivo bootloader"));                                   \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

// An error box as it was shown.
struct TBoxSeen {
    QString Caption;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons Buttons;
    Qt::TextFormat Format = Qt::AutoText;
};

class QFileDialog;

// While it lives, answers every modal dialog: a message box with OK (and records it), a file
// dialog with the next of Files (a path is typed into the real dialog and accepted; nullopt or
// no answer left cancels it).
class TDialogAnswers {
public:
    TDialogAnswers();
    ~TDialogAnswers();
    TDialogAnswers(const TDialogAnswers&) = delete;
    TDialogAnswers& operator=(const TDialogAnswers&) = delete;

    std::deque<std::optional<QString>> Files;
    // Called with each file dialog before it is answered, to look at it or change its state.
    std::function<void(QFileDialog&)> OnFileDialog;
    std::vector<TBoxSeen> Boxes;
    int FileDialogs = 0;
};

// Chooses the item text in combo as a user does: opens the list, moves to the item, presses
// Enter. Fails the test when there is no such item.
void ChooseItem(QComboBox& combo, const QString& text);

// The items of combo, in order.
QStringList Items(const QComboBox& combo);

// A port list of the given names.
TPortLister PortsNamed(const QStringList& names);

// A main window, shown, built with the port list lister; Form1 points at it while it lives.
class TShownForm {
public:
    explicit TShownForm(const TPortLister& lister = PortsNamed({}));
    ~TShownForm();
    TShownForm(const TShownForm&) = delete;
    TShownForm& operator=(const TShownForm&) = delete;
    TForm1* operator->() const { return FForm.get(); }
    TForm1& operator*() const { return *FForm; }

private:
    std::unique_ptr<TForm1> FForm;
};

// The lines of Memo1 as standard strings.
std::vector<std::string> LogLines(const TForm1& form);
