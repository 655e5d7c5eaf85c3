// TForm1: the window built from its design, its handlers, and the upload it runs inside
// Button3Click with the window's events served between the upload's reads.
#include "Unit1.h"

#include "Forms.h"
#include "window/Form1Design.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <map>
#include <optional>
#include <string_view>

TForm1* Form1 = nullptr;

namespace {

// The design's face (MS Sans Serif, 11 pixels) does not exist here. The platform's sans-serif
// face (DejaVu Sans on Debian) is wider and taller: semi-condensed at 10 pixels it shows the
// design's texts whole in the design's sizes, e.g. "ttyUSB0" in the 65-pixel port selector.
constexpr int FontPixels = 10;

QRect Rect(const TDesignRect& r) {
    return {r.Left, r.Top, r.Width, r.Height};
}

TDesignRect DesignRect(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

} // namespace

QPoint PlaceInside(const QRect& frame, const QRect& area) {
    const TDesignPoint at = PlaceInside(DesignRect(frame), DesignRect(area));
    return {at.X, at.Y};
}

TForm1::TForm1(const TPortLister& listPorts)
    : ComComboBox2(new TComComboBox(this)), OpenDialog1(new TOpenDialog(this)),
      Button3(new QPushButton(this)), Memo1(new TMemo(this)), ComComboBox1(new TComComboBox(this)) {
    setWindowTitle(QString::fromUtf8(Form1Design.Caption));
    QFont designFont = font();
    designFont.setPixelSize(FontPixels);
    designFont.setStretch(QFont::SemiCondensed);
    setFont(designFont);
    // The design position is on the right of a wide screen: a narrower one gets the window
    // moved into it rather than mostly off it.
    const QRect designFrame = Rect(Form1Design.Bounds);
    const QScreen* screen = QGuiApplication::screenAt(designFrame.topLeft());
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    move(screen != nullptr ? PlaceInside(designFrame, screen->availableGeometry())
                           : designFrame.topLeft());
    FitOuterSize();

    const std::map<std::string_view, QWidget*> controls = {{"ComComboBox1", ComComboBox1},
                                                           {"ComComboBox2", ComComboBox2},
                                                           {"Button3", Button3},
                                                           {"Memo1", Memo1}};
    for (const TControlDesign& design : Form1Design.Controls) {
        QWidget* control = controls.at(design.Name);
        control->setObjectName(QString::fromUtf8(design.Name));
        control->setGeometry(Rect(design.Bounds));
    }
    Button3->setText(QString::fromUtf8(ControlDesign("Button3").Caption));

    ComComboBox1->SetComPort(&ComPort1);
    ComComboBox1->SetPortLister(listPorts);
    ComComboBox1->SetAutoApply(true);
    ReadProperty("ComComboBox1", "ComProperty", [this] { ComComboBox1->SetComProperty(cpPort); });

    ComComboBox2->SetComPort(&ComPort1);
    ComComboBox2->SetAutoApply(true);
    ReadProperty("ComComboBox2", "ComProperty",
                 [this] { ComComboBox2->SetComProperty(cpBaudRate); });

    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->Filter = QString::fromUtf8(OpenDialog1Filter);
    OpenDialog1->FilterIndex = OpenDialog1FilterIndex;

    const std::vector<const TControlDesign*> order = TabOrder();
    for (std::size_t i = 1; i < order.size(); ++i)
        setTabOrder(controls.at(order[i - 1]->Name), controls.at(order[i]->Name));

    connect(Button3, &QPushButton::clicked, this, [this] {
        Application->Guard([this] { Button3Click(Button3); });
        // A close asked for during the upload waits until the upload and its error box are over.
        if (FRules.TakeDeferredClose())
            close();
    });

    FLink.ComPort = &ComPort1;
    FLink.Log = Memo1;
    // The upload serves the window's events before every read of a reply.
    FLink.ProcessMessages = [] { QCoreApplication::processEvents(); };

    FormCreate(this);
}

TForm1::~TForm1() = default;

void TForm1::FormCreate(QObject* /*Sender*/) {
    setWindowTitle(QString::fromStdString(FormCaption()));
    // Qt paints every window through an off-screen image (its backing store) unless a widget
    // asks to paint on the screen.
    setAttribute(Qt::WA_PaintOnScreen, false);
}

void TForm1::Button3Click(QObject* /*Sender*/) {
    // Button3 is disabled while an upload runs, so no click reaches here then; the rules keep
    // out calls too.
    bool hadFocus = false;
    QWidget* focusMovedTo = nullptr;
    FRules.Button3Click(
        FLink,
        [this]() -> std::optional<std::string> {
            if (!OpenDialog1->Execute())
                return std::nullopt;
            return OpenDialog1->FileName.toStdString(); // UTF-8, on every platform
        },
        [&](bool busy) {
            if (busy) {
                hadFocus = Button3->hasFocus();
                Button3->setEnabled(false);
                focusMovedTo = hadFocus ? focusWidget() : nullptr;
                return;
            }
            Button3->setEnabled(true);
            if (hadFocus && focusWidget() == focusMovedTo)
                Button3->setFocus();
        });
}

void TForm1::closeEvent(QCloseEvent* event) {
    // The upload runs to its end; the window closes after it.
    if (!FRules.CloseQuery()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous())
        FitOuterSize();
}

void TForm1::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // A window manager frames the window only after it is shown (X11), and tells the frame by
    // moving it; the outer size is fitted again unless the user has resized the window.
    if (windowHandle() != nullptr && size() == FFittedSize &&
        windowHandle()->frameMargins() != FFittedFrame)
        FitOuterSize();
}

void TForm1::FitOuterSize() {
    FFittedFrame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
    FFittedSize = QSize(DesignSize.width() - FFittedFrame.left() - FFittedFrame.right(),
                        DesignSize.height() - FFittedFrame.top() - FFittedFrame.bottom());
    resize(FFittedSize);
}
