// What the station's page answers, without the network: a request's method, target and
// Last-Event-ID in, a reply out. Everything it serves is read-only: nothing here changes the
// station.
#pragma once

#include "PageFiles.h"
#include "Records.h"
#include "StationState.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TRequest {
    std::string Method; // "GET", ...
    std::string Target; // "/api/records?after=3"
    std::optional<std::string> LastEventId;
};

// A stream that follows the head instead of a body: what it carries, and from where.
struct TStreamStart {
    enum TKind {
        Events, // /events: the run's events after the number After
        State   // /api/state/events: the snapshot, then its changes, and heartbeats
    };
    TKind Kind = Events;
    std::uint64_t After = 0;
    bool operator==(const TStreamStart&) const = default;
};

struct TReply {
    int Status = 200;
    std::string ContentType;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers; // besides the type and length
    std::optional<TStreamStart> Stream;
};

// How the server is doing, as /api/state tells it under "page".
struct TServerCounts {
    int Clients = 0;             // connected now
    int MaxClients = 0;          // at most at once
    int Streams = 0;             // of the clients, those following a stream
    std::uint64_t Dropped = 0;   // streams dropped because their clients did not read
    double HeartbeatSeconds = 0; // how often a quiet /api/state/events tells it is there
};

// What the page's requests are answered from.
struct TSite {
    const TStationState& State;
    TRecordSource& Records;
    TServerCounts Counts;
};

// /api/state: the fold's snapshot now, with the server's counts under "page".
nlohmann::ordered_json StateDocument(const TSite& site);

// Lines of /api/records a page holds at most, and about how many bytes.
inline constexpr std::size_t RecordPageLines = 100;
inline constexpr std::size_t MaxRecordPageLines = 1000;
inline constexpr std::size_t MaxRecordPageBytes = 1 << 20;

// The reply to request: a file of the page, a JSON document of the API, the start of a stream,
// or an error. The API's paths are one table in Routes.cpp (ApiRoutes): a new one is a row, its
// answer a function of the request and the site. Errors: 404 for a path it does not serve, 405
// for a method other than GET and HEAD, 400 for a query or Last-Event-ID that is not a number.
TReply Route(const TRequest& request, const TSite& site);

// The reply for an error status, with a line of text saying what is wrong.
TReply ErrorReply(int status, const std::string& why);

// The file at path among files, as a reply that the browser asks for again each time (no-cache);
// none when no file is there.
std::optional<TReply> FileReply(std::span<const TPageFile> files, std::string_view path);

// Whether the request is for one of the page's own files: small and served at once, they are
// served to a client beyond the limit too, so that the page can say why it cannot follow.
bool IsPageFile(const TRequest& request);

// The 503 for a request beyond maxClients, to be asked again after retry.
TReply BusyReply(int maxClients, std::chrono::seconds retry);
