#include "Memo.h"

#include "window/LogText.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

namespace {

// During an upload the progress line changes up to hundreds of times a second, and every change
// repaints the whole box: it is repainted at most once in this many milliseconds.
constexpr int FrameMilliseconds = 20;

} // namespace

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    connect(document(), &QTextDocument::contentsChange, this, [this] { FReplacedValid = false; });
}

QStringList TMemo::Lines() const {
    if (document()->isEmpty())
        return {};
    QStringList lines = toPlainText().split(QLatin1Char('\n'));
    if (lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

bool TMemo::EndsWithBreak() const {
    const QTextDocument* doc = document();
    return doc->blockCount() > 1 && doc->lastBlock().text().isEmpty();
}

void TMemo::Clear() {
    clear();
}

void TMemo::Append(const std::string& line) {
    AppendText(QString::fromLocal8Bit(line));
}

void TMemo::AppendText(const QString& line) {
    const TLogEnd end = document()->isEmpty() ? TLogEnd::Empty
                        : EndsWithBreak()     ? TLogEnd::LineBreak
                                              : TLogEnd::TypedText;
    const std::u16string added = AppendedText<char16_t>(
        end, std::u16string_view(reinterpret_cast<const char16_t*>(line.utf16()), line.size()),
        u"\n");
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromStdU16String(added));
    ShowEnd();
}

void TMemo::ReplaceLast(const std::string& line) {
    // An upload replaces its progress line after every block, mostly with the text it already
    // has: then there is nothing to convert, compare, lay out or repaint.
    if (FReplacedValid && line == FReplaced) {
        // Unless the user moved the cursor or scrolled, the end is still in view.
        if (!textCursor().atEnd() || verticalScrollBar()->value() != FShownScroll)
            ShowEnd();
        return;
    }
    const QString text = QString::fromLocal8Bit(line);
    if (document()->isEmpty()) {
        AppendText(text);
    } else {
        QTextBlock last = document()->lastBlock();
        if (EndsWithBreak())
            last = last.previous();
        if (last.text() != text) {
            HoldRepaint();
            QTextCursor cursor(last);
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            cursor.insertText(text);
        }
        ShowEnd();
    }
    FReplaced = line;
    FReplacedValid = true;
}

void TMemo::paintEvent(QPaintEvent* event) {
    FPainted.restart();
    QPlainTextEdit::paintEvent(event);
}

// The text changes at once; the box shows it with its next frame.
void TMemo::HoldRepaint() {
    if (FRepaintHeld || !FPainted.isValid() || FPainted.elapsed() >= FrameMilliseconds)
        return;
    FRepaintHeld = true;
    viewport()->setUpdatesEnabled(false);
    QTimer::singleShot(int(FrameMilliseconds - FPainted.elapsed()), this, [this] {
        FRepaintHeld = false;
        viewport()->setUpdatesEnabled(true); // and repaints what changed meanwhile
    });
}

// Like a log on screen, the newest line stays in view.
void TMemo::ShowEnd() {
    // Moving the cursor repaints the box even when it stays where it is.
    if (!textCursor().atEnd())
        moveCursor(QTextCursor::End);
    ensureCursorVisible();
    FShownScroll = verticalScrollBar()->value();
}
