// /metrics: the station's counts in Prometheus' text format (version 0.0.4), folded from the
// run's events beside the page's fold: sessions by outcome and declines by reason kind
// (counters), the devices by their last session, the ports and the uploads (gauges), how long a
// confirmed flash took (a histogram), when the station started, and the broker's connection
// when it publishes to one.
#pragma once

#include "WebServer.h"

#include "line/Events.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// The broker's connection as the metrics tell it.
enum class TBrokerGauge { None, Down, Up };

class TStationMetrics final : public TEventLines, public TMoreRoutes {
public:
    // The upper bounds of the flash duration's buckets, in seconds (and +Inf).
    static constexpr std::array<double, 10> Buckets = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600};

    // One event: takes it without waiting for anything but a lock held for the fold.
    void Line(std::uint64_t seq, const std::string& json) noexcept override;
    // The broker's connection, from the publisher's thread.
    void SetBroker(TBrokerGauge gauge) noexcept { FBroker = gauge; }

    // The metrics as Prometheus reads them.
    std::string Text() const;
    // GET and HEAD /metrics; nothing else.
    std::optional<TReply> Route(const TRequest& request) override;

private:
    mutable std::mutex FMutex;
    std::map<std::string, std::uint64_t> FSessions; // by outcome
    std::map<std::string, std::uint64_t> FDeclines; // by reason kind
    std::array<std::uint64_t, Buckets.size()> FDurationBuckets{};
    std::uint64_t FDurationCount = 0;
    double FDurationSum = 0;
    std::map<std::string, std::int64_t> FTally; // "ports", "uploading", "confirmed", ...
    std::optional<double> FStarted;             // seconds since the epoch
    std::map<std::string, std::string> FInfo;   // the run's host, image and recipe
    std::atomic<TBrokerGauge> FBroker{TBrokerGauge::None};
};

// value as a Prometheus label's value: backslash, double quote and line end escaped.
std::string PrometheusLabel(const std::string& value);
