// The port error that a call throws, for tests that look at its operation, number and kind.
#pragma once

#include "link/ComPort.h"

#include <gtest/gtest.h>

#include <functional>

// The EComPort that f throws; fails the test when it throws none.
inline EComPort ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EComPort& e) {
        return e;
    }
    ADD_FAILURE() << "no EComPort";
    return EComPort(TComOperation::Open, 0, TPortErrorKind::Other);
}
