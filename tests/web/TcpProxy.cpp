#include "TcpProxy.h"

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

#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t KeptBytes = 16 * 1024; // of what went from the server to a client

} // namespace

struct TTcpProxy::TImpl {
    explicit TImpl(std::uint16_t target) : Target(target) {}

    struct TPair {
        tcp::socket Client;
        tcp::socket Server;
    };

    // Waits while the relay is stalled: Stall sets the timer to never, Restore cancels it.
    asio::awaitable<void> WhileStalled() {
        while (IsStalled) {
            boost::system::error_code ignored;
            co_await Resume.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    asio::awaitable<void> Pipe(tcp::socket& from, tcp::socket& to, bool fromServer) {
        char buffer[16384];
        boost::system::error_code error;
        for (;;) {
            co_await WhileStalled();
            const std::size_t size = co_await from.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            if (error)
                break;
            co_await WhileStalled(); // what came meanwhile is held back
            if (fromServer) {
                FromServer.append(buffer, size);
                if (FromServer.size() > KeptBytes)
                    FromServer.erase(0, FromServer.size() - KeptBytes);
            }
            co_await asio::async_write(to, asio::buffer(buffer, size),
                                       asio::redirect_error(asio::use_awaitable, error));
            if (error)
                break;
        }
        from.close(error);
        to.close(error);
    }

    void Counted() {
        std::lock_guard lock(Mutex);
        Open = Pairs.size();
        Changed.notify_all();
    }

    asio::awaitable<void> Accept() {
        for (;;) {
            boost::system::error_code error;
            tcp::socket client =
                co_await Acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
            if (error)
                co_return;
            if (IsCut)
                continue; // closed as it goes
            tcp::socket server(Io);
            server.connect({asio::ip::make_address("127.0.0.1"), Target}, error);
            if (error)
                continue; // refused, as the server would
            Pairs.push_back({std::move(client), std::move(server)});
            Counted();
            TPair& pair = Pairs.back();
            auto done = std::make_shared<int>(2);
            const auto forget = [this, &pair, done](std::exception_ptr) {
                if (--*done == 0) {
                    Pairs.remove_if([&](const TPair& p) { return &p == &pair; });
                    Counted();
                }
            };
            asio::co_spawn(Io, Pipe(pair.Client, pair.Server, false), forget);
            asio::co_spawn(Io, Pipe(pair.Server, pair.Client, true), forget);
        }
    }

    // Runs f on the proxy's thread and waits for it.
    template <class F> void OnThread(F f) {
        std::promise<void> done;
        asio::post(Io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    std::uint16_t Target;
    asio::io_context Io;
    std::list<TPair> Pairs; // their sockets go before the context they belong to
    bool IsCut = false;
    bool IsStalled = false;
    std::string FromServer;
    asio::steady_timer Resume{Io};
    tcp::acceptor Acceptor{Io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::mutex Mutex;
    std::condition_variable Changed;
    std::size_t Open = 0; // Pairs.size(), for other threads
    std::thread Thread;
};

TTcpProxy::TTcpProxy(std::uint16_t target) : FImpl(std::make_unique<TImpl>(target)) {
    asio::co_spawn(FImpl->Io, FImpl->Accept(), asio::detached);
    FImpl->Thread = std::thread([impl = FImpl.get()] { impl->Io.run(); });
}

TTcpProxy::~TTcpProxy() {
    FImpl->Io.stop();
    FImpl->Thread.join();
}

std::uint16_t TTcpProxy::Port() const {
    return FImpl->Acceptor.local_endpoint().port();
}

void TTcpProxy::SetTarget(std::uint16_t target) {
    FImpl->OnThread([impl = FImpl.get(), target] { impl->Target = target; });
}

void TTcpProxy::Cut() {
    FImpl->OnThread([impl = FImpl.get()] {
        impl->IsCut = true;
        boost::system::error_code ignored;
        for (TImpl::TPair& pair : impl->Pairs) {
            pair.Client.close(ignored);
            pair.Server.close(ignored);
        }
    });
}

std::string TTcpProxy::Stall() {
    std::string passed;
    FImpl->OnThread([impl = FImpl.get(), &passed] {
        impl->Resume.expires_at(asio::steady_timer::time_point::max());
        impl->IsStalled = true;
        passed = impl->FromServer;
    });
    return passed;
}

void TTcpProxy::Restore() {
    FImpl->OnThread([impl = FImpl.get()] {
        impl->IsCut = false;
        impl->IsStalled = false;
        impl->Resume.cancel();
    });
}

bool TTcpProxy::AwaitConnections(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(FImpl->Mutex);
    return FImpl->Changed.wait_for(lock, timeout, [&] { return FImpl->Open == count; });
}
