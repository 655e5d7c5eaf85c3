// Helpers for tests of the real window on Qt's offscreen platform: answering its dialogs and
// error boxes without a person, choosing selector items as a user does, and a window built with
// a port list of the test's own.
#pragma once

#include "Forms.h"
#include "SimFixture.h"
#include "Unit1.h"

#include <QMessageBox>
#include <QTest>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A window test's command line: Qt's offscreen platform with the screens described by screens,
// a JSON array of that platform's screen objects ({"x": 0, "y": 0, "width": 1280, "height":
// 800}), so that the window meets the same screens wherever the test runs.
class TOffscreenCommandLine {
public:
    TOffscreenCommandLine(int argc, char** argv, const char* screens);
    TOffscreenCommandLine(const TOffscreenCommandLine&) = delete;
    TOffscreenCommandLine& operator=(const TOffscreenCommandLine&) = delete;
    int& Argc() { return FArgc; }
    char** Argv() { return FArgv.data(); }

private:
    TTestFolder FDir; // holds the platform's configuration file
    std::vector<std::string> FArgs;
    std::vector<char*> FArgv;
    int FArgc = 0;
};

// One screen of 1280 x 800 pixels, on which the window fits at its design position.
inline constexpr const char* DesktopScreen =
    R"([{"name": "Desktop", "x": 0, "y": 0, "width": 1280, "height": 800}])";

// Runs the Qt Test object TestClass in a TApplication, so that events pass its notify, on the
// offscreen platform with the screens of TOffscreenCommandLine.
#define KIVO_WINDOW_TEST_MAIN_ON(TestClass, screens)                                               \
    int main(int argc, char** argv) {                                                              \
        TOffscreenCommandLine commandLine(argc, argv, screens);                                    \
        TApplication application(commandLine.Argc(), commandLine.Argv());                          \
        application.SetTitle(QStringLiteral("Kivo bootloader"));                                   \
        TestClass test;                                                                            \
        return QTest::qExec(&test, commandLine.Argc(), commandLine.Argv());                        \
    }
#define KIVO_WINDOW_TEST_MAIN(TestClass) KIVO_WINDOW_TEST_MAIN_ON(TestClass, DesktopScreen)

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
