// kivo-window-shots: takes the README's pictures of the real window on a real display (run by
// scripts/screenshots under Xvfb). The first shows the window as it starts; the second is taken
// in the middle of an upload into the simulated device, chosen in the port selector by the name
// PORT under which the port list offers it (ttyKIVO, a link in /dev).
#include "Forms.h"
#include "Unit1.h"

#include <QAbstractItemView>
#include <QAbstractNativeEventFilter>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

namespace {

// True when every pixel of image has one colour: nothing painted there.
bool Blank(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != image.pixel(0, 0))
                return false;
    return true;
}

// Saves the window, frame included, as the screen shows it.
bool Grab(QWidget& window, const QString& path) {
    const QRect frame = window.frameGeometry();
    const QImage shot = window.screen()
                            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                            .toImage();
    if (shot.isNull() || Blank(shot) || !shot.save(path)) {
        std::fprintf(stderr, "kivo-window-shots: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// The window that the window manager made the active one, as the root window's
// _NET_ACTIVE_WINDOW names it. Openbox names a window there just after it has drawn its frame as
// the active one's, so that a picture taken afterwards has the caption of an active window. Calls
// changed when the name changes.
class TActiveWindow : public QAbstractNativeEventFilter {
public:
    TActiveWindow(xcb_connection_t* connection, std::function<void()> changed)
        : FConnection(connection), FChanged(std::move(changed)) {
        FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
        const std::string_view name = "_NET_ACTIVE_WINDOW";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            FConnection, xcb_intern_atom(FConnection, 0, name.size(), name.data()), nullptr);
        FAtom = atom != nullptr ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(atom);
        // The root's property changes, besides the events Qt hears there.
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            FConnection, xcb_get_window_attributes(FConnection, FRoot), nullptr);
        const std::uint32_t mask = (attributes != nullptr ? attributes->your_event_mask : 0) |
                                   XCB_EVENT_MASK_PROPERTY_CHANGE;
        std::free(attributes);
        xcb_change_window_attributes(FConnection, FRoot, XCB_CW_EVENT_MASK, &mask);
        Read();
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~TActiveWindow() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    WId Window() const noexcept { return FWindow; }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (type != "xcb_generic_event_t" || (event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (change->window == FRoot && change->atom == FAtom) {
            Read();
            FChanged();
        }
        return false;
    }

private:
    void Read() {
        xcb_get_property_reply_t* property = xcb_get_property_reply(
            FConnection, xcb_get_property(FConnection, 0, FRoot, FAtom, XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        FWindow = property != nullptr && xcb_get_property_value_length(property) >= 4
                      ? *static_cast<const xcb_window_t*>(xcb_get_property_value(property))
                      : 0;
        std::free(property);
    }

    xcb_connection_t* FConnection;
    std::function<void()> FChanged;
    xcb_window_t FRoot = 0;
    xcb_atom_t FAtom = XCB_ATOM_NONE;
    WId FWindow = 0;
};

// Calls shown once the window's first frame as a user sees it is on the screen: the window
// mapped, framed by the window manager at its design size and made the active one, and painted
// so. A paint event is Qt's own sign of a frame being drawn; its image is on the screen once the
// paint is over, so shown runs queued after it.
class TFirstFrame : public QObject {
public:
    TFirstFrame(TForm1& form, xcb_connection_t* connection, std::function<void()> shown)
        : FForm(form), FShown(std::move(shown)), FActive(connection, [this] { Check(false); }) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &FForm || watched == FForm.windowHandle())
            Check(watched == &FForm && event->type() == QEvent::Paint);
        return false;
    }

private:
    // After an event of the window (painted: the window's paint event), or a change of the
    // active window.
    void Check(bool painted) {
        if (FDone || !Shown())
            return;
        if (painted && FPaintAsked) {
            FDone = true;
            QTimer::singleShot(0, this, FShown);
        } else if (!FPaintAsked) {
            // Shown as a user sees it from now on: the paint asked for here draws it so.
            FPaintAsked = true;
            FForm.update();
        }
    }

    bool Shown() const {
        const QWindow* window = FForm.windowHandle();
        return window != nullptr && window->isExposed() && window->isActive() &&
               FActive.Window() == FForm.winId() && !window->frameMargins().isNull() &&
               FForm.frameGeometry().size() == TForm1::DesignSize;
    }

    TForm1& FForm;
    std::function<void()> FShown;
    TActiveWindow FActive;
    bool FPaintAsked = false;
    bool FDone = false;
};

// Chooses name in the port selector as a user does: opens the list, which reads the port list
// again, moves to the entry and presses Enter. False when no such entry is listed.
bool ChoosePort(TComComboBox& box, const QString& name) {
    box.showPopup();
    const int index = box.findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        box.hidePopup();
        return false;
    }
    box.view()->setCurrentIndex(box.model()->index(index, box.modelColumn()));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(box.view(), &enter);
    return box.currentIndex() == index;
}

int Percent(const TForm1& form) {
    const QStringList lines = form.Memo1->Lines();
    if (lines.isEmpty() || !lines.back().startsWith(QStringLiteral("Completed: ")))
        return -1;
    return lines.back().mid(11).chopped(1).toInt();
}

} // namespace

int main(int argc, char** argv) {
    TApplication application(argc, argv);
    const QStringList args = application.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: kivo-window-shots PORT IMAGE PLAIN.png UPLOAD.png\n");
        return 2;
    }
    // Absolute: a confirmed file choice makes the image's folder the current directory.
    const QString port = args[1];
    const QString image = QFileInfo(args[2]).absoluteFilePath();
    const QString plainShot = QFileInfo(args[3]).absoluteFilePath();
    const QString uploadShot = QFileInfo(args[4]).absoluteFilePath();

    application.SetTitle(QStringLiteral("Kivo bootloader"));
    TForm1 form;
    Form1 = &form;
    form.show();

    SetModalHook([&](QDialog& dialog) {
        auto* files = qobject_cast<QFileDialog*>(&dialog);
        if (files == nullptr) // an error box: the upload went wrong
            return dialog.exec();
        files->selectFile(image);
        static_cast<QDialog*>(files)->accept();
        return files->result();
    });

    int result = 1;
    // A window that never comes up (no window manager, a map request lost) fails the program
    // rather than hang it.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        std::fprintf(stderr, "kivo-window-shots: the window did not come up in a minute\n");
        application.exit(1);
    });
    watchdog.start(60000);
    const auto* x11 = application.nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr) {
        std::fprintf(stderr, "kivo-window-shots: needs an X display (QT_QPA_PLATFORM=xcb)\n");
        return 2;
    }
    TFirstFrame firstFrame(form, x11->connection(), [&] {
        watchdog.stop();
        if (!Grab(form, plainShot))
            return application.exit(1);
        if (!ChoosePort(*form.ComComboBox1, port)) {
            std::fprintf(stderr, "kivo-window-shots: the port list has no %s\n", qPrintable(port));
            return application.exit(1);
        }
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (Percent(form) >= 40) {
                watch.stop();
                result = Grab(form, uploadShot) ? 0 : 1;
            }
        });
        watch.start(20);
        form.Button3->click();
        if (watch.isActive())
            std::fprintf(stderr, "kivo-window-shots: the upload ended before 40%%\n");
        form.close();
    });
    application.exec();
    Form1 = nullptr;
    return result;
}
