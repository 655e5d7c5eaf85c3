#include "ErrorBox.h"

#include "ErrorText.h"

#include <utility>

void TErrorBox::ShowException(std::exception_ptr error) noexcept {
    try {
        ShowExceptionMessage(ExceptionMessage(std::move(error)));
    } catch (...) {
        // The box itself failed (out of memory): nothing is left to show it with.
    }
}

void TErrorBox::Guard(const std::function<void()>& handler) noexcept {
    try {
        handler();
    } catch (...) {
        ShowException(std::current_exception());
    }
}
