// The texts of the error box, whatever toolkit shows it: the message of the exception that ended
// a handler or the start-up, with or without a full stop, and the start-up's "Error reading ..."
// when the window cannot be built from its design.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

// The text of the error box for message: a full stop is added unless the message is empty or
// its last character sorts at or below "." (so a port failure, ending in ")", gets none). Works
// on UTF-8: a letter outside ASCII sorts above ".".
std::string ErrorBoxText(const std::string& message);

// The message of the exception error holds: what() of a std::exception, the empty text for
// anything else and for no exception.
std::string ExceptionMessage(std::exception_ptr error);

// A failure while a window is built from its design: "Error reading Component.Property: cause".
class EReadError : public std::runtime_error {
public:
    EReadError(const std::string& component, const std::string& property, const std::string& cause);
};

// Runs read, the reading of component's property from the design; a std::exception that leaves
// it leaves as EReadError naming both. Anything else passes unchanged.
void ReadProperty(const char* component, const char* property, const std::function<void()>& read);
