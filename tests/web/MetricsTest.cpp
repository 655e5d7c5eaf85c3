// /metrics without a station: the run's events folded into Prometheus' text, line by line.
#include "web/Metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Frames both text and line with newlines, so that a match is a whole line: "kivo_ports 3" isn't
// found in "kivo_ports 30", nor inside a longer name. The newline put before text lets its first
// line match too; the last line matches only when text ends with a newline.
bool Has(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Numbers the events from 1 in the order given and hands each over as JSON text, the form a line
// of output has. The count starts again with each call, so a second call on the same metrics would
// repeat numbers.
void Feed(TStationMetrics& metrics, const std::vector<json>& events) {
    std::uint64_t seq = 0;
    for (const json& e : events)
        metrics.Line(++seq, e.dump());
}

// The reason_kind key is left out altogether when kind is empty, so such an event looks like one
// that has no reason rather than one with an empty reason.
json Outcome(const std::string& outcome, double seconds, const std::string& kind = "") {
    json e = {{"event", "outcome"}, {"outcome", outcome}, {"seconds", seconds}};
    if (!kind.empty())
        e["reason_kind"] = kind;
    return e;
}

TEST(MetricsTest, SessionsDeclinesDevicesAndDurationsAreCounted) {
    TStationMetrics metrics;
    Feed(metrics, {{{"event", "run-started"},
                    {"time", "2027-01-15T08:00:00.000Z"},
                    {"host", "bench-\"3\""},
                    {"image_sha256", "ab"},
                    {"recipe", {{"name", "r03"}, {"fingerprint", "f1"}}}},
                   Outcome("confirmed", 1.5),
                   Outcome("confirmed", 4),
                   Outcome("writing-error", 2),
                   Outcome("declined", 0.2, "flashed-already"),
                   Outcome("declined", 0.1, "set-aside"), // a kind the metrics take as it comes
                   {{"event", "progress"}, {"bytes_sent", 64}},
                   {{"event", "tally"},
                    {"ports", 3},
                    {"uploading", 1},
                    {"confirmed", 2},
                    {"failed", 1},
                    {"declined", 2}}});
    const std::string text = metrics.Text();
    for (const char* line :
         {"# TYPE kivo_sessions_total counter",
          "kivo_sessions_total{outcome=\"confirmed\"} 2",
          "kivo_sessions_total{outcome=\"writing-error\"} 1",
          "kivo_sessions_total{outcome=\"declined\"} 2",
          "kivo_declines_total{reason_kind=\"flashed-already\"} 1",
          "kivo_declines_total{reason_kind=\"set-aside\"} 1",
          "kivo_devices{result=\"confirmed\"} 2",
          "kivo_devices{result=\"failed\"} 1",
          "kivo_devices{result=\"declined\"} 2",
          "kivo_ports 3",
          "kivo_uploading 1",
          "# TYPE kivo_flash_duration_seconds histogram",
          "kivo_flash_duration_seconds_bucket{le=\"1\"} 0",
          "kivo_flash_duration_seconds_bucket{le=\"2\"} 1",
          "kivo_flash_duration_seconds_bucket{le=\"5\"} 2",
          "kivo_flash_duration_seconds_bucket{le=\"+Inf\"} 2",
          "kivo_flash_duration_seconds_sum 5.5",
          "kivo_flash_duration_seconds_count 2",
          "kivo_station_start_time_seconds 1800000000",
          "kivo_station_info{fingerprint=\"f1\",host=\"bench-\\\"3\\\"\",image_sha256=\"ab\","
          "recipe=\"r03\"} 1"})
        EXPECT_TRUE(Has(text, line)) << line << "\nin:\n" << text;
    // Without a broker, no broker's gauge.
    EXPECT_EQ(text.find("kivo_broker_connected"), std::string::npos);
}

// The series for confirmed and failed exist at zero from the start, so a first count shows as a
// rise from 0. The start time has no value before run-started and is therefore absent, not 0.
TEST(MetricsTest, BeforeAnyEventConfirmedIsThereAtZero) {
    const TStationMetrics metrics;
    const std::string text = metrics.Text();
    EXPECT_TRUE(Has(text, "kivo_sessions_total{outcome=\"confirmed\"} 0"));
    EXPECT_TRUE(Has(text, "kivo_devices{result=\"failed\"} 0"));
    EXPECT_EQ(text.find("kivo_station_start_time_seconds"), std::string::npos);
}

// The text follows the latest SetBroker call: the same object goes from 0 to 1.
TEST(MetricsTest, TheBrokersConnectionIsAGauge) {
    TStationMetrics metrics;
    metrics.SetBroker(TBrokerGauge::Down);
    EXPECT_TRUE(Has(metrics.Text(), "kivo_broker_connected 0"));
    metrics.SetBroker(TBrokerGauge::Up);
    EXPECT_TRUE(Has(metrics.Text(), "kivo_broker_connected 1"));
}

// A query after the path doesn't matter, but the path must match whole: /metricsx is no prefix
// match. The first reply is asserted because the next line dereferences it.
TEST(MetricsTest, ServesGetAndHeadOfMetricsOnly) {
    TStationMetrics metrics;
    const auto reply = metrics.Route({"GET", "/metrics", {}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ContentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(metrics.Route({"HEAD", "/metrics?x", {}}));
    EXPECT_FALSE(metrics.Route({"POST", "/metrics", {}}));
    EXPECT_FALSE(metrics.Route({"GET", "/metricsx", {}}));
    EXPECT_FALSE(metrics.Route({"GET", "/", {}}));
}

// Backslash, quote and newline each become two characters, so a label's value can't end its quotes
// or its line early.
TEST(MetricsTest, LabelsAreEscaped) {
    EXPECT_EQ(PrometheusLabel("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

} // namespace
