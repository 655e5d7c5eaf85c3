// The main window on Qt's offscreen platform: its design, its selectors and their binding to
// ComPort1, the log, the file chooser, the error box and the start-up.
#include "LineRate_linux.h"
#include "SimFixture.h"
#include "WindowTesting.h"

#include "Startup.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

using TRaise = std::function<void()>;
Q_DECLARE_METATYPE(TRaise)

namespace {

const QString MissingPort = QStringLiteral("ttyKIVO-none"); // no such device under /dev

// Counts the paint events that reach a widget.
class TPaintCounter : public QObject {
public:
    explicit TPaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int Paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            ++Paints;
        return false;
    }
};

// An object whose every event handler throws the exception throw_ makes.
class TThrowingObject : public QObject {
public:
    explicit TThrowingObject(TRaise throw_) : FThrow(std::move(throw_)) {}
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User)
            FThrow();
        return QObject::event(e);
    }

private:
    TRaise FThrow;
};

// A port list that the test changes while the window runs, or makes fail.
struct TChangingPorts {
    explicit TChangingPorts(QStringList names) : Names(std::move(names)) {}
    QStringList Names;
    TRaise Failure; // when set, a read throws what it raises
    int Reads = 0;
    TPortLister Lister() {
        return [this] {
            ++Reads;
            if (Failure)
                Failure();
            return PortsNamed(Names)();
        };
    }
};

// Opens the list of box as a user does, with a click.
void ClickOpen(QComboBox& box) {
    QTest::mouseClick(&box, Qt::LeftButton);
    QTRY_VERIFY(box.view()->isVisible());
}

// Closes the open list of box without a choice.
void CloseWithEscape(QComboBox& box) {
    QTest::keyClick(box.view(), Qt::Key_Escape);
    QTRY_VERIFY(!box.view()->isVisible());
}

} // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void captionAndTitle();
    void applicationIcon_data();
    void applicationIcon();
    void layout_data();
    void layout();
    void controls();
    void textsFitTheirControls();
    void tabOrder();
    void baudRateSelector();
    void portSelector_data();
    void portSelector();
    void portListIsReadAgainWhenTheSelectorOpens();
    void portListReadAgainWritesNothingIntoThePort();
    void portListThatCannotBeReadAgainKeepsTheOldOne_data();
    void portListThatCannotBeReadAgainKeepsTheOldOne();
    void autoApply_data();
    void autoApply();
    void choicesReachTheOpenPortAtOnce();
    void memoIsTheLog_data();
    void memoIsTheLog();
    void logFollowsWhatTheUserTyped();
    void unchangedProgressLineCostsNoRepaint();
    void progressFasterThanTheFramesIsPaintedOncePerFrame();
    void errorBoxText_data();
    void errorBoxText();
    void errorBoxLook();
    void exceptionFromAnEventHandler_data();
    void exceptionFromAnEventHandler();
    void openDialogFiltersAndMemory();
    void cancelLeavesLogAndPortUntouched();
    void missingPortShowsTheErrorBoxAndTheWindowStaysUsable();
    void startUpShowsTheWindowUntilItIsClosed();
    void unreadablePortListShowsOneBoxAndNoWindow_data();
    void unreadablePortListShowsOneBoxAndNoWindow();
};

void WindowTest::captionAndTitle() {
    TShownForm form;
    QCOMPARE(form->windowTitle(), QStringLiteral("Kivo Firmware Loader 2.2"));
    QCOMPARE(form->windowHandle()->title(), QStringLiteral("Kivo Firmware Loader 2.2"));
    QCOMPARE(Application->Title(), QStringLiteral("Kivo bootloader"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Kivo bootloader"));
    // Qt appends a display name, once set, to every caption: it must follow the name, unset.
    QCoreApplication::setApplicationName(QStringLiteral("probe"));
    QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("probe"));
    Application->SetTitle(QStringLiteral("Kivo bootloader"));
    QVERIFY(!form->testAttribute(Qt::WA_PaintOnScreen));
}

void WindowTest::applicationIcon_data() {
    QTest::addColumn<int>("size");
    for (const int size : {16, 32, 48, 64, 128, 256})
        QTest::addRow("%d", size) << size;
}

void WindowTest::applicationIcon() {
    QFETCH(int, size);
    TShownForm form;
    const QIcon icon = QApplication::windowIcon();
    QVERIFY(!icon.isNull());
    const QList<QSize> sizes{{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
    QCOMPARE(icon.availableSizes(), sizes);
    QCOMPARE(form->windowIcon().availableSizes(), sizes);
    QCOMPARE(form->windowHandle()->icon().availableSizes(), sizes);
    // The desktop entry that carries the same icon, for Wayland, which shows no window icons.
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("kivo-loader"));

    // Each size is its own drawing of the icon, not another size scaled: at the same places of
    // the 64-unit design, the same colours (within what smoothing the edges may take).
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    QCOMPARE(image.size(), QSize(size, size));
    const auto near = [&](int x, int y, QColor expected) {
        const QColor seen = image.pixelColor(x * size / 64, y * size / 64);
        const int worst = std::max(
            {std::abs(seen.red() - expected.red()), std::abs(seen.green() - expected.green()),
             std::abs(seen.blue() - expected.blue()), std::abs(seen.alpha() - expected.alpha())});
        return worst <= 24;
    };
    QVERIFY(near(0, 0, Qt::transparent));            // beside the chip
    QVERIFY(near(32, 16, QColor(0xff, 0xb3, 0x00))); // the arrow's shaft
    QVERIFY(near(44, 50, QColor(0x2b, 0x47, 0x60))); // the chip
    QVERIFY(near(8, 34, QColor(0xb0, 0xbe, 0xc5)));  // a pin
}

void WindowTest::layout_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("ComComboBox1") << "ComComboBox1" << QRect(8, 8, 65, 21);
    QTest::newRow("ComComboBox2") << "ComComboBox2" << QRect(80, 8, 73, 21);
    QTest::newRow("Button3") << "Button3" << QRect(160, 8, 89, 25);
    QTest::newRow("Memo1") << "Memo1" << QRect(8, 40, 241, 169);
}

void WindowTest::layout() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    TShownForm form;
    // The outer size, frame included, at the designed place.
    QCOMPARE(form->frameGeometry(), QRect(728, 107, 268, 244));
    auto* control = form->findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    QCOMPARE(control->geometry(), geometry);
    form->resize(600, 450);
    QTRY_COMPARE(form->size(), QSize(600, 450));
    QCOMPARE(control->geometry(), geometry);
    form->resize(120, 90);
    QTRY_COMPARE(form->size(), QSize(120, 90));
    QCOMPARE(control->geometry(), geometry);
}

void WindowTest::controls() {
    TShownForm form;
    QCOMPARE(form->Button3->text(), QStringLiteral("Send file"));
    QVERIFY(!form->ComComboBox1->isEditable());
    QVERIFY(!form->ComComboBox2->isEditable());
    QVERIFY(form->Memo1->Lines().isEmpty());
    QVERIFY(!form->Memo1->isReadOnly());
    QCOMPARE(form->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // ComPort1 as designed.
    QCOMPARE(form->ComPort1.Port(), std::string("COM1"));
    QCOMPARE(form->ComPort1.BaudRate(), br57600);
    QCOMPARE(form->ComPort1.FlowControl->ControlDTR(), dtrDisable);
    QCOMPARE(form->ComPort1.FlowControl->ControlRTS(), rtsDisable);
    QVERIFY(!form->ComPort1.Connected());
}

void WindowTest::textsFitTheirControls() {
    const QStringList ports = {"COM1", "COM10", "ttyS0", "ttyUSB0", "ttyACM0", "ttyAMA0"};
    TShownForm form(PortsNamed(ports));
    for (TComComboBox* box : {form->ComComboBox1, form->ComComboBox2}) {
        QStyleOptionComboBox option;
        option.initFrom(box);
        option.frame = true;
        const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                         QStyle::SC_ComboBoxEditField, box);
        const QFontMetrics metrics(box->font());
        QVERIFY(metrics.height() <= field.height());
        for (const QString& item : Items(*box))
            QVERIFY2(metrics.horizontalAdvance(item) <= field.width() - 2, qPrintable(item));
    }

    QStyleOptionButton option;
    option.initFrom(form->Button3);
    option.text = form->Button3->text();
    const QRect contents = form->Button3->style()->subElementRect(QStyle::SE_PushButtonContents,
                                                                  &option, form->Button3);
    const QFontMetrics buttonMetrics(form->Button3->font());
    QVERIFY(buttonMetrics.horizontalAdvance(form->Button3->text()) <= contents.width());
    QVERIFY(buttonMetrics.height() <= contents.height());

    // The log of an upload, line by line without wrapping, and all its ten lines at once.
    const QStringList log = {"ID: 12345678",
                             "Boot Version: 21",
                             "HW Version: 03",
                             "MAP Sensor: Not installed",
                             "Options: DF DD  (0x03)",
                             "",
                             "File size: 1048576",
                             "Completed: 100%",
                             "SUCCESS!",
                             "Port closed",
                             "Waiting for bootloader...",
                             "Connection timeout"};
    const QFontMetrics memoMetrics(form->Memo1->font());
    const int margin = int(form->Memo1->document()->documentMargin());
    const QRect text = form->Memo1->viewport()->rect().adjusted(margin, margin, -margin, -margin);
    for (const QString& line : log)
        QVERIFY2(memoMetrics.horizontalAdvance(line) <= text.width(), qPrintable(line));
    QVERIFY(10 * memoMetrics.lineSpacing() <= text.height());
}

void WindowTest::tabOrder() {
    TShownForm form;
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&*form));
    // The first stop has the focus when the window comes up; Tab goes round in design order,
    // also out of the log, which takes no tabs.
    QTRY_COMPARE(QApplication::focusWidget(), form->ComComboBox2);
    const QList<QWidget*> order = {form->Button3, form->Memo1, form->ComComboBox1,
                                   form->ComComboBox2};
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    QVERIFY(form->Memo1->Lines().isEmpty());
}

void WindowTest::baudRateSelector() {
    TShownForm form;
    QCOMPARE(Items(*form->ComComboBox2),
             QStringList({"Custom", "110", "300", "600", "1200", "2400", "4800", "9600", "14400",
                          "19200", "38400", "56000", "57600", "115200", "128000", "256000"}));
    QCOMPARE(form->ComComboBox2->currentText(), QStringLiteral("57600"));
}

void WindowTest::portSelector_data() {
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("shown");
    QTest::newRow("COM1 listed") << QStringList{"COM1", "COM10", "COM2"} << "COM1";
    QTest::newRow("other case") << QStringList{"com1", "com2"} << "com1";
    QTest::newRow("no COM1") << QStringList{"COM10", "ttyUSB0"} << "";
    QTest::newRow("no ports") << QStringList{} << "";
}

void WindowTest::portSelector() {
    QFETCH(QStringList, ports);
    QFETCH(QString, shown);
    TShownForm form(PortsNamed(ports));
    QCOMPARE(Items(*form->ComComboBox1), ports);
    QCOMPARE(form->ComComboBox1->currentText(), shown);
    // Nothing is written into the port while the window is built.
    QCOMPARE(form->ComPort1.Port(), std::string("COM1"));
}

void WindowTest::portListIsReadAgainWhenTheSelectorOpens() {
    TDialogAnswers answers;
    TChangingPorts ports({"ttyS0"});
    TShownForm form(ports.Lister());
    TComComboBox& box = *form->ComComboBox1;
    QCOMPARE(ports.Reads, 1);
    ChooseItem(box, QStringLiteral("ttyS0"));

    // An adapter plugged in is there to choose; the chosen port stays chosen.
    ports.Names = {"ttyACM0", "ttyS0", "ttyUSB0"};
    ClickOpen(box);
    QCOMPARE(Items(box), ports.Names);
    QCOMPARE(box.currentText(), QStringLiteral("ttyS0"));
    CloseWithEscape(box);
    ChooseItem(box, QStringLiteral("ttyUSB0"));
    QCOMPARE(form->ComPort1.Port(), std::string("ttyUSB0"));

    // Pulled out: no longer listed, nothing selected; the port keeps the name.
    ports.Names = {"ttyACM0", "ttyS0"};
    ClickOpen(box);
    QCOMPARE(Items(box), ports.Names);
    QCOMPARE(box.currentIndex(), -1);
    CloseWithEscape(box);
    QCOMPARE(form->ComPort1.Port(), std::string("ttyUSB0"));

    // Plugged in again: selected again.
    ports.Names = {"ttyACM0", "ttyS0", "ttyUSB0"};
    ClickOpen(box);
    QCOMPARE(box.currentText(), QStringLiteral("ttyUSB0"));
    CloseWithEscape(box);
    const int reads = ports.Reads;
    QCOMPARE(reads, 6);

    // The bit-rate selector has no port list to read.
    ClickOpen(*form->ComComboBox2);
    CloseWithEscape(*form->ComComboBox2);
    QCOMPARE(ports.Reads, reads);
    QVERIFY(answers.Boxes.empty());
}

void WindowTest::portListReadAgainWritesNothingIntoThePort() {
    TPseudoTerminal first, second;
    const QString firstPath = QString::fromStdString(first.Path());
    TChangingPorts ports({"COM10"});
    TShownForm form(ports.Lister());
    TComComboBox& box = *form->ComComboBox1;

    // Nothing selected: the new list leaves it so, rather than showing its first entry.
    ports.Names = {"COM10", "ttyUSB0"};
    ClickOpen(box);
    QCOMPARE(box.currentIndex(), -1);
    CloseWithEscape(box);
    QCOMPARE(form->ComPort1.Port(), std::string("COM1"));
    // The entry that matches the port is selected, as at start-up.
    ports.Names = {"com1", "COM10", "ttyUSB0"};
    ClickOpen(box);
    QCOMPARE(box.currentText(), QStringLiteral("com1"));
    CloseWithEscape(box);
    QCOMPARE(form->ComPort1.Port(), std::string("COM1"));

    // An open port stays open on its line while the list changes under it.
    ports.Names = {firstPath};
    ChooseItem(box, firstPath);
    form->ComPort1.Open(); // as an upload does
    ports.Names = {firstPath, QString::fromStdString(second.Path())};
    ClickOpen(box);
    QCOMPARE(box.currentText(), firstPath);
    CloseWithEscape(box);
    QVERIFY(form->ComPort1.Connected());
    QCOMPARE(form->ComPort1.Port(), first.Path());
    QVERIFY(LineHeldExclusively(first.Path()));
    form->ComPort1.Close();
}

void WindowTest::portListThatCannotBeReadAgainKeepsTheOldOne_data() {
    QTest::addColumn<TRaise>("raise");
    QTest::newRow("registry error")
        << TRaise([] { throw EComPort(TComOperation::Registry, 2, TPortErrorKind::NotFound); });
    QTest::newRow("standard") << TRaise([] { throw std::runtime_error("boom"); });
    QTest::newRow("not standard") << TRaise([] { throw 7; });
}

void WindowTest::portListThatCannotBeReadAgainKeepsTheOldOne() {
    QFETCH(TRaise, raise);
    TChangingPorts ports({"ttyS0", "ttyUSB0"});
    TShownForm form(ports.Lister());
    TComComboBox& box = *form->ComComboBox1;
    ChooseItem(box, QStringLiteral("ttyUSB0"));
    TDialogAnswers answers;
    ports.Names = {"ttyACM0"};
    ports.Failure = raise;
    const int reads = ports.Reads;
    for (int opening = 0; opening < 3; ++opening) {
        ClickOpen(box);
        QCOMPARE(Items(box), QStringList({"ttyS0", "ttyUSB0"}));
        QCOMPARE(box.currentText(), QStringLiteral("ttyUSB0"));
        CloseWithEscape(box);
    }
    QCOMPARE(ports.Reads, reads + 3);
    QVERIFY(answers.Boxes.empty());
    // The old list still serves.
    ChooseItem(box, QStringLiteral("ttyS0"));
    QCOMPARE(form->ComPort1.Port(), std::string("ttyS0"));

    // Readable again: the new list.
    ports.Failure = {};
    ClickOpen(box);
    QCOMPARE(Items(box), QStringList({"ttyACM0"}));
    CloseWithEscape(box);
    QVERIFY(answers.Boxes.empty());
}

void WindowTest::autoApply_data() {
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("bitsPerSecond");
    QTest::newRow("Custom") << "ComComboBox2"
                            << "Custom"
                            << "COM1" << 9600;
    QTest::newRow("110") << "ComComboBox2"
                         << "110"
                         << "COM1" << 110;
    QTest::newRow("9600") << "ComComboBox2"
                          << "9600"
                          << "COM1" << 9600;
    QTest::newRow("256000") << "ComComboBox2"
                            << "256000"
                            << "COM1" << 256000;
    QTest::newRow("ttyUSB0") << "ComComboBox1"
                             << "ttyUSB0"
                             << "ttyUSB0" << 57600;
    QTest::newRow("COM10") << "ComComboBox1"
                           << "COM10"
                           << "COM10" << 57600;
}

void WindowTest::autoApply() {
    QFETCH(QString, selector);
    QFETCH(QString, item);
    QFETCH(QString, port);
    QFETCH(int, bitsPerSecond);
    TShownForm form(PortsNamed({"COM10", "COM2", "ttyUSB0"}));
    auto* box = form->findChild<TComComboBox*>(selector);
    QVERIFY(box != nullptr);
    ChooseItem(*box, item);
    QCOMPARE(box->currentText(), item);
    QCOMPARE(QString::fromStdString(form->ComPort1.Port()), port);
    QCOMPARE(form->ComPort1.BitsPerSecond(), long(bitsPerSecond));
    QVERIFY(!form->ComPort1.Connected()); // only stored while the port is closed
}

void WindowTest::choicesReachTheOpenPortAtOnce() {
    TPseudoTerminal first, second;
    TShownForm form(
        PortsNamed({QString::fromStdString(first.Path()), QString::fromStdString(second.Path())}));
    ChooseItem(*form->ComComboBox1, QString::fromStdString(first.Path()));
    form->ComPort1.Open(); // as an upload does
    QCOMPARE(LineBitsPerSecond(first.Slave()), 57600L);
    ChooseItem(*form->ComComboBox2, QStringLiteral("115200"));
    QCOMPARE(LineBitsPerSecond(first.Slave()), 115200L);

    // A new port name closes the port and opens the new one with the same settings.
    ChooseItem(*form->ComComboBox1, QString::fromStdString(second.Path()));
    QVERIFY(form->ComPort1.Connected());
    QCOMPARE(LineBitsPerSecond(second.Slave()), 115200L);
    TComPort other;
    other.SetPort(first.Path());
    other.Open(); // the first port was released
    form->ComPort1.Close();
}

void WindowTest::memoIsTheLog_data() {
    // Operations: "+text" appends, "=text" replaces the last line, "C" clears.
    QTest::addColumn<QStringList>("operations");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty line is a line")
        << QStringList{"+a", "+", "+b"} << QStringList{"a", "", "b"} << "a\n\nb\n";
    QTest::newRow("only an empty line") << QStringList{"+"} << QStringList{""} << "\n";
    QTest::newRow("replace the last")
        << QStringList{"+a", "+x", "=b"} << QStringList{"a", "b"} << "a\nb\n";
    QTest::newRow("replace an empty last line")
        << QStringList{"+Retrying", "+", "=Completed: 50%"}
        << QStringList{"Retrying", "Completed: 50%"} << "Retrying\nCompleted: 50%\n";
    QTest::newRow("replace on an empty log appends")
        << QStringList{"=b"} << QStringList{"b"} << "b\n";
    QTest::newRow("clear") << QStringList{"+a", "+b", "C"} << QStringList{} << "";
    QTest::newRow("after clear") << QStringList{"+a", "C", "+", "=c", "+d"} << QStringList{"c", "d"}
                                 << "c\nd\n";
}

void WindowTest::memoIsTheLog() {
    QFETCH(QStringList, operations);
    QFETCH(QStringList, lines);
    QFETCH(QString, text);
    TShownForm form;
    TLinkLog& log = *form->Memo1;
    for (const QString& op : operations) {
        const std::string arg = op.mid(1).toStdString();
        if (op.startsWith('+'))
            log.Append(arg);
        else if (op.startsWith('='))
            log.ReplaceLast(arg);
        else
            log.Clear();
    }
    QCOMPARE(form->Memo1->Lines(), lines);
    QCOMPARE(form->Memo1->toPlainText(), text);
}

void WindowTest::logFollowsWhatTheUserTyped() {
    TShownForm form;
    TLinkLog& log = *form->Memo1;
    log.Append("Port opened");
    form->Memo1->setFocus();
    QTest::keyClicks(form->Memo1, "typed");
    QCOMPARE(form->Memo1->Lines(), QStringList({"Port opened", "typed"}));
    // A line the user left without a break is a line of its own before the next one.
    log.Append("Waiting for bootloader...");
    QCOMPARE(form->Memo1->Lines(),
             QStringList({"Port opened", "typed", "Waiting for bootloader..."}));
    log.ReplaceLast("Completed: 1%");
    QCOMPARE(form->Memo1->Lines(), QStringList({"Port opened", "typed", "Completed: 1%"}));
    // The user empties the box; the next progress line lands on the empty log.
    form->Memo1->selectAll();
    QTest::keyClick(form->Memo1, Qt::Key_Delete);
    log.ReplaceLast("Completed: 2%");
    QCOMPARE(form->Memo1->Lines(), QStringList({"Completed: 2%"}));
}

void WindowTest::unchangedProgressLineCostsNoRepaint() {
    TShownForm form;
    TLinkLog& log = *form->Memo1;
    log.Append("File size: 262144");
    log.Append("Bytes written: 0");
    log.ReplaceLast("Completed: 0%");
    QCoreApplication::processEvents();
    const int revision = form->Memo1->document()->revision();
    TPaintCounter painted(form->Memo1->viewport());
    // A fast upload sends tens of blocks for each percent: the same line, again and again.
    for (int block = 0; block < 20; ++block) {
        log.ReplaceLast("Completed: 0%");
        QCoreApplication::processEvents();
    }
    QCOMPARE(painted.Paints, 0);
    QCOMPARE(form->Memo1->document()->revision(), revision);
    QCOMPARE(form->Memo1->Lines(), QStringList({"File size: 262144", "Completed: 0%"}));
    log.ReplaceLast("Completed: 1%");
    QTRY_VERIFY(painted.Paints > 0);
    QCOMPARE(form->Memo1->Lines(), QStringList({"File size: 262144", "Completed: 1%"}));
    // The newest line comes back into view even when only the cursor was moved away from it.
    form->Memo1->moveCursor(QTextCursor::Start);
    log.ReplaceLast("Completed: 1%");
    QVERIFY(form->Memo1->textCursor().atEnd());
    // Or when the user scrolled away, the cursor left where it was.
    for (int i = 0; i < 40; ++i)
        log.Append("Retrying");
    log.ReplaceLast("Completed: 2%");
    QScrollBar* scroll = form->Memo1->verticalScrollBar();
    QVERIFY(scroll->maximum() > 0);
    QCOMPARE(scroll->value(), scroll->maximum());
    scroll->setValue(0);
    log.ReplaceLast("Completed: 2%");
    QCOMPARE(scroll->value(), scroll->maximum());
    // A line the user typed is replaced, though the text given is the one given before.
    form->Memo1->setFocus();
    QTest::keyClicks(form->Memo1, "typed");
    QCOMPARE(form->Memo1->Lines().back(), QStringLiteral("typed"));
    log.ReplaceLast("Completed: 2%");
    QCOMPARE(form->Memo1->Lines().back(), QStringLiteral("Completed: 2%"));
}

void WindowTest::progressFasterThanTheFramesIsPaintedOncePerFrame() {
    TShownForm form;
    TLinkLog& log = *form->Memo1;
    log.Append("Bytes written: 0");
    QTRY_VERIFY(form->Memo1->viewport()->updatesEnabled());
    QCoreApplication::processEvents(); // painted: the next change comes within a frame
    TPaintCounter painted(form->Memo1->viewport());
    const int changes = 10;
    for (int i = 1; i <= changes; ++i) {
        const std::string line = "Completed: " + std::to_string(i) + "%";
        log.ReplaceLast(line);
        QCoreApplication::processEvents();
        // The text is there at once; only its painting waits.
        QCOMPARE(form->Memo1->Lines(), QStringList({QString::fromStdString(line)}));
    }
    QVERIFY2(painted.Paints < changes, qPrintable(QString::number(painted.Paints)));
    // The last change is painted with the next frame, and the box paints as before after it.
    QTRY_VERIFY(form->Memo1->viewport()->updatesEnabled());
    QTRY_VERIFY(painted.Paints > 0);
}

void WindowTest::errorBoxText_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("letter") << "Failed"
                            << "Failed.";
    QTest::newRow("digit") << "Error 5"
                           << "Error 5.";
    QTest::newRow("port failure") << "Unable to open com port (win error code: 2)"
                                  << "Unable to open com port (win error code: 2)";
    QTest::newRow("full stop") << "Done."
                               << "Done.";
    QTest::newRow("exclamation") << "Stop!"
                                 << "Stop!";
    QTest::newRow("blank") << "Trailing "
                           << "Trailing ";
    QTest::newRow("hyphen") << "a-"
                            << "a-";
    QTest::newRow("comma") << "a,"
                           << "a,";
    QTest::newRow("slash") << "a/"
                           << "a/.";
    QTest::newRow("colon") << "Error:"
                           << "Error:.";
    QTest::newRow("question") << "Why?"
                              << "Why?.";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Fehler äö") << QString::fromUtf8("Fehler äö.");
}

void WindowTest::errorBoxText() {
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(ErrorBoxText(message), text);
    TDialogAnswers answers;
    Application->ShowMessage(message);
    QCOMPARE(answers.Boxes.size(), std::size_t(1));
    QCOMPARE(answers.Boxes[0].Text, text);
}

void WindowTest::errorBoxLook() {
    TDialogAnswers answers;
    Application->ShowMessage(QStringLiteral("<b>file</b>"));
    QCOMPARE(answers.Boxes.size(), std::size_t(1));
    const TBoxSeen& box = answers.Boxes[0];
    QCOMPARE(box.Caption, QStringLiteral("Kivo bootloader"));
    QCOMPARE(box.Icon, QMessageBox::Critical);
    QCOMPARE(box.Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.Text, QStringLiteral("<b>file</b>."));
    QCOMPARE(box.Format, Qt::PlainText);
}

void WindowTest::exceptionFromAnEventHandler_data() {
    QTest::addColumn<TRaise>("raise");
    QTest::addColumn<QString>("text");
    QTest::newRow("port failure") << TRaise([] {
        throw EComPort(TComOperation::Open, 2, TPortErrorKind::NotFound);
    }) << "Unable to open com port (win error code: 2)";
    QTest::newRow("standard") << TRaise([] { throw std::runtime_error("boom"); }) << "boom.";
    QTest::newRow("not standard") << TRaise([] { throw 42; }) << "";
}

void WindowTest::exceptionFromAnEventHandler() {
    QFETCH(TRaise, raise);
    QFETCH(QString, text);
    TDialogAnswers answers;
    TThrowingObject object(raise);
    QEvent event(QEvent::User);
    QVERIFY(!QCoreApplication::sendEvent(&object, &event));
    QCOMPARE(answers.Boxes.size(), std::size_t(1));
    QCOMPARE(answers.Boxes[0].Text, text);
    QCOMPARE(answers.Boxes[0].Caption, QStringLiteral("Kivo bootloader"));

    // The same from a posted event, delivered by the event loop; the loop goes on.
    QCoreApplication::postEvent(&object, new QEvent(QEvent::User));
    QTRY_COMPARE(answers.Boxes.size(), std::size_t(2));
    QCOMPARE(answers.Boxes[1].Text, text);
}

void WindowTest::openDialogFiltersAndMemory() {
    TTestFolder dir;
    const QString folder = QString::fromStdString(dir.Path().string());
    WriteFile(dir / "image.kbf", ImageBytes(64));
    const QString savedCurrent = QDir::currentPath();
    TShownForm form;
    TOpenDialog& dialog = *form->OpenDialog1;
    TDialogAnswers answers;

    // First time: both entries, the image files showing; the user switches to "All files" and
    // types a name that does not exist, which is taken.
    answers.OnFileDialog = [](QFileDialog& d) {
        auto* types = d.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        QVERIFY(types != nullptr);
        QCOMPARE(Items(*types), QStringList({"Kivo bootloader file (*.kbf)", "All files"}));
        QCOMPARE(types->currentIndex(), 0);
        QCOMPARE(d.fileMode(), QFileDialog::AnyFile);
        QCOMPARE(d.acceptMode(), QFileDialog::AcceptOpen);
        d.selectNameFilter(d.nameFilters().at(1));
    };
    answers.Files = {folder + "/new.bin"};
    QVERIFY(dialog.Execute());
    QCOMPARE(dialog.FileName, folder + "/new.bin");
    QCOMPARE(dialog.FilterIndex, 1);
    QCOMPARE(QDir::currentPath(), folder);

    // Next time it offers both again; a cancel changes neither.
    answers.OnFileDialog = [&](QFileDialog& d) {
        auto* types = d.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        QCOMPARE(types->currentText(), QStringLiteral("All files"));
        QCOMPARE(QDir(d.directory()).canonicalPath(), QDir(folder).canonicalPath());
        auto* name = d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name != nullptr);
        QCOMPARE(name->text(), QStringLiteral("new.bin"));
        d.selectNameFilter(d.nameFilters().at(0));
    };
    answers.Files = {std::nullopt};
    QVERIFY(!dialog.Execute());
    QCOMPARE(dialog.FileName, folder + "/new.bin");
    QCOMPARE(dialog.FilterIndex, 1);

    answers.OnFileDialog = {};
    answers.Files = {folder + "/image.kbf"};
    QVERIFY(dialog.Execute());
    QCOMPARE(dialog.FileName, folder + "/image.kbf");
    QCOMPARE(dialog.FilterIndex, 1);
    QCOMPARE(answers.FileDialogs, 3);
    QDir::setCurrent(savedCurrent);
}

void WindowTest::cancelLeavesLogAndPortUntouched() {
    TShownForm form(PortsNamed({"ttyUSB0"}));
    ChooseItem(*form->ComComboBox1, QStringLiteral("ttyUSB0"));
    form->Memo1->Append("from before");
    TDialogAnswers answers;
    answers.Files = {std::nullopt};
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    QCOMPARE(answers.FileDialogs, 1);
    QCOMPARE(form->Memo1->Lines(), QStringList({"from before"}));
    QVERIFY(!form->ComPort1.Connected());
    QCOMPARE(form->ComPort1.Port(), std::string("ttyUSB0"));
    QCOMPARE(form->ComPort1.FlowControl->ControlRTS(), rtsDisable);
    QVERIFY(answers.Boxes.empty());
}

void WindowTest::missingPortShowsTheErrorBoxAndTheWindowStaysUsable() {
    TTestFolder dir;
    WriteFile(dir / "image.kbf", ImageBytes(128));
    const QString image = QString::fromStdString((dir / "image.kbf").string());
    TShownForm form(PortsNamed({MissingPort}));
    form->Memo1->Append("from before");
    TDialogAnswers answers;
    answers.Files = {image, std::nullopt};

    // No COM1 in the list: the selector is blank and the upload opens "COM1", which is not there.
    QCOMPARE(form->ComComboBox1->currentIndex(), -1);
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    QCOMPARE(answers.Boxes.size(), std::size_t(1));
    QCOMPARE(answers.Boxes[0].Text, QStringLiteral("Unable to open com port (win error code: 2)"));
    QCOMPARE(answers.Boxes[0].Caption, QStringLiteral("Kivo bootloader"));
    QVERIFY(form->Memo1->Lines().isEmpty());
    QVERIFY(!form->ComPort1.Connected());
    QVERIFY(form->isVisible());
    QVERIFY(form->Button3->isEnabled());
    QVERIFY(!form->Uploading());

    // The window goes on: the next click asks for a file again.
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    QCOMPARE(answers.FileDialogs, 2);
    QCOMPARE(answers.Boxes.size(), std::size_t(1));
}

void WindowTest::startUpShowsTheWindowUntilItIsClosed() {
    TDialogAnswers answers;
    bool shown = false;
    QString caption;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, [&] {
        QVERIFY(Form1 != nullptr);
        shown = Form1->isVisible();
        caption = Form1->windowTitle();
        Form1->close();
    });
    timer.start(0);
    QCOMPARE(RunLoader(*Application, PortsNamed({"COM1"})), 0);
    QVERIFY(shown);
    QCOMPARE(caption, QStringLiteral("Kivo Firmware Loader 2.2"));
    QCOMPARE(Application->Title(), QStringLiteral("Kivo bootloader"));
    QVERIFY(Form1 == nullptr);
    QVERIFY(answers.Boxes.empty());
}

void WindowTest::unreadablePortListShowsOneBoxAndNoWindow_data() {
    QTest::addColumn<TRaise>("raise");
    QTest::addColumn<QString>("text");
    QTest::newRow("registry error")
        << TRaise([] { throw EComPort(TComOperation::Registry, 2, TPortErrorKind::NotFound); })
        << "Error reading ComComboBox1.ComProperty: Registry error (win error code: 2)";
    QTest::newRow("not standard") << TRaise([] { throw 7; }) << "";
}

void WindowTest::unreadablePortListShowsOneBoxAndNoWindow() {
    QFETCH(TRaise, raise);
    QFETCH(QString, text);
    TDialogAnswers answers;
    bool loopRan = false;
    // Fires only if an event loop runs, which it must not.
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, [&] {
        loopRan = true;
        if (Form1 != nullptr)
            Form1->close();
    });
    timer.start(0);
    const TPortLister failing = [&]() -> std::vector<TPortInfo> {
        raise();
        return {};
    };
    QCOMPARE(RunLoader(*Application, failing), 0);
    QVERIFY(!loopRan);
    QCOMPARE(answers.Boxes.size(), std::size_t(1));
    QCOMPARE(answers.Boxes[0].Text, text);
    QCOMPARE(answers.Boxes[0].Caption, QStringLiteral("Kivo bootloader"));
    QVERIFY(Form1 == nullptr);
}

KIVO_WINDOW_TEST_MAIN(WindowTest)
#include "WindowTest.moc"
