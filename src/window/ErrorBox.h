// TErrorBox: the standard error box as every front end guards its handlers with it. An exception
// that leaves an event handler or the start-up is shown in the box, and the program goes on.
#pragma once

#include <exception>
#include <functional>
#include <string>

class TErrorBox {
public:
    // Shows the message of the exception error holds (ExceptionMessage of ErrorText.h: the empty
    // text for one that is not a std::exception) in the error box.
    void ShowException(std::exception_ptr error) noexcept;
    // Runs handler; an exception that leaves it is shown in the error box instead. For every
    // handler a toolkit calls: an exception must not cross its event delivery.
    void Guard(const std::function<void()>& handler) noexcept;

protected:
    ~TErrorBox() = default;
    // Shows message, what() of an exception in the program's narrow encoding, in the box and
    // returns when the user has closed it.
    virtual void ShowExceptionMessage(const std::string& message) = 0;
};
