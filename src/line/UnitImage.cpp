/*
 * Turns the image buffer a caller passes in into one board's own. Make gathers the values a stamp
 * can carry (identifier, flash time, serial number), has ApplyStamps write them into the buffer in
 * place, and hashes the result. Ended later closes the ledger's entry under the same serial number
 * and identifier, so the caller keeps both from Make until the session is over.
 */
#include "UnitImage.h"

#include "BoardCriteria.h"
#include "Sha256.h"

#include <algorithm>

TUnitStamps::TUnitStamps(std::vector<TStamp> stamps, std::optional<TSerialRange> serials,
                         std::unique_ptr<TLedger> ledger, std::string ledgerName, std::string host,
                         TNow now)
    : FStamps(std::move(stamps)), FSerials(serials), FLedger(std::move(ledger)),
      FLedgerName(std::move(ledgerName)), FHost(std::move(host)), FNow(std::move(now)) {
}

std::variant<TUnitImage, TDecline, TSystemError> TUnitStamps::Make(const TDeviceRecord& record,
                                                                   const std::string& port,
                                                                   std::span<std::uint8_t> image) {
    // A serial number is drawn by the board's identifier, and a stamp may write it: a board that
    // did not say who it is would take another's number, or a number of nothing.
    const bool needsId =
        FSerials || std::any_of(FStamps.begin(), FStamps.end(),
                                [](const TStamp& s) { return s.Source == TStampSource::DeviceId; });
    if (needsId)
        if (auto decline = DeclineWithout(TBoardField::Identifier, record))
            return *decline;
    // One clock reading serves both the flash time and the ledger's draw, so the two agree.
    const auto now = FNow();
    TStampValues values;
    values.DeviceId = record.Info.Id;
    values.FlashTime =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    TUnitImage unit;
    if (FSerials) {
        auto drawn = FLedger->Draw(*FSerials, record.Info.Id, FHost, port, now);
        if (const auto* problem = std::get_if<TLedgerProblem>(&drawn))
            return TSystemError{std::make_error_code(std::errc::invalid_argument),
                                LedgerProblemText(FLedgerName, *problem)};
        const TSerialDraw draw = std::get<TSerialDraw>(drawn);
        // A used-up range is a decline, not an error, and image is still untouched here.
        if (draw.Kind == TSerialDraw::UsedUp) {
            TDecline decline;
            decline.Kind = TDecline::SerialsUsedUp;
            decline.Serials = FSerials;
            return decline;
        }
        values.Serial = draw.Serial;
        unit.Serial = draw.Serial;
    }
    // Comes after the draw because a stamp may write the serial number; a value that doesn't fit
    // therefore fails with its number already drawn.
    if (const auto problem = ApplyStamps(FStamps, values, image)) {
        const TStamp& stamp = FStamps[problem->Index];
        return TSystemError{std::make_error_code(std::errc::value_too_large),
                            "the stamp " + StampText(stamp) + " cannot hold " +
                                std::to_string(problem->Number)};
    }
    // Hashed after stamping, so the digest covers the bytes this board receives.
    unit.Sha256 =
        Sha256OfText(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    return unit;
}

// Reads the clock afresh: the ledger gets the time the session ended, not Make's.
void TUnitStamps::Ended(std::uint64_t serial, std::uint32_t id, TOutcome outcome) {
    FLedger->Ended(serial, id, outcome, FNow());
}

std::optional<TLedgerState> TUnitStamps::LedgerState() const {
    if (!FLedger)
        return std::nullopt;
    return FLedger->State();
}
