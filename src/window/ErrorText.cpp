#include "ErrorText.h"

std::string ErrorBoxText(const std::string& message) {
    if (message.empty() || static_cast<unsigned char>(message.back()) <= '.')
        return message;
    return message + '.';
}

std::string ExceptionMessage(std::exception_ptr error) {
    if (!error)
        return {};
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Anything else is shown as an error without a text.
    }
    return {};
}

EReadError::EReadError(const std::string& component, const std::string& property,
                       const std::string& cause)
    : std::runtime_error("Error reading " + component + "." + property + ": " + cause) {
}

void ReadProperty(const char* component, const char* property, const std::function<void()>& read) {
    try {
        read();
    } catch (const std::exception& e) {
        throw EReadError(component, property, e.what());
    }
}
