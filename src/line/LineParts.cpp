#include "LineParts.h"

#include "HotPlug.h"

#include <condition_variable>
#include <mutex>
#include <optional>

TLineParts LineParts(std::vector<TPortChoice> choices, const TSessionSettings& settings,
                     TRunEvents& events, TFlashRecord* record) {
    TLineParts parts;
    parts.FindPorts = [choices = std::move(choices)] {
        std::vector<TPortInfo> ports;
        std::optional<EComPort> listError;
        try {
            if (NeedsPortList(choices))
                ports = EnumComPorts();
        } catch (const EComPort& e) {
            listError = e;
        }
        TCandidates found = FindListeningPorts(choices, ports, SystemPathSearch());
        if (listError)
            found.Skipped.push_back({TPortNoteKind::PortListUnreadable, {}, *listError});
        return found;
    };
    const long rate = settings.BitsPerSecond;
    parts.OpenListener = [rate](const std::string& port, std::stop_token stop) {
        auto listener = std::make_unique<TAnnounceListener>(port, rate);
        listener->Open(std::move(stop));
        return std::unique_ptr<TPortListener>(std::move(listener));
    };
    parts.RunSession = [&settings, &events, record](const std::string& port,
                                                    std::unique_ptr<TComPort> announced,
                                                    TSessionView& view, const TBoardCheck& check,
                                                    int attempt, std::stop_token abort) {
        return RunSession(port, std::move(announced), settings, {view, events, record}, check,
                          attempt, std::move(abort));
    };
    // The hot-plug watch starts with the first wait for it: a one-shot run needs none.
    struct TLazyWatch {
        std::mutex Mutex;
        std::unique_ptr<THotPlugWatch> Watch;
    };
    auto watch = std::make_shared<TLazyWatch>();
    parts.AwaitChange = [watch](std::chrono::milliseconds timeout, std::stop_token stop) {
        THotPlugWatch* started = nullptr;
        {
            std::lock_guard lock(watch->Mutex);
            if (!watch->Watch)
                watch->Watch = std::make_unique<THotPlugWatch>();
            started = watch->Watch.get();
        }
        THotPlugWatch& hotPlug = *started;
        const std::stop_callback wake(stop, [&hotPlug] { hotPlug.Wake(); });
        if (!stop.stop_requested())
            hotPlug.WaitForChange(timeout);
    };
    parts.Now = [] { return TLineParts::TClock::now(); };
    parts.AwaitUntil = [](TLineParts::TClock::time_point until, std::stop_token wake) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_until(lock, wake, until, [] { return false; });
    };
    return parts;
}

bool TNotesGiven::First(const TPortNote& note) {
    std::lock_guard lock(FMutex);
    return FGiven.emplace(note.Port, note.Kind).second;
}
