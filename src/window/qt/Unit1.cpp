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

#include <optional>
#include <stdexcept>
#include <string>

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

    for (const TControlDesign& design : Form1Design.Controls) {
        QWidget* control = Control(design.Id);
        control->setObjectName(QString::fromUtf8(design.Name));
        control->setGeometry(Rect(design.Bounds));
    }
    Button3->setText(QString::fromUtf8(ControlDesign(TControlId::Button3).Caption));

    // The port list first: the start-up's error names the selector that could not read it.
    ComComboBox1->Bind(TControlId::ComComboBox1, ComPort1, listPorts);
    ComComboBox2->Bind(TControlId::ComComboBox2, ComPort1, listPorts);

    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->Filter = QString::fromUtf8(OpenDialog1Filter);
    OpenDialog1->FilterIndex = OpenDialog1FilterIndex;

    const std::vector<const TControlDesign*> order = TabOrder();
    for (std::size_t i = 1; i < order.size(); ++i)
        setTabOrder(Control(order[i - 1]->Id), Control(order[i]->Id));

    connect(Button3, &QPushButton::clicked, this, [this] {
        FRules.Button3Clicked(
            *Application, [this] { Button3Click(Button3); }, [this] { close(); });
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
    FRules.Button3Click(
        FLink,
        [this]() -> std::optional<std::string> {
            if (!OpenDialog1->Execute())
                return std::nullopt;
            return OpenDialog1->FileName.toStdString(); // UTF-8, on every platform
        },
        [this](bool busy) { FBusyButton.ShowBusy(busy); });
}

QWidget* TForm1::Control(TControlId control) const {
    switch (control) {
    case TControlId::ComComboBox2:
        return ComComboBox2;
    case TControlId::Button3:
        return Button3;
    case TControlId::Memo1:
        return Memo1;
    case TControlId::ComComboBox1:
        return ComComboBox1;
    }
    throw std::out_of_range("TForm1 has no control " + std::to_string(static_cast<int>(control)));
}

bool TForm1::HasFocus(TControlId control) const {
    return Control(control)->hasFocus();
}

std::optional<TControlId> TForm1::FocusedControl() const {
    const QWidget* focus = focusWidget();
    return FindControl([&](TControlId control) { return Control(control) == focus; });
}

void TForm1::SetFocus(TControlId control) {
    Control(control)->setFocus();
}

void TForm1::SetEnabled(TControlId control, bool enabled) {
    // Qt hands the focus of a control it disables on to the next one itself.
    Control(control)->setEnabled(enabled);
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
