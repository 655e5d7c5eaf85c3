// What the station's page answers, without the network: a request's method, target and
// Last-Event-ID in, a reply out. Everything it serves is read-only: nothing here changes the
// station.
#pragma once

#include "Records.h"
#include "StationState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TRequest {
    std::string Method; // "GET", ...
    std::string Target; // "/api/records?after=3"
    std::optional<std::string> LastEventId;
};

struct TReply {
    int Status = 200;
    std::string ContentType;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers; // besides the type and length
    // /events: the stream of events after this number follows the head, instead of a body.
    std::optional<std::uint64_t> StreamAfter;
};

// How the server is doing, as /api/state tells it under "page".
struct TServerCounts {
    int Clients = 0;           // connected now
    int MaxClients = 0;        // at most at once
    std::uint64_t Dropped = 0; // event streams dropped because their clients did not read
};

// What the page's requests are answered from.
struct TSite {
    const TStationState& State;
    TRecordSource& Records;
    TServerCounts Counts;
};

// Lines of /api/records a page holds at most, and about how many bytes.
inline constexpr std::size_t RecordPageLines = 100;
inline constexpr std::size_t MaxRecordPageLines = 1000;
inline constexpr std::size_t MaxRecordPageBytes = 1 << 20;

// The reply to request: a file of the page, a JSON document of the API, the start of an event
// stream, or an error: 404 for a path it does not serve, 405 for a method other than GET and
// HEAD, 400 for a query or Last-Event-ID that is not a number.
TReply Route(const TRequest& request, const TSite& site);

// The reply for an error status, with a line of text saying what is wrong.
TReply ErrorReply(int status, const std::string& why);
