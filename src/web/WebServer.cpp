#include "WebServer.h"

#include "Bind.h"
#include "EventFeed.h"
#include "Records.h"
#include "Routes.h"
#include "StationState.h"

// Before Asio: Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t MaxHeadBytes = 8 * 1024;          // a request's line and headers
constexpr std::uint64_t MaxBodyBytes = 1024;            // a request's body; the page asks for none
constexpr auto HeadTimeout = std::chrono::seconds(30);  // for a request to come, whole
constexpr auto WriteTimeout = std::chrono::seconds(60); // for a client to take what is written
// A comment on a quiet event stream: it keeps proxies from closing it, and finds a client that
// is gone.
constexpr auto KeepAliveEvery = std::chrono::seconds(15);
constexpr std::size_t MaxBatchBytes = 64 * 1024; // events written to a client at once
// Events that come within this of each other go to the clients in one write each: a board's
// start is several events at once, and each write costs the uploads' processor a little.
constexpr auto GatherFor = std::chrono::milliseconds(20);
constexpr int RetryMs = 1000; // how soon a browser reconnects to a stream that broke off

const auto Awaitable = asio::use_awaitable;

std::string PeerOf(const tcp::socket& socket) {
    beast::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error)
        return "a client";
    const std::string host = peer.address().to_string();
    return (peer.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(peer.port());
}

// The head and body of reply; a HEAD request gets the head alone, with the body's length.
http::response<http::string_body> ResponseOf(const TReply& reply, bool head, bool close) {
    http::response<http::string_body> response{static_cast<http::status>(reply.Status), 11};
    response.set(http::field::server, "kivo-flash");
    response.set(http::field::content_type, reply.ContentType);
    response.set("X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : reply.Headers)
        response.set(name, value);
    response.keep_alive(!close);
    response.body() = reply.Body;
    response.prepare_payload();
    if (head)
        response.body().clear(); // Content-Length stays that of the body
    return response;
}

bool IsTooLarge(const beast::error_code& error) {
    return error == http::error::header_limit || error == http::error::buffer_overflow;
}

// The request could not be read as HTTP, as opposed to a connection that closed or timed out.
bool IsMalformed(const beast::error_code& error) {
    return error.category() == beast::error_code(http::error::end_of_stream).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

} // namespace

// A client following /events: where it is, and how to wake it or drop it.
struct TStreamClient {
    beast::tcp_stream& Stream;
    std::string Peer;
    std::uint64_t Cursor = 0; // the last event it has been given whole
    asio::steady_timer Wake;  // waited on while there is nothing new; cancelled to wake it
    bool Writing = false;
    bool Dropped = false;
};

struct TWebServer::TImpl {
    TImpl(TWebOptions options, TWebEvents& events)
        : Options(std::move(options)), Events(events), Feed(Options.EventBytes),
          Memory(Options.MemoryRecords) {
        if (!Options.RecordFile.empty())
            File = std::make_unique<TFileRecords>(Options.RecordFile);
        Feed.SetWake([this] { Wake(); });
    }

    TRecordSource& Records() { return File ? static_cast<TRecordSource&>(*File) : Memory; }
    TReply RouteWithMore(const TRequest& request) {
        for (TMoreRoutes* more : Options.MoreRoutes)
            if (std::optional<TReply> reply = more->Route(request))
                return *std::move(reply);
        return Route(request, Site());
    }
    TSite Site() { return {State, Records(), {Clients, Options.MaxClients, Dropped}}; }

    void Bind();
    void Wake() noexcept;
    void OnEvents();
    void WakeStreams();
    // The events after seq as a client is given them, made once for every client there.
    std::pair<std::shared_ptr<const std::string>, std::uint64_t> Batch(std::uint64_t after,
                                                                       std::size_t maxBytes);
    void FoldNew();
    void Drop(TStreamClient& client);
    asio::awaitable<void> Accept();
    asio::awaitable<void> Serve(tcp::socket socket);
    asio::awaitable<void> Stream(beast::tcp_stream& stream, std::string peer, std::uint64_t after);
    asio::awaitable<bool> Write(TStreamClient& client, const std::string& text);
    void Run();

    const TWebOptions Options;
    TWebEvents& Events;
    TEventFeed Feed;
    TMemoryRecords Memory;
    std::unique_ptr<TFileRecords> File;
    std::atomic<bool> WakePending{false};

    // The server's thread's alone.
    TStationState State;
    int Clients = 0;
    std::uint64_t Dropped = 0;
    bool Finishing = false;
    std::set<TStreamClient*> Streams;
    std::function<void()> OnStreamsGone; // Finish's, while it waits

    struct TBatch {
        std::uint64_t After = 0, Last = 0, End = 0; // after, the feed's last, the batch's last
        std::shared_ptr<const std::string> Text;
    } LastBatch;

    // After the above, so that the coroutines it ends when it goes find everything there.
    asio::io_context Io{1};
    asio::steady_timer Gatherer{Io};
    bool Gathering = false;
    tcp::acceptor Acceptor{Io};
    std::thread Thread;
};

void TWebServer::TImpl::Bind() {
    beast::error_code error;
    const auto check = [&error](const char* operation) {
        if (error)
            throw std::system_error(std::error_code(error), operation);
    };
    const auto address = asio::ip::make_address(Options.Address.Host, error);
    check("the address");
    const tcp::endpoint endpoint(address, Options.Address.Port);
    Acceptor.open(endpoint.protocol(), error);
    check("socket");
    TakeAddressAlone(static_cast<std::uintptr_t>(Acceptor.native_handle()));
    Acceptor.bind(endpoint, error);
    check("bind");
    Acceptor.listen(asio::socket_base::max_listen_connections, error);
    check("listen");
}

void TWebServer::TImpl::Wake() noexcept {
    // One wake at a time is enough: it takes every line there is by then.
    if (!WakePending.exchange(true)) {
        try {
            asio::post(Io, [this] { OnEvents(); });
        } catch (const std::exception&) {
            WakePending = false;
        }
    }
}

void TWebServer::TImpl::OnEvents() {
    WakePending = false;
    FoldNew();
    if (Finishing) {
        WakeStreams();
        return;
    }
    if (Gathering)
        return;
    Gathering = true;
    Gatherer.expires_after(GatherFor);
    Gatherer.async_wait([this](beast::error_code) {
        Gathering = false;
        WakeStreams();
    });
}

void TWebServer::TImpl::WakeStreams() {
    for (TStreamClient* client : Streams) {
        if (client->Dropped)
            continue;
        if (!client->Writing)
            client->Wake.cancel();
        else if (Feed.BytesAfter(client->Cursor) > Options.ClientBuffer)
            Drop(*client);
    }
}

void TWebServer::TImpl::FoldNew() {
    // As far as the events went when it began: events that come faster than they are folded
    // must not keep the server from its clients.
    const std::uint64_t last = Feed.Last();
    while (State.Seq() < last) {
        const TEventFeed::TSlice slice = Feed.After(State.Seq(), MaxBatchBytes);
        if (slice.Lines.empty())
            return;
        for (const TEventFeed::TEntry& line : slice.Lines) {
            try {
                State.Fold(line.Seq, *line.Json);
            } catch (const std::exception& e) {
                Events.Failed("event " + std::to_string(line.Seq) + " not shown: " + e.what());
            }
        }
    }
}

void TWebServer::TImpl::Drop(TStreamClient& client) {
    const std::size_t behind = Feed.BytesAfter(client.Cursor);
    client.Dropped = true;
    ++Dropped;
    beast::error_code ignored;
    client.Stream.socket().close(ignored); // ends its write under way
    Events.ClientDropped(client.Peer, behind);
}

std::pair<std::shared_ptr<const std::string>, std::uint64_t>
TWebServer::TImpl::Batch(std::uint64_t after, std::size_t maxBytes) {
    const std::uint64_t last = Feed.Last();
    if (LastBatch.Text && LastBatch.After == after && LastBatch.Last == last)
        return {LastBatch.Text, LastBatch.End};
    const TEventFeed::TSlice slice = Feed.After(after, maxBytes);
    std::string text;
    if (slice.Missed)
        text += "event: gap\ndata: {\"after\":" + std::to_string(after) +
                ",\"first\":" + std::to_string(slice.Lines.front().Seq) + "}\n\n";
    for (const TEventFeed::TEntry& line : slice.Lines)
        text += "id: " + std::to_string(line.Seq) + "\ndata: " + *line.Json + "\n\n";
    LastBatch = {after, last, slice.Lines.back().Seq,
                 std::make_shared<const std::string>(std::move(text))};
    return {LastBatch.Text, LastBatch.End};
}

asio::awaitable<bool> TWebServer::TImpl::Write(TStreamClient& client, const std::string& text) {
    beast::error_code error;
    client.Writing = true;
    client.Stream.expires_after(WriteTimeout);
    co_await asio::async_write(client.Stream, asio::buffer(text),
                               asio::redirect_error(Awaitable, error));
    client.Writing = false;
    co_return !error && !client.Dropped;
}

asio::awaitable<void> TWebServer::TImpl::Stream(beast::tcp_stream& stream, std::string peer,
                                                std::uint64_t after) {
    TStreamClient client{stream, std::move(peer), after, asio::steady_timer(Io)};
    Streams.insert(&client);
    struct TLeave {
        TImpl& Server;
        TStreamClient& Client;
        ~TLeave() {
            Server.Streams.erase(&Client);
            if (Server.Streams.empty() && Server.OnStreamsGone)
                std::exchange(Server.OnStreamsGone, nullptr)();
        }
    } leave{*this, client};

    // No length: the stream goes on until either side closes it.
    const std::string head = "HTTP/1.1 200 OK\r\nServer: kivo-flash\r\n"
                             "Content-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                             "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
                             "retry: " +
                             std::to_string(RetryMs) + "\n\n";
    // The system holds no more for a client that reads nothing than the page does.
    beast::error_code ignored;
    stream.socket().set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(Options.ClientBuffer)), ignored);
    if (!co_await Write(client, head))
        co_return;
    // A client that asks for a number this run has not reached had it from an earlier run: it
    // starts again from the first event kept.
    if (const std::uint64_t last = Feed.Last(); client.Cursor > last) {
        const std::string reset =
            "event: reset\ndata: {\"after\":" + std::to_string(client.Cursor) +
            ",\"last\":" + std::to_string(last) + "}\n\n";
        client.Cursor = 0;
        if (!co_await Write(client, reset))
            co_return;
    }
    const std::size_t batch = std::min(MaxBatchBytes, Options.ClientBuffer / 2);
    while (!client.Dropped) {
        if (Feed.Last() <= client.Cursor) {
            if (Finishing)
                break;
            beast::error_code woken;
            client.Wake.expires_after(KeepAliveEvery);
            co_await client.Wake.async_wait(asio::redirect_error(Awaitable, woken));
            if (!woken && !co_await Write(client, ": keep-alive\n\n"))
                break;
            continue;
        }
        const auto [text, end] = Batch(client.Cursor, batch);
        if (!co_await Write(client, *text))
            break;
        client.Cursor = end;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> TWebServer::TImpl::Serve(tcp::socket socket) {
    ++Clients;
    struct TLeave {
        int& Clients;
        ~TLeave() { --Clients; }
    } leave{Clients};
    std::string peer = PeerOf(socket);
    beast::tcp_stream stream(std::move(socket));
    beast::error_code error;
    const auto reply = [&](const TReply& r, bool head, bool close) -> asio::awaitable<void> {
        auto response = ResponseOf(r, head, close);
        stream.expires_after(WriteTimeout);
        co_await http::async_write(stream, response, asio::redirect_error(Awaitable, error));
    };
    if (Clients > Options.MaxClients) {
        TReply busy =
            ErrorReply(503, "the station's page has " + std::to_string(Options.MaxClients) +
                                " clients already; try again later");
        busy.Headers.emplace_back("Retry-After", "10");
        co_await reply(busy, false, true);
        co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(MaxHeadBytes);
        stream.expires_after(HeadTimeout);
        co_await http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(Awaitable, error));
        if (error) {
            // A connection that closed or timed out gets nothing; a request that is no HTTP,
            // or too large, gets its answer.
            if (IsTooLarge(error))
                co_await reply(ErrorReply(431, "the request's head is over " +
                                                   std::to_string(MaxHeadBytes) + " bytes"),
                               false, true);
            else if (IsMalformed(error))
                co_await reply(ErrorReply(400, "not an HTTP request: " + error.message()), false,
                               true);
            break;
        }
        const auto& head = parser.get();
        TRequest request{std::string(head.method_string()), std::string(head.target()), {}};
        if (const auto id = head.find("Last-Event-ID"); id != head.end())
            request.LastEventId = std::string(id->value());
        const bool isHead = head.method() == http::verb::head;
        // The body of a request is never read: the connection closes after the reply.
        const auto length = parser.content_length();
        const bool hasBody = parser.chunked() || (length && *length > 0);
        TReply answer;
        if (length && *length > MaxBodyBytes) {
            answer = ErrorReply(413, "the page takes no request body, let alone one of " +
                                         std::to_string(*length) + " bytes");
        } else {
            FoldNew();
            answer = RouteWithMore(request);
        }
        if (answer.StreamAfter && !isHead) {
            co_await Stream(stream, std::move(peer), *answer.StreamAfter);
            break;
        }
        const bool close = answer.Status >= 400 || hasBody || !head.keep_alive() || Finishing;
        co_await reply(answer, isHead, close);
        if (error || close)
            break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> TWebServer::TImpl::Accept() {
    asio::steady_timer pause(Io);
    for (;;) {
        beast::error_code error;
        tcp::socket socket = co_await Acceptor.async_accept(asio::redirect_error(Awaitable, error));
        if (!Acceptor.is_open())
            co_return;
        if (error) {
            // Out of descriptors, say: the connections under way go on, and new ones are taken
            // again after a moment.
            Events.Failed("cannot take a connection: " + error.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(Awaitable, error));
            continue;
        }
        asio::co_spawn(Io, Serve(std::move(socket)), [this](std::exception_ptr failure) {
            if (!failure)
                return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                Events.Failed(std::string("a connection failed: ") + e.what());
            }
        });
    }
}

void TWebServer::TImpl::Run() {
    // A failure of the server ends no upload: it is told, and the server goes on.
    for (;;) {
        try {
            Io.run();
            return;
        } catch (const std::exception& e) {
            Events.Failed(e.what());
        }
    }
}

TWebServer::TWebServer(TWebOptions options, TWebEvents& events)
    : FImpl(std::make_unique<TImpl>(std::move(options), events)) {
    FImpl->Bind();
}

TWebServer::~TWebServer() {
    FImpl->Io.stop();
    if (FImpl->Thread.joinable())
        FImpl->Thread.join();
}

TServeAddress TWebServer::Address() const {
    TServeAddress address = FImpl->Options.Address;
    address.Port = FImpl->Acceptor.local_endpoint().port();
    return address;
}

TEventLines& TWebServer::EventLines() {
    return FImpl->Feed;
}

TRecordLines& TWebServer::RecordLines() {
    return FImpl->Memory;
}

void TWebServer::Start() {
    asio::co_spawn(FImpl->Io, FImpl->Accept(), asio::detached);
    FImpl->Thread = std::thread([impl = FImpl.get()] { impl->Run(); });
}

void TWebServer::Finish(std::chrono::milliseconds grace) {
    if (!FImpl->Thread.joinable())
        return;
    std::promise<void> gone;
    std::future<void> streamsGone = gone.get_future();
    asio::post(FImpl->Io, [impl = FImpl.get(), &gone] {
        impl->Finishing = true;
        beast::error_code ignored;
        impl->Acceptor.close(ignored);
        impl->OnStreamsGone = [&gone] { gone.set_value(); };
        if (impl->Streams.empty())
            std::exchange(impl->OnStreamsGone, nullptr)();
        // Each stream writes what is left, then ends.
        impl->OnEvents();
    });
    streamsGone.wait_for(grace);
    FImpl->Io.stop();
    FImpl->Thread.join();
    FImpl->OnStreamsGone = nullptr;
}
