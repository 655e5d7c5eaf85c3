// A client of the station's page for tests: raw requests over one TCP connection, and what comes
// back as it comes, read with a time limit that is a safety net only (a test waits for what it
// expects, never for time to pass).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class THttpClient {
public:
    // Connects to 127.0.0.1:port; a receive buffer of rcvbuf bytes when given (set before the
    // connection, so that the window it offers is that small). Throws std::runtime_error.
    explicit THttpClient(std::uint16_t port, std::optional<int> rcvbuf = std::nullopt);
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    void Send(const std::string& raw);
    // Reads until done(Received()) holds; false when the time passed or the connection ended
    // first.
    bool ReadUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads until the server closes the connection; false when the time passed first.
    bool ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    const std::string& Received() const { return FReceived; }
    bool Closed() const { return FClosed; }
    void Close();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    std::string FReceived;
    bool FClosed = false;
};

// One response, taken apart.
struct THttpResponse {
    int Status = 0;
    std::map<std::string, std::string> Headers; // names in lower case
    std::string Body;
};

// Whether text holds a whole response: its head, and a body of the length it says.
bool IsWholeResponse(const std::string& text);

// Parses the first response in text (a body by its Content-Length, else the rest of the text).
THttpResponse ParseResponse(const std::string& text);

// GET target from 127.0.0.1:port on a connection of its own, with extra header lines. Throws
// std::runtime_error when no whole response came.
THttpResponse HttpGet(std::uint16_t port, const std::string& target,
                      const std::vector<std::string>& headers = {});

// One Server-Sent Event.
struct TSseEvent {
    std::string Id;    // "" when the event has none
    std::string Event; // "message" when the event names none
    std::string Data;
};

// The whole events in a stream's text (the head, when there, is skipped), comments left out.
std::vector<TSseEvent> SseEvents(const std::string& text);
