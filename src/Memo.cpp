#include "Memo.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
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
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // Text the user typed after the last break becomes a line of its own first.
    if (!document()->isEmpty() && !EndsWithBreak())
        cursor.insertText(QStringLiteral("\n"));
    cursor.insertText(line + QLatin1Char('\n'));
    ShowEnd();
}

void TMemo::ReplaceLast(const std::string& line) {
    if (document()->isEmpty()) {
        AppendText(QString::fromLocal8Bit(line));
        return;
    }
    QTextBlock last = document()->lastBlock();
    if (EndsWithBreak())
        last = last.previous();
    const QString text = QString::fromLocal8Bit(line);
    // An upload replaces its progress line after every block, mostly with the text it already
    // has; an edit would lay out and repaint the box each time, which costs more than the block.
    if (last.text() != text) {
        QTextCursor cursor(last);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.insertText(text);
    }
    ShowEnd();
}

// Like a log on screen, the newest line stays in view.
void TMemo::ShowEnd() {
    // Moving the cursor repaints the box even when it stays where it is.
    if (!textCursor().atEnd())
        moveCursor(QTextCursor::End);
    ensureCursorVisible();
}
