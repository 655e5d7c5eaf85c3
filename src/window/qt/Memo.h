// TMemo: the window's multi-line text box, which is also the upload's log. The user can type
// into it as into any text box; the log operations work on whatever text it holds then.
#pragma once

#include "link/Link.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QStringList>

#include <string>

class TMemo : public QPlainTextEdit, public TLinkLog {
    Q_OBJECT
public:
    // Empty, wrapping long lines at the box's width, without scroll bars; Tab moves the focus.
    explicit TMemo(QWidget* parent = nullptr);

    // The text as lines: every line break ends a line, and the text after the last break is a
    // line only when it is not empty (so "a\n" is one line, "\n" one empty line).
    QStringList Lines() const;

    void Clear() override;
    void Append(const std::string& line) override;
    void ReplaceLast(const std::string& line) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool EndsWithBreak() const;
    void AppendText(const QString& line);
    void ShowEnd();
    void HoldRepaint();

    std::string FReplaced;       // the text the last ReplaceLast left in place
    bool FReplacedValid = false; // and nothing has changed the text since
    int FShownScroll = 0;        // the scroll position that showed the end last
    QElapsedTimer FPainted;      // since the box was last painted
    bool FRepaintHeld = false;   // its updates wait for the next frame
};
