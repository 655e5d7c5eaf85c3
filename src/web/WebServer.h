// The station's page and read API over HTTP, served on a thread of its own beside the station:
// it takes the run's events as one more sink of them (EventLines) and the flash record's lines
// (RecordLines, or the record file), and nothing it serves changes the station. The station does
// not know it is watched: a slow or stuck client never makes an upload wait.
#pragma once

#include "Routes.h"
#include "ServeAddress.h"

#include "line/Events.h"
#include "line/FlashRecord.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Routes that a front end adds to the station's own (/metrics, the fleet's page): asked first,
// on the server's thread; none: the station's own route answers.
class TMoreRoutes {
public:
    virtual ~TMoreRoutes() = default;
    virtual std::optional<TReply> Route(const TRequest& request) = 0;
};

struct TWebOptions {
    TServeAddress Address;
    int MaxClients = 64; // connections at once; the next one is answered 503
    // How far a client following /events may fall behind the events, in bytes, before it is
    // dropped: one that reads nothing holds no more than this.
    std::size_t ClientBuffer = 256 * 1024;
    // The latest events kept for clients that come back (Last-Event-ID), in bytes.
    std::size_t EventBytes = 4 * 1024 * 1024;
    // The flash record's file, read for /api/records; empty: the lines the run hands to
    // RecordLines(), the latest MemoryRecords of them.
    std::filesystem::path RecordFile;
    std::size_t MemoryRecords = 10000;
    std::vector<TMoreRoutes*> MoreRoutes; // asked in turn before the station's routes
    // How often a quiet /api/state/events gets a heartbeat: the page takes three missed for a
    // station that no longer answers.
    std::chrono::milliseconds Heartbeat = std::chrono::seconds(5);
    // How long a client has to take what is written to it before it is dropped.
    std::chrono::milliseconds WriteTimeout = std::chrono::seconds(60);
    // A connection that has waited this long without a request gives its place to a newcomer
    // once every place is taken (a browser keeps spare connections open, unused).
    std::chrono::milliseconds IdleGrace = std::chrono::seconds(3);
};

// A client of a stream that was dropped, and why.
struct TClientDrop {
    enum TWhy {
        FellBehind, // more than TWebOptions::ClientBuffer waited for it
        TookNothing // a write waited TWebOptions::WriteTimeout for it
    };
    TWhy Why = FellBehind;
    std::string Peer;                    // "10.0.0.7:51234"
    std::size_t Behind = 0;              // bytes that waited for it
    std::chrono::milliseconds Waited{0}; // for TookNothing, the time its write waited
};

// What the server tells its front end, from its own thread; none of it may throw.
class TWebEvents {
public:
    virtual ~TWebEvents() = default;
    // A client following a stream took too little of it and was dropped.
    virtual void ClientDropped(const TClientDrop& /*drop*/) noexcept {}
    // Something went wrong in the server itself; it goes on serving.
    virtual void Failed(const std::string& /*what*/) noexcept {}
};

class TWebServer {
public:
    // Binds options.Address, serving nothing yet. Throws std::system_error when the address
    // cannot be had (in use, not one of this machine's).
    TWebServer(TWebOptions options, TWebEvents& events);
    ~TWebServer(); // stops at once
    TWebServer(const TWebServer&) = delete;
    TWebServer& operator=(const TWebServer&) = delete;

    // The address bound: the port chosen when 0 was asked for.
    TServeAddress Address() const;
    // The sink of the run's events (TJsonEvents) and of a record without a file (TFlashRecord).
    TEventLines& EventLines();
    TRecordLines& RecordLines();

    // Serves on a thread of its own from now on.
    void Start();
    // Lets the clients that follow the events have the last of them, waiting at most grace,
    // then stops serving.
    void Finish(std::chrono::milliseconds grace);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
