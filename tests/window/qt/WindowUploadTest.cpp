// Whole uploads through the window: "Send file", the file chooser and the selectors, into the
// simulated device on a pseudo-terminal, with the log in Memo1. A pseudo-terminal is not in the
// system's port list, so each test lists the device's path in the port selector through a port
// list of its own and chooses it there as a user would.
#include "SimDevice.h"
#include "SimFixture.h"
#include "WindowTesting.h"

#include "Startup.h"

#include <QTimer>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using TLines = std::vector<std::string>;

const TLines RecordLines = {"ID: 12345678",        "Boot Version: 21",       "HW Version: 03",
                            "MAP Sensor: 115 kPa", "Options: DF DD  (0x03)", ""};

TLines Concat(TLines a, const TLines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A device that sends "F" after blocks blocks, running on its own thread, and an image of as
// many blocks to send it.
struct TDeviceAndImage {
    explicit TDeviceAndImage(int blocks) : Device(Options(blocks)) {
        Image = ImageBytes(std::size_t(blocks) * 64);
        WriteFile(Dir / "image.kbf", Image);
        Device.Start();
    }
    static TSimOptions Options(int blocks) {
        TSimOptions options;
        options.Blocks = blocks;
        return options;
    }
    QString Port() const { return QString::fromStdString(Device.PortPath()); }
    QString ImagePath() const { return QString::fromStdString((Dir / "image.kbf").string()); }

    TTestFolder Dir;
    std::vector<std::uint8_t> Image;
    TSimDevice Device;
};

// Calls step on each pass of the event loop until it returns true; the upload's waits serve it.
class TDuringUpload {
public:
    explicit TDuringUpload(std::function<bool()> step) : FStep(std::move(step)) {
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            if (FStep())
                FTimer.stop();
        });
        FTimer.start(0);
    }
    bool Done() const { return !FTimer.isActive(); }

private:
    std::function<bool()> FStep;
    QTimer FTimer;
};

bool LogHas(const TForm1& form, const QString& prefix) {
    for (const QString& line : form.Memo1->Lines())
        if (line.startsWith(prefix))
            return true;
    return false;
}

} // namespace

class WindowUploadTest : public QObject {
    Q_OBJECT
private slots:
    void wholeUploadWithTheLogInMemo1();
    void secondClickDuringAnUploadIsKeptOut();
    void closeDuringAnUploadEndsTheApplicationAfterIt();
    void portThatCannotOpenChosenDuringAnUpload();
    void customRateDuringAnUpload();
    void focusOfTheGreyButton_data();
    void focusOfTheGreyButton();
};

void WindowUploadTest::wholeUploadWithTheLogInMemo1() {
    TDeviceAndImage device(64);
    TShownForm form(PortsNamed({device.Port()}));
    TDialogAnswers answers;
    answers.Files = {device.ImagePath()};
    ChooseItem(*form->ComComboBox1, device.Port());
    ChooseItem(*form->ComComboBox2, QStringLiteral("115200"));

    QTest::mouseClick(form->Button3, Qt::LeftButton);

    QCOMPARE(LogLines(*form), Concat(RecordLines, {"File size: 4096", "Completed: 100%", "SUCCESS!",
                                                   "Port closed"}));
    QVERIFY(answers.Boxes.empty());
    QVERIFY(device.Device.WaitForSessions(1, 3s));
    const auto sessions = device.Device.Sessions();
    QCOMPARE(sessions.size(), std::size_t(1));
    QVERIFY(sessions[0].Finished);
    QCOMPARE(sessions[0].ChecksumErrors, 0);
    QVERIFY(sessions[0].Image == device.Image);
    QVERIFY(!form->ComPort1.Connected());
    QCOMPARE(form->ComPort1.BitsPerSecond(), 115200L);
    QCOMPARE(form->ComPort1.FlowControl->ControlRTS(), rtsEnable);
    QVERIFY(form->Button3->isEnabled());
    QVERIFY(!form->Uploading());
}

void WindowUploadTest::secondClickDuringAnUploadIsKeptOut() {
    TDeviceAndImage device(32);
    TShownForm form(PortsNamed({device.Port()}));
    TDialogAnswers answers;
    answers.Files = {device.ImagePath(), device.ImagePath()};
    ChooseItem(*form->ComComboBox1, device.Port());

    bool enabledDuring = true;
    TDuringUpload second([&] {
        if (!LogHas(*form, "Completed: "))
            return false;
        enabledDuring = form->Button3->isEnabled();
        QTest::mouseClick(form->Button3, Qt::LeftButton);
        form->Button3Click(form->Button3); // a call from code, which the grey button does not stop
        return true;
    });
    QTest::mouseClick(form->Button3, Qt::LeftButton);

    QVERIFY(second.Done());
    QVERIFY(!enabledDuring);
    QCOMPARE(answers.FileDialogs, 1);
    QVERIFY(answers.Boxes.empty());
    QCOMPARE(LogLines(*form), Concat(RecordLines, {"File size: 2048", "Completed: 100%", "SUCCESS!",
                                                   "Port closed"}));
    QVERIFY(device.Device.WaitForSessions(1, 3s));
    QCOMPARE(device.Device.Sessions().size(), std::size_t(1));
    QVERIFY(device.Device.Sessions()[0].Image == device.Image);

    // Afterwards the button starts the next upload as before.
    QVERIFY(form->Button3->isEnabled());
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    QCOMPARE(answers.FileDialogs, 2);
    QVERIFY(device.Device.WaitForSessions(2, 3s));
    QVERIFY(device.Device.Sessions()[1].Finished);
}

void WindowUploadTest::closeDuringAnUploadEndsTheApplicationAfterIt() {
    TDeviceAndImage device(32);
    TDialogAnswers answers;
    answers.Files = {device.ImagePath()};
    TLines logAtEnd;
    bool visibleAfterClose = false;
    bool closeAccepted = true;

    // The application's own start-up; the script below plays the user once the window is up.
    QTimer user;
    user.setSingleShot(true);
    QObject::connect(&user, &QTimer::timeout, [&] {
        ChooseItem(*Form1->ComComboBox1, device.Port());
        TDuringUpload closing([&] {
            if (!LogHas(*Form1, "Completed: "))
                return false;
            closeAccepted = Form1->close();
            visibleAfterClose = Form1->isVisible();
            return true;
        });
        QTest::mouseClick(Form1->Button3, Qt::LeftButton);
        logAtEnd = LogLines(*Form1);
    });
    user.start(0);
    // Ends a loop that the close did not end, so that a failure does not hang.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    watchdog.start(20000);

    QCOMPARE(RunLoader(*Application, PortsNamed({device.Port()})), 0);
    QVERIFY(watchdog.isActive());
    QVERIFY(!closeAccepted);
    QVERIFY(visibleAfterClose);
    QCOMPARE(logAtEnd, Concat(RecordLines,
                              {"File size: 2048", "Completed: 100%", "SUCCESS!", "Port closed"}));
    QVERIFY(answers.Boxes.empty());
    QVERIFY(Form1 == nullptr);
    QVERIFY(device.Device.WaitForSessions(1, 3s));
    QVERIFY(device.Device.Sessions()[0].Image == device.Image);
}

void WindowUploadTest::portThatCannotOpenChosenDuringAnUpload() {
    TDeviceAndImage device(32);
    const QString missing = QStringLiteral("ttyKIVO-none");
    TShownForm form(PortsNamed({device.Port(), missing}));
    TDialogAnswers answers;
    answers.Files = {device.ImagePath(), std::nullopt};
    ChooseItem(*form->ComComboBox1, device.Port());

    TDuringUpload switching([&] {
        if (!LogHas(*form, "Completed: "))
            return false;
        ChooseItem(*form->ComComboBox1, missing);
        return true;
    });
    QTest::mouseClick(form->Button3, Qt::LeftButton);

    // The failed switch is shown at once; the upload's next read on the closed port ends it.
    QCOMPARE(answers.Boxes.size(), std::size_t(2));
    QCOMPARE(answers.Boxes[0].Text, QStringLiteral("Unable to open com port (win error code: 2)"));
    QCOMPARE(answers.Boxes[1].Text, QStringLiteral("ReadFile function failed (win error code: 9)"));
    QVERIFY(!form->ComPort1.Connected());
    QCOMPARE(form->ComPort1.Port(), missing.toStdString());
    const QStringList lines = form->Memo1->Lines();
    QVERIFY(lines.back().startsWith("Completed: "));
    QVERIFY(!lines.contains("Port closed"));
    QVERIFY(form->Button3->isEnabled());
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    QCOMPARE(answers.FileDialogs, 2);
}

void WindowUploadTest::customRateDuringAnUpload() {
    TDeviceAndImage device(32);
    TShownForm form(PortsNamed({device.Port()}));
    TDialogAnswers answers;
    answers.Files = {device.ImagePath()};
    ChooseItem(*form->ComComboBox1, device.Port());

    long rateWhileOpen = 0;
    TDuringUpload changing([&] {
        if (!LogHas(*form, "Completed: "))
            return false;
        ChooseItem(*form->ComComboBox2, QStringLiteral("Custom"));
        rateWhileOpen = form->ComPort1.Connected() ? form->ComPort1.BitsPerSecond() : -1;
        return true;
    });
    QTest::mouseClick(form->Button3, Qt::LeftButton);

    QCOMPARE(rateWhileOpen, 9600L);
    QCOMPARE(LogLines(*form), Concat(RecordLines, {"File size: 2048", "Completed: 100%", "SUCCESS!",
                                                   "Port closed"}));
    QVERIFY(answers.Boxes.empty());
}

void WindowUploadTest::focusOfTheGreyButton_data() {
    QTest::addColumn<QString>("userMovesTo"); // "": the user leaves the focus where it went
    QTest::addColumn<QString>("after");
    QTest::newRow("comes back") << ""
                                << "Button3";
    QTest::newRow("moved by the user") << "ComComboBox1"
                                       << "ComComboBox1";
}

void WindowUploadTest::focusOfTheGreyButton() {
    QFETCH(QString, userMovesTo);
    QFETCH(QString, after);
    TDeviceAndImage device(32);
    TShownForm form(PortsNamed({device.Port()}));
    TDialogAnswers answers;
    answers.Files = {device.ImagePath()};
    ChooseItem(*form->ComComboBox1, device.Port());
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&*form));
    form->Button3->setFocus();
    QVERIFY(form->Button3->hasFocus());

    QWidget* focusDuring = nullptr;
    bool enabledDuring = true;
    TDuringUpload during([&] {
        if (!LogHas(*form, "Completed: "))
            return false;
        focusDuring = QApplication::focusWidget();
        enabledDuring = form->Button3->isEnabled();
        if (!userMovesTo.isEmpty())
            form->findChild<QWidget*>(userMovesTo)->setFocus();
        return true;
    });
    // Pressed with the keyboard: the grey button would keep no key.
    QTest::keyClick(form->Button3, Qt::Key_Space);

    QVERIFY(during.Done());
    QVERIFY(!enabledDuring);
    QCOMPARE(focusDuring, form->Memo1); // the next stop
    QCOMPARE(QApplication::focusWidget(), form->findChild<QWidget*>(after));
    QVERIFY(form->Button3->isEnabled());
    QCOMPARE(LogLines(*form), Concat(RecordLines, {"File size: 2048", "Completed: 100%", "SUCCESS!",
                                                   "Port closed"}));
    QVERIFY(answers.Boxes.empty());
}

KIVO_WINDOW_TEST_MAIN(WindowUploadTest)
#include "WindowUploadTest.moc"
