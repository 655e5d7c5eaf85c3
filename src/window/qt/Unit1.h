// TForm1: the main window. The port and bit-rate selectors, "Send file", and the log of the
// last upload. Every upload runs inside Button3Click on this thread; the window's events are
// served between the upload's reads.
#pragma once

#include "ComComboBox.h"
#include "Memo.h"
#include "OpenDialog.h"
#include "link/ComPort.h"
#include "link/Link.h"
#include "window/BusyButton.h"
#include "window/Form1Design.h"
#include "window/UploadRules.h"

#include <QPushButton>
#include <QWidget>

#include <optional>

class TForm1 : public QWidget, private TForm1Controls {
    Q_OBJECT
public:
    // Builds the window from its design, the port list read with listPorts, then runs
    // FormCreate. Throws EReadError when the port list cannot be read. Needs the TApplication,
    // whose error box its handlers report to.
    explicit TForm1(const TPortLister& listPorts = EnumComPorts);
    ~TForm1() override;

    TComPort ComPort1;
    TComComboBox* ComComboBox2; // bit rate
    TOpenDialog* OpenDialog1;
    QPushButton* Button3;       // "Send file"
    TMemo* Memo1;               // the log
    TComComboBox* ComComboBox1; // port

    // Asks for an image and uploads it through ComPort1, logging into Memo1. Does nothing while
    // an upload runs. Throws EComPort when the port refuses an operation.
    void Button3Click(QObject* Sender);
    // Sets the caption and the painting through an off-screen image.
    void FormCreate(QObject* Sender);

    // True while Button3Click runs an upload.
    bool Uploading() const noexcept { return FRules.Uploading(); }

    // The outer size of the window, frame and caption included, as designed.
    static constexpr QSize DesignSize{Form1Design.Bounds.Width, Form1Design.Bounds.Height};

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // The control of the design with the id control.
    QWidget* Control(TControlId control) const;
    // Sizes the window so that, frame included, it has the design's outer size.
    void FitOuterSize();

    bool HasFocus(TControlId control) const override;
    std::optional<TControlId> FocusedControl() const override;
    void SetFocus(TControlId control) override;
    void SetEnabled(TControlId control, bool enabled) override;

    TLink FLink;
    TUploadRules FRules;
    TBusyButton FBusyButton{*this};
    QMargins FFittedFrame; // the frame that the last fit took into account
    QSize FFittedSize;     // the inner size it set
};

// The main window while the application runs, else null.
extern TForm1* Form1;

// Where a window whose frame is designed at frame goes in area (a screen's available area):
// PlaceInside of Form1Design.h.
QPoint PlaceInside(const QRect& frame, const QRect& area);
