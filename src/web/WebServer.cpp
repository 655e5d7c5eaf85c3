#include "WebServer.h"

#include "Bind.h"
#include "EventFeed.h"
#include "Records.h"
#include "Routes.h"
#include "StationState.h"
#include "Streams.h"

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
#include <list>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t MaxHeadBytes = 8 * 1024;         // a request's line and headers
constexpr std::uint64_t MaxBodyBytes = 1024;           // a request's body; the page asks for none
constexpr auto HeadTimeout = std::chrono::seconds(30); // for a request to come, whole
// For the request of a client beyond the limit, which gets its 503 once it is read.
constexpr auto BusyHeadTimeout = std::chrono::seconds(5);
constexpr auto BusyRetry = std::chrono::seconds(5); // Retry-After of the 503
constexpr std::size_t MaxBatchBytes = 64 * 1024;    // events written to a client at once
// The system's send buffer of a stream, at most: small beside ClientBuffer, so that what waits
// for a client that reads nothing waits in the server's count, not unseen in the system's.
constexpr std::size_t MaxStreamSendBuffer = 64 * 1024;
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

// A client following a stream: where it is, and how to wake it or drop it.
struct TStreamClient {
    beast::tcp_stream& Stream;
    std::string Peer;
    TStreamSource& Source;
    std::uint64_t Cursor = 0;     // the last event it has been given whole
    asio::steady_timer Wake;      // waited on while there is nothing new; cancelled to wake it
    asio::steady_timer WatchDone; // cancelled when WatchForClose ends
    asio::steady_timer Stuck;     // how long a write may wait for it
    // False once it is gone, for the handlers of its timers that come after.
    std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
    bool Writing = false;
    bool Dropped = false;
    bool Gone = false;     // it closed its end
    bool Watching = false; // WatchForClose runs
    bool Leaving = false;  // its stream is over: WatchForClose is to end
};

// A connection that holds one of the places: whether it waits for a request that has not begun
// to come, since when, so that it can give its place to a newcomer.
struct TConnection {
    beast::tcp_stream& Stream;
    const beast::flat_buffer& Buffer; // a request that has begun to come is in it
    bool Awaiting = false;
    std::chrono::steady_clock::time_point IdleSince{};
    bool Evicted = false;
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
    TSite Site() {
        const double heartbeat = std::chrono::duration<double>(Options.Heartbeat).count();
        return {State,
                Records(),
                {static_cast<int>(Connections.size()), Options.MaxClients,
                 static_cast<int>(Streams.size()), Dropped, heartbeat}};
    }

    void Bind();
    void Wake() noexcept;
    void OnEvents();
    void WakeStreams();
    void FoldNew();
    void Drop(TStreamClient& client, TClientDrop drop);
    bool MakeRoom();
    asio::awaitable<void> Accept();
    asio::awaitable<void> Serve(tcp::socket socket);
    asio::awaitable<void> AnswerBusy(beast::tcp_stream& stream, beast::flat_buffer& buffer);
    asio::awaitable<void> Stream(beast::tcp_stream& stream, std::string peer, TStreamStart start);
    asio::awaitable<void> Follow(TStreamClient& client);
    asio::awaitable<void> WatchForClose(TStreamClient& client);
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
    TEventStream EventSource{Feed};
    TStateStream StateSource{State, [this] { return StateDocument(Site()); }, Options.Heartbeat};
    std::list<TConnection*> Connections; // those that hold a place
    std::uint64_t Dropped = 0;
    bool Finishing = false;
    std::set<TStreamClient*> Streams;
    std::function<void()> OnStreamsGone; // Finish's, while it waits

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
        else if (const std::size_t behind = client->Source.Behind(client->Cursor);
                 behind > Options.ClientBuffer)
            Drop(*client, {TClientDrop::FellBehind, client->Peer, behind, {}});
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

void TWebServer::TImpl::Drop(TStreamClient& client, TClientDrop drop) {
    client.Dropped = true;
    ++Dropped;
    beast::error_code ignored;
    client.Stream.socket().close(ignored); // ends its write under way
    Events.ClientDropped(drop);
}

bool TWebServer::TImpl::MakeRoom() {
    // The connection that has waited longest for a request, once it has waited IdleGrace.
    const auto now = std::chrono::steady_clock::now();
    auto oldest = Connections.end();
    for (auto it = Connections.begin(); it != Connections.end(); ++it) {
        const TConnection& c = **it;
        if (c.Awaiting && c.Buffer.size() == 0 && now - c.IdleSince >= Options.IdleGrace &&
            (oldest == Connections.end() || c.IdleSince < (*oldest)->IdleSince))
            oldest = it;
    }
    if (oldest == Connections.end())
        return false;
    TConnection& evicted = **oldest;
    Connections.erase(oldest);
    evicted.Evicted = true;
    beast::error_code ignored;
    evicted.Stream.socket().close(ignored); // ends its wait for a request
    return true;
}

asio::awaitable<bool> TWebServer::TImpl::Write(TStreamClient& client, const std::string& text) {
    beast::error_code error;
    client.Writing = true;
    // A write that waits too long drops its client when the time is up, not when the write
    // comes back: a write that closing its socket cancels may not come back at once (Wine).
    client.Stream.expires_never();
    client.Stuck.expires_after(Options.WriteTimeout);
    client.Stuck.async_wait([this, &client, alive = client.Alive](beast::error_code expired) {
        if (!expired && *alive && client.Writing && !client.Dropped)
            Drop(client, {TClientDrop::TookNothing, client.Peer,
                          client.Source.Behind(client.Cursor), Options.WriteTimeout});
    });
    co_await asio::async_write(client.Stream, asio::buffer(text),
                               asio::redirect_error(Awaitable, error));
    client.Writing = false;
    client.Stuck.cancel();
    co_return !error && !client.Dropped;
}

asio::awaitable<void> TWebServer::TImpl::Stream(beast::tcp_stream& stream, std::string peer,
                                                TStreamStart start) {
    TStreamSource& source =
        start.Kind == TStreamStart::State ? static_cast<TStreamSource&>(StateSource) : EventSource;
    TStreamClient client{stream,
                         std::move(peer),
                         source,
                         start.After,
                         asio::steady_timer(Io),
                         asio::steady_timer(Io),
                         asio::steady_timer(Io)};
    Streams.insert(&client);
    struct TLeave {
        TImpl& Server;
        TStreamClient& Client;
        ~TLeave() {
            *Client.Alive = false;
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
    beast::error_code ignored;
    stream.socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(
                                   std::min(Options.ClientBuffer / 4, MaxStreamSendBuffer))),
                               ignored);
    const std::string opening = source.Opening(client.Cursor);
    if (!co_await Write(client, head + opening))
        co_return;
    client.Watching = true;
    asio::co_spawn(Io, WatchForClose(client), asio::detached);
    co_await Follow(client);
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // The watch ends before the client it watches.
    client.Leaving = true;
    stream.socket().cancel(ignored);
    while (client.Watching) {
        client.WatchDone.expires_at(asio::steady_timer::time_point::max());
        co_await client.WatchDone.async_wait(asio::redirect_error(Awaitable, ignored));
    }
}

asio::awaitable<void> TWebServer::TImpl::Follow(TStreamClient& client) {
    TStreamSource& source = client.Source;
    const std::size_t batch = std::min(MaxBatchBytes, Options.ClientBuffer / 2);
    while (!client.Dropped && !client.Gone) {
        if (!source.HasNews(client.Cursor)) {
            if (Finishing)
                break;
            beast::error_code woken;
            client.Wake.expires_after(source.HeartbeatEvery());
            co_await client.Wake.async_wait(asio::redirect_error(Awaitable, woken));
            if (!woken && !client.Gone && !co_await Write(client, source.Heartbeat()))
                break;
            continue;
        }
        const auto [text, end] = source.Next(client.Cursor, batch);
        if (!co_await Write(client, *text))
            break;
        client.Cursor = end;
    }
}

asio::awaitable<void> TWebServer::TImpl::WatchForClose(TStreamClient& client) {
    // A stream's client sends nothing after its request: the end of what it sends is its going,
    // seen at once, so that its place is free at once.
    char scrap[512];
    beast::error_code error;
    while (!client.Leaving && !error)
        co_await client.Stream.socket().async_read_some(asio::buffer(scrap),
                                                        asio::redirect_error(Awaitable, error));
    if (!client.Leaving) {
        client.Gone = true;
        client.Wake.cancel();
    }
    client.Watching = false;
    client.WatchDone.cancel();
}

asio::awaitable<void> TWebServer::TImpl::AnswerBusy(beast::tcp_stream& stream,
                                                    beast::flat_buffer& buffer) {
    // Its request is read first: the page's own files are served (then the page says why it
    // cannot follow), anything else is a 503.
    beast::error_code error;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(MaxHeadBytes);
    stream.expires_after(BusyHeadTimeout);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(Awaitable, error));
    if (error)
        co_return;
    const auto& head = parser.get();
    const TRequest request{std::string(head.method_string()), std::string(head.target()), {}};
    auto response = ResponseOf(IsPageFile(request) ? Route(request, Site())
                                                   : BusyReply(Options.MaxClients, BusyRetry),
                               head.method() == http::verb::head, true);
    stream.expires_after(Options.WriteTimeout);
    co_await http::async_write(stream, response, asio::redirect_error(Awaitable, error));
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> TWebServer::TImpl::Serve(tcp::socket socket) {
    std::string peer = PeerOf(socket);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    if (static_cast<int>(Connections.size()) >= Options.MaxClients && !MakeRoom()) {
        co_await AnswerBusy(stream, buffer);
        co_return;
    }
    TConnection connection{stream, buffer};
    Connections.push_back(&connection);
    struct TLeave {
        std::list<TConnection*>& Connections;
        TConnection& Connection;
        ~TLeave() {
            if (!Connection.Evicted)
                Connections.remove(&Connection);
        }
    } leave{Connections, connection};
    beast::error_code error;
    const auto reply = [&](const TReply& r, bool head, bool close) -> asio::awaitable<void> {
        auto response = ResponseOf(r, head, close);
        stream.expires_after(Options.WriteTimeout);
        co_await http::async_write(stream, response, asio::redirect_error(Awaitable, error));
    };
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(MaxHeadBytes);
        stream.expires_after(HeadTimeout);
        connection.Awaiting = true;
        connection.IdleSince = std::chrono::steady_clock::now();
        co_await http::async_read_header(stream, buffer, parser,
                                         asio::redirect_error(Awaitable, error));
        connection.Awaiting = false;
        if (error) {
            // A connection that closed, timed out or gave its place gets nothing; a request
            // that is no HTTP, or too large, gets its answer.
            if (connection.Evicted)
                break;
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
        if (answer.Stream && !isHead) {
            co_await Stream(stream, std::move(peer), *answer.Stream);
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
