#include "Listen.h"

#include "link/Link.h"

#include <algorithm>
#include <cerrno>

namespace {

using namespace std::chrono_literals;

// The longest single read while listening: how soon a deadline is seen.
constexpr auto ListenRead = 100ms;
// A read with no deadline to see: the line's bytes, or a stop (which aborts it), end it first.
constexpr auto UndatedRead = 60s;

// The limit of a read that should end by when (at least a millisecond, at most ListenRead), or
// UndatedRead for a read that has no deadline: a silent line costs no wake-ups.
int ReadLimitMs(TAnnounceListener::TClock::time_point when) {
    if (when == TAnnounceListener::TClock::time_point::max())
        return static_cast<int>(std::chrono::milliseconds(UndatedRead).count());
    const auto left = when - TAnnounceListener::TClock::now();
    return static_cast<int>(
        std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1,
                              std::chrono::milliseconds(ListenRead).count()));
}

} // namespace

TAnnounceListener::TAnnounceListener(std::string port, long bitsPerSecond)
    : FName(std::move(port)), FBitsPerSecond(bitsPerSecond), FPort(std::make_unique<TComPort>()) {
    FPort->SetPort(FName);
    SetBitRate(*FPort, bitsPerSecond);
}

void TAnnounceListener::Open(std::stop_token stop) {
    // The lines the upload sets before it opens: the port is opened once, as the upload would.
    SetUploadControlLines(*FPort);
    FPort->Timeouts->SetReadTotalConstant(static_cast<int>(ListenRead.count()));
    TComPort& port = *FPort;
    const std::stop_callback abort(stop, [&port] { port.Abort(); });
    if (stop.stop_requested())
        throw EComPort(TComOperation::Open, ECANCELED, TPortErrorKind::Aborted);
    port.Open();
}

bool TAnnounceListener::Listen(std::chrono::milliseconds quietFirst, TClock::time_point until,
                               std::stop_token stop) {
    TComPort& port = *FPort;
    // A stop ends the read under way at once; the port is of no use afterwards.
    const std::stop_callback abort(stop, [&port] { port.Abort(); });
    try {
        if (quietFirst > 0ms && !AwaitQuiet(quietFirst, until, stop))
            return false;
        TAnnouncementRule rule(FBitsPerSecond);
        std::uint8_t bytes[64];
        while (!stop.stop_requested() && TClock::now() < until) {
            const auto due = rule.Due();
            port.Timeouts->SetReadTotalConstant(ReadLimitMs(std::min(due.value_or(until), until)));
            const int count = port.Read(bytes, sizeof bytes);
            const auto now = TClock::now();
            if (count > 0)
                rule.Heard(bytes, static_cast<std::size_t>(count), now);
            if (rule.Announced(now))
                return true;
        }
    } catch (const EComPort& e) {
        if (stop.stop_requested() && e.Kind() == TPortErrorKind::Aborted)
            return false;
        throw;
    }
    return false;
}

bool TAnnounceListener::AwaitQuiet(std::chrono::milliseconds quiet, TClock::time_point until,
                                   const std::stop_token& stop) {
    auto lastByte = TClock::now();
    std::uint8_t chunk[64];
    while (!stop.stop_requested() && TClock::now() < until) {
        const auto quietAt = lastByte + quiet;
        if (TClock::now() >= quietAt)
            return true;
        FPort->Timeouts->SetReadTotalConstant(ReadLimitMs(std::min(quietAt, until)));
        if (FPort->Read(chunk, sizeof chunk) > 0)
            lastByte = TClock::now();
    }
    return false;
}
