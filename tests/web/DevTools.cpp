#include "DevTools.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <regex>
#include <stdexcept>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::uint8_t> Base64(const std::string& text) {
    static const std::string Digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::size_t digit = Digits.find(c);
        if (digit == std::string::npos)
            continue; // the padding
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return bytes;
}

} // namespace

struct TBrowser::TSocket {
    asio::io_context Io;
    beast::websocket::stream<beast::tcp_stream> Ws{Io};
    beast::flat_buffer Buffer;

    // The next message, or nothing once until has passed.
    std::optional<json> Read(std::chrono::steady_clock::time_point until) {
        std::optional<json> message;
        beast::error_code failed;
        Ws.async_read(Buffer, [&](beast::error_code error, std::size_t) {
            failed = error;
            if (!error)
                message = json::parse(beast::buffers_to_string(Buffer.data()));
            Buffer.consume(Buffer.size());
        });
        Io.restart();
        Io.run_until(until);
        if (!Io.stopped()) {
            beast::get_lowest_layer(Ws).cancel();
            Io.restart();
            Io.run();
            return std::nullopt;
        }
        if (failed)
            throw std::runtime_error("the browser's connection: " + failed.message());
        return message;
    }
};

TBrowser::TBrowser() : FSocket(std::make_unique<TSocket>()) {
    FProcess = std::make_unique<TProcess>(
        KIVO_CHROMIUM_PATH,
        std::vector<std::string>{"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                 "--no-first-run", "--disable-background-networking",
                                 "--disable-component-update", "--disable-sync",
                                 "--user-data-dir=" + FProfile.Path().string(),
                                 "--remote-debugging-port=0", "about:blank"});
    const std::regex listening("DevTools listening on ws://([0-9.]+):([0-9]+)(/[^\\s]+)");
    std::smatch match;
    if (!FProcess->WaitFor([&] { return std::regex_search(FProcess->Err(), match, listening); },
                           60s))
        throw std::runtime_error("chromium did not start: " + FProcess->Err());
    const std::string host = match[1], port = match[2], path = match[3];
    beast::get_lowest_layer(FSocket->Ws)
        .connect({asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoi(port))});
    FSocket->Ws.read_message_max(64 * 1024 * 1024);
    FSocket->Ws.handshake(host + ":" + port, path);
    const json target = Call("Target.createTarget", {{"url", "about:blank"}});
    const json attached =
        Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    FSession = attached["sessionId"];
    Call("Page.enable");
    Call("Runtime.enable");
}

TBrowser::~TBrowser() {
    try {
        FSession.clear();
        Call("Browser.close", json::object(), 10s);
    } catch (const std::exception&) {
        // It closes its connection as it goes: the answer may not come.
    }
    FProcess->Wait(30s); // else TProcess kills it
}

json TBrowser::Call(const std::string& method, json params, std::chrono::milliseconds timeout) {
    const int id = ++FNextId;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!FSession.empty())
        message["sessionId"] = FSession;
    FSocket->Ws.text(true);
    FSocket->Ws.write(asio::buffer(message.dump()));
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::optional<json> reply = FSocket->Read(until);
        if (!reply)
            throw std::runtime_error(method + ": no answer in time");
        if (reply->value("id", -1) != id)
            continue; // an event, which nothing here follows
        if (reply->contains("error"))
            throw std::runtime_error(method + ": " + (*reply)["error"].dump());
        return (*reply)["result"];
    }
}

void TBrowser::AddScriptOnNewDocument(const std::string& script) {
    Call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}});
}

void TBrowser::SetViewport(int width, int height, bool mobile) {
    Call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}});
}

void TBrowser::Navigate(const std::string& url) {
    Call("Page.navigate", {{"url", url}});
}

json TBrowser::Evaluate(const std::string& expression, std::chrono::milliseconds timeout) {
    const json result = Call("Runtime.evaluate",
                             {{"expression", expression},
                              {"awaitPromise", true},
                              {"returnByValue", true},
                              {"timeout", timeout.count()}},
                             timeout + 5s);
    if (result.contains("exceptionDetails"))
        throw std::runtime_error(expression + ": " + result["exceptionDetails"].dump());
    return result["result"].value("value", json());
}

bool TBrowser::AwaitCondition(const std::string& condition, std::chrono::milliseconds timeout) {
    // Looked at again at every change of the document; the timer only gives up.
    const std::string script =
        "new Promise((resolve) => {"
        "  const done = () => { try { return Boolean(" +
        condition +
        "); } catch (e) { return false; } };"
        "  const observer = new MutationObserver(() => {"
        "    if (done()) { observer.disconnect(); resolve(true); } });"
        "  observer.observe(document, {subtree: true, childList: true, attributes: true,"
        "                              characterData: true});"
        "  if (done()) { observer.disconnect(); resolve(true); }"
        "  setTimeout(() => { observer.disconnect(); resolve(done()); }, " +
        std::to_string(timeout.count()) + ");})";
    return Evaluate(script, timeout + 5s).get<bool>();
}

std::vector<std::uint8_t> TBrowser::Screenshot() {
    return Base64(Call("Page.captureScreenshot", {{"format", "png"}})["data"]);
}

std::pair<std::uint32_t, std::uint32_t> PngSize(const std::vector<std::uint8_t>& png) {
    static const std::uint8_t Signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 24 || !std::equal(std::begin(Signature), std::end(Signature), png.begin()))
        return {0, 0};
    const auto number = [&](std::size_t at) {
        return static_cast<std::uint32_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 |
               png[at + 3];
    };
    return {number(16), number(20)};
}
