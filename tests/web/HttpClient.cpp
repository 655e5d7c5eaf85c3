#include "HttpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct THttpClient::TImpl {
    asio::io_context Io;
    tcp::socket Socket{Io};
};

THttpClient::THttpClient(std::uint16_t port, std::optional<int> rcvbuf)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->Socket.open(tcp::v4());
    if (rcvbuf)
        FImpl->Socket.set_option(asio::socket_base::receive_buffer_size(*rcvbuf));
    boost::system::error_code error;
    FImpl->Socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (error)
        throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " +
                                 error.message());
}

THttpClient::~THttpClient() = default;

void THttpClient::Send(const std::string& raw) {
    boost::system::error_code error;
    asio::write(FImpl->Socket, asio::buffer(raw), error);
    if (error)
        throw std::runtime_error("cannot send: " + error.message());
}

bool THttpClient::ReadUntil(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    char chunk[16384];
    while (!done(FReceived)) {
        if (FClosed)
            return false;
        bool read = false;
        FImpl->Socket.async_read_some(asio::buffer(chunk), [&](auto error, std::size_t size) {
            read = true;
            FReceived.append(chunk, size);
            if (error)
                FClosed = true;
        });
        FImpl->Io.restart();
        FImpl->Io.run_until(until);
        if (!read) {
            FImpl->Socket.cancel();
            FImpl->Io.restart();
            FImpl->Io.run(); // the cancelled read's handler
            return done(FReceived);
        }
    }
    return true;
}

bool THttpClient::ReadToEnd(std::chrono::milliseconds timeout) {
    ReadUntil([this](const std::string&) { return FClosed; }, timeout);
    return FClosed;
}

void THttpClient::Close() {
    boost::system::error_code ignored;
    FImpl->Socket.close(ignored);
}

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

bool IsWholeResponse(const std::string& text) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    const THttpResponse response = ParseResponse(text);
    const auto length = response.Headers.find("content-length");
    return length != response.Headers.end() &&
           text.size() - (end + 4) >= std::stoul(length->second);
}

THttpResponse ParseResponse(const std::string& text) {
    THttpResponse response;
    const std::size_t end = text.find("\r\n\r\n");
    std::istringstream head(text.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (line.rfind("HTTP/1.", 0) == 0 && line.size() >= 12)
        response.Status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.Headers[Lower(line.substr(0, colon))] = value;
    }
    if (end == std::string::npos)
        return response;
    response.Body = text.substr(end + 4);
    if (const auto length = response.Headers.find("content-length");
        length != response.Headers.end())
        response.Body.resize(
            std::min<std::size_t>(response.Body.size(), std::stoul(length->second)));
    return response;
}

THttpResponse HttpGet(std::uint16_t port, const std::string& target,
                      const std::vector<std::string>& headers) {
    THttpClient client(port);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& header : headers)
        request += header + "\r\n";
    client.Send(request + "Connection: close\r\n\r\n");
    if (!client.ReadUntil(IsWholeResponse) && !client.Closed())
        throw std::runtime_error("no whole response to GET " + target);
    return ParseResponse(client.Received());
}

std::vector<TSseEvent> SseEvents(const std::string& text) {
    std::vector<TSseEvent> events;
    std::size_t at = 0;
    if (text.rfind("HTTP/", 0) == 0) {
        const std::size_t head = text.find("\r\n\r\n");
        at = head == std::string::npos ? text.size() : head + 4;
    }
    TSseEvent event;
    bool any = false;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break; // a line not whole yet
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            if (any) {
                if (event.Event.empty())
                    event.Event = "message";
                events.push_back(event);
            }
            event = {};
            any = false;
            continue;
        }
        if (line[0] == ':')
            continue;
        const std::size_t colon = line.find(':');
        const std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        if (field == "id")
            event.Id = value, any = true;
        else if (field == "event")
            event.Event = value, any = true;
        else if (field == "data")
            event.Data += (event.Data.empty() ? "" : "\n") + value, any = true;
    }
    return events;
}
