#include "TcpProxy.h"

// Before Asio: Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <list>
#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TTcpProxy::TImpl {
    explicit TImpl(std::uint16_t target) : Target(target) {}

    struct TPair {
        tcp::socket Client;
        tcp::socket Server;
    };

    asio::awaitable<void> Pipe(tcp::socket& from, tcp::socket& to) {
        char buffer[16384];
        boost::system::error_code error;
        for (;;) {
            const std::size_t size = co_await from.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            if (error)
                break;
            co_await asio::async_write(to, asio::buffer(buffer, size),
                                       asio::redirect_error(asio::use_awaitable, error));
            if (error)
                break;
        }
        from.close(error);
        to.close(error);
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
                continue;
            Pairs.push_back({std::move(client), std::move(server)});
            TPair& pair = Pairs.back();
            auto done = std::make_shared<int>(2);
            const auto forget = [this, &pair, done](std::exception_ptr) {
                if (--*done == 0)
                    Pairs.remove_if([&](const TPair& p) { return &p == &pair; });
            };
            asio::co_spawn(Io, Pipe(pair.Client, pair.Server), forget);
            asio::co_spawn(Io, Pipe(pair.Server, pair.Client), forget);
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

    const std::uint16_t Target;
    asio::io_context Io;
    std::list<TPair> Pairs; // their sockets go before the context they belong to
    bool IsCut = false;
    tcp::acceptor Acceptor{Io, {asio::ip::make_address("127.0.0.1"), 0}};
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

void TTcpProxy::Restore() {
    FImpl->OnThread([impl = FImpl.get()] { impl->IsCut = false; });
}
