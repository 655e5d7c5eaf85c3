#include "Routes.h"

#include "PageFiles.h"

#include "line/Events.h"

#include <charconv>
#include <map>
#include <string_view>

namespace {

using nlohmann::ordered_json;

const std::map<int, const char*> StatusTexts = {{400, "Bad Request"},
                                                {404, "Not Found"},
                                                {405, "Method Not Allowed"},
                                                {413, "Content Too Large"},
                                                {431, "Request Header Fields Too Large"},
                                                {503, "Service Unavailable"}};

std::optional<std::uint64_t> Number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

using TQuery = std::map<std::string, std::string>;

// The query's parameters; a parameter given twice keeps its last value.
TQuery QueryOf(std::string_view query) {
    TQuery parameters;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        parameters[std::string(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return parameters;
}

TReply JsonReply(const ordered_json& document) {
    TReply reply;
    reply.ContentType = "application/json";
    reply.Body = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    reply.Headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

TReply Records(const TQuery& query, const TRequest&, const TSite& site) {
    std::uint64_t after = 0, limit = RecordPageLines;
    if (const auto it = query.find("after"); it != query.end()) {
        const auto number = Number(it->second);
        if (!number)
            return ErrorReply(400,
                              "after takes the number of the last record line had: " + it->second);
        after = *number;
    }
    if (const auto it = query.find("limit"); it != query.end()) {
        const auto number = Number(it->second);
        if (!number || *number == 0 || *number > MaxRecordPageLines)
            return ErrorReply(400, "limit takes a number from 1 to " +
                                       std::to_string(MaxRecordPageLines) + ": " + it->second);
        limit = *number;
    }
    TRecordPage page = site.Records.After(after, limit, MaxRecordPageBytes);
    // A cursor past the last line was had from a record that is there no longer (a new file, a
    // run without a file started again): it is said, and the lines come from the first.
    ordered_json reset;
    if (after > page.Last) {
        reset = {{"after", after}, {"first", page.First}, {"last", page.Last}};
        after = 0;
        page = site.Records.After(after, limit, MaxRecordPageBytes);
    }
    ordered_json lines = ordered_json::array();
    for (const auto& [seq, line] : page.Lines) {
        ordered_json record = ordered_json::parse(line, nullptr, false);
        // A line that is no record (torn by a crash, or over the longest) is served as null.
        if (!record.is_object())
            record = nullptr;
        lines.push_back({{"seq", seq}, {"record", std::move(record)}});
    }
    const std::uint64_t next = page.Lines.empty() ? after : page.Lines.back().first;
    ordered_json document = {{"records", std::move(lines)},
                             {"next", next},
                             {"last", page.Last},
                             {"more", page.Last > next}};
    if (!reset.is_null())
        document["reset"] = std::move(reset);
    if (page.Missed > 0)
        document["missed"] = page.Missed;
    return JsonReply(document);
}

TReply State(const TQuery&, const TRequest&, const TSite& site) {
    return JsonReply(StateDocument(site));
}

TReply StreamReply(TStreamStart start) {
    TReply reply;
    reply.ContentType = "text/event-stream";
    reply.Headers.emplace_back("Cache-Control", "no-store");
    reply.Stream = start;
    return reply;
}

TReply Events(const TQuery& query, const TRequest& request, const TSite&) {
    // A browser that reconnects says where it was; a program may say so in the query.
    std::uint64_t after = 0;
    std::optional<std::string> given = request.LastEventId;
    if (!given)
        if (const auto it = query.find("after"); it != query.end())
            given = it->second;
    if (given) {
        const auto number = Number(*given);
        if (!number)
            return ErrorReply(400, "Last-Event-ID and after take an event's number: " + *given);
        after = *number;
    }
    return StreamReply({TStreamStart::Events, after});
}

// Each reconnection starts with the whole snapshot: what was missed meanwhile is in it.
TReply StateEvents(const TQuery&, const TRequest&, const TSite&) {
    return StreamReply({TStreamStart::State, 0});
}

// The API's paths, each with its answer; the page's files come before them.
using TAnswer = TReply (*)(const TQuery&, const TRequest&, const TSite&);
struct TRouteRow {
    std::string_view Path;
    TAnswer Answer;
};
constexpr TRouteRow ApiRoutes[] = {
    {"/api/state", State},
    {"/api/state/events", StateEvents},
    {"/api/records", Records},
    {"/events", Events},
};

} // namespace

ordered_json StateDocument(const TSite& site) {
    ordered_json snapshot = site.State.Snapshot(std::chrono::system_clock::now());
    snapshot["page"] = {{"clients", site.Counts.Clients},
                        {"max_clients", site.Counts.MaxClients},
                        {"streams", site.Counts.Streams},
                        {"dropped", site.Counts.Dropped},
                        {"heartbeat_seconds", site.Counts.HeartbeatSeconds}};
    return snapshot;
}

std::optional<TReply> FileReply(std::span<const TPageFile> files, std::string_view path) {
    for (const TPageFile& file : files)
        if (path == file.Path) {
            TReply reply;
            reply.ContentType = file.ContentType;
            reply.Body = file.Body;
            reply.Headers.emplace_back("Cache-Control", "no-cache");
            return reply;
        }
    return std::nullopt;
}

TReply ErrorReply(int status, const std::string& why) {
    TReply reply;
    reply.Status = status;
    reply.ContentType = "text/plain; charset=utf-8";
    const auto text = StatusTexts.find(status);
    reply.Body = std::to_string(status) + " " +
                 (text != StatusTexts.end() ? text->second : "Error") + ": " + why + "\n";
    reply.Headers.emplace_back("Cache-Control", "no-store");
    if (status == 405)
        reply.Headers.emplace_back("Allow", "GET, HEAD");
    return reply;
}

TReply Route(const TRequest& request, const TSite& site) {
    if (request.Method != "GET" && request.Method != "HEAD")
        return ErrorReply(405, "the station's page is read-only: GET and HEAD only");
    const std::string_view target = request.Target;
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const TQuery query =
        QueryOf(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));

    if (std::optional<TReply> file = FileReply(PageFiles(), path))
        return std::move(*file);
    for (const TRouteRow& route : ApiRoutes)
        if (path == route.Path)
            return route.Answer(query, request, site);
    return ErrorReply(404, "no such page: " + std::string(path));
}

bool IsPageFile(const TRequest& request) {
    if (request.Method != "GET" && request.Method != "HEAD")
        return false;
    const std::string_view target = request.Target;
    const std::string_view path = target.substr(0, target.find('?'));
    for (const TPageFile& file : PageFiles())
        if (path == file.Path)
            return true;
    return false;
}

TReply BusyReply(int maxClients, std::chrono::seconds retry) {
    const std::string seconds = std::to_string(retry.count());
    TReply reply = ErrorReply(503, "the station's page has " + std::to_string(maxClients) +
                                       " viewers already, as many as it takes at once; try "
                                       "again in " +
                                       seconds + " s");
    reply.Headers.emplace_back("Retry-After", seconds);
    return reply;
}
