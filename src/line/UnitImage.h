// The image each board receives: the run's image with that board's stamps written into it, its
// serial number drawn from the ledger just before its first block. Shared by a run's sessions.
#pragma once

#include "Decline.h"
#include "Ledger.h"
#include "Outcome.h"
#include "Stamps.h"

#include "link/Link.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// The stamps of a run, its serial numbers and their ledger, checked before any port is touched.
class TUnitStamps {
public:
    using TNow = std::function<std::chrono::system_clock::time_point()>;
    // stamps passed StampsProblem with serials; ledger is given exactly when serials are. host
    // goes into the ledger's lines; now is the flash time.
    TUnitStamps(
        std::vector<TStamp> stamps, std::optional<TSerialRange> serials,
        std::unique_ptr<TLedger> ledger, std::string ledgerName, std::string host,
        TNow now = [] { return std::chrono::system_clock::now(); });

    // Makes the image of the board that record tells of, on port: its serial number drawn or
    // found in the ledger (its line synced), then every stamp written into image. What the board
    // receives; a decline when the range is used up; or the failure that leaves the board
    // without an image (the ledger, a value too large for its field). Thread-safe.
    std::variant<TUnitImage, TDecline, TSystemError>
    Make(const TDeviceRecord& record, const std::string& port, std::span<std::uint8_t> image);
    // The session of the board id, which received serial, ended with outcome: the ledger says
    // so. Throws std::system_error.
    void Ended(std::uint64_t serial, std::uint32_t id, TOutcome outcome);

    const std::vector<TStamp>& Stamps() const { return FStamps; }
    const std::optional<TSerialRange>& Serials() const { return FSerials; }
    // The ledger, as it was last read; none without serial numbers.
    std::optional<TLedgerState> LedgerState() const;

private:
    const std::vector<TStamp> FStamps;
    const std::optional<TSerialRange> FSerials;
    const std::unique_ptr<TLedger> FLedger;
    const std::string FLedgerName;
    const std::string FHost;
    const TNow FNow;
};
