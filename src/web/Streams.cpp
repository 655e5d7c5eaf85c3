/*
 * Turns the event feed and the fold into Server-Sent Events' text. A client gets Opening once,
 * which may move its cursor, then Next while HasNews holds, from the cursor the last call
 * returned. Both sources keep the last text they made behind a shared pointer, so a write under
 * way keeps its text when a newer one replaces it here.
 */
#include "Streams.h"

#include "text/Text.h"

namespace {

// One Server-Sent Event: its name (none for a plain message), its number and its data, a line.
std::string SseText(const char* name, std::optional<std::uint64_t> id, const std::string& data) {
    std::string text;
    if (name != nullptr)
        text += std::string("event: ") + name + "\n";
    // A browser sends the last id it saw back as Last-Event-ID when it reconnects; gap, reset and
    // heartbeat carry none and leave it as it was.
    if (id)
        text += "id: " + std::to_string(*id) + "\n";
    return text + "data: " + data + "\n\n";
}

// Gives a single line, as SseText needs; bytes that are not UTF-8 are replaced instead of
// throwing.
std::string Dumped(const nlohmann::ordered_json& document) {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string TEventStream::Opening(std::uint64_t& cursor) {
    // A client that asks for a number this run has not reached had it from an earlier run: it
    // starts again from the first event kept.
    const std::uint64_t last = FFeed.Last();
    if (cursor <= last)
        return {};
    const std::string reset =
        SseText("reset", std::nullopt,
                "{\"after\":" + std::to_string(cursor) + ",\"last\":" + std::to_string(last) + "}");
    cursor = 0;
    return reset;
}

std::pair<std::shared_ptr<const std::string>, std::uint64_t>
TEventStream::Next(std::uint64_t cursor, std::size_t maxBytes) {
    const std::uint64_t last = FFeed.Last();
    // maxBytes is not compared, so a text made for one limit is also given to a caller with
    // another.
    if (FLast.Text && FLast.After == cursor && FLast.Last == last)
        return {FLast.Text, FLast.End};
    const TEventFeed::TSlice slice = FFeed.After(cursor, maxBytes);
    std::string text;
    if (slice.Missed)
        text += SseText("gap", std::nullopt,
                        "{\"after\":" + std::to_string(cursor) +
                            ",\"first\":" + std::to_string(slice.Lines.front().Seq) + "}");
    for (const TEventFeed::TEntry& line : slice.Lines)
        text += SseText(nullptr, line.Seq, *line.Json);
    // End may lie before last when maxBytes cut the batch: from 10 with the feed at 50, a batch
    // ending at 30 leaves HasNews true.
    FLast = {cursor, last, slice.Lines.back().Seq,
             std::make_shared<const std::string>(std::move(text))};
    return {FLast.Text, FLast.End};
}

TStateStream::TStateStream(const TStationState& state,
                           std::function<nlohmann::ordered_json()> snapshot,
                           std::chrono::milliseconds heartbeat,
                           std::function<TClock::time_point()> now)
    : FState(state), FSnapshot(std::move(snapshot)), FHeartbeat(heartbeat), FNow(std::move(now)) {
}

std::string TStateStream::Opening(std::uint64_t& cursor) {
    // The number asked for does not matter: the snapshot holds everything up to Seq().
    cursor = FState.Seq();
    return SseText("state", cursor, Dumped(FSnapshot()));
}

std::pair<std::shared_ptr<const std::string>, std::uint64_t>
TStateStream::Next(std::uint64_t cursor, std::size_t) {
    const std::uint64_t seq = FState.Seq();
    // However many events came since the cursor, they make one change, sent whole whatever its
    // size.
    if (!FLast.Text || FLast.After != cursor || FLast.Seq != seq)
        FLast = {cursor, seq,
                 std::make_shared<const std::string>(
                     SseText("change", seq, Dumped(FState.Changes(cursor, FNow()))))};
    return {FLast.Text, seq};
}

std::string TStateStream::Heartbeat() const {
    const nlohmann::ordered_json beat = {{"seq", FState.Seq()}, {"now", UtcTimestamp(FNow())}};
    return SseText("heartbeat", std::nullopt, Dumped(beat));
}
