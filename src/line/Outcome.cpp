#include "Outcome.h"

#include <algorithm>
#include <new>

const char* OutcomeName(TOutcome outcome) {
    switch (outcome) {
    case TOutcome::Confirmed:
        return "confirmed";
    case TOutcome::RecordOnly:
        return "record-only";
    case TOutcome::Declined:
        return "declined";
    case TOutcome::SetAside:
        return "set-aside";
    case TOutcome::NoAnnouncement:
        return "no-announcement";
    case TOutcome::NoReady:
        return "no-ready";
    case TOutcome::WritingError:
        return "writing-error";
    case TOutcome::NoConfirmation:
        return "no-confirmation";
    case TOutcome::ImageUnreadable:
        return "image-unreadable";
    case TOutcome::PortError:
        return "port-error";
    case TOutcome::Interrupted:
        return "interrupted";
    case TOutcome::Failed:
        return "failed";
    }
    return "";
}

int ExitStatusOf(TOutcome outcome, const std::optional<TDecline>& decline) {
    switch (outcome) {
    case TOutcome::Declined:
        return decline && (decline->Kind == TDecline::NotForThisBoard ||
                           decline->Kind == TDecline::SerialsUsedUp)
                   ? ExitDeclined
                   : ExitConfirmed;
    case TOutcome::Confirmed:
    case TOutcome::RecordOnly:
        return ExitConfirmed;
    case TOutcome::ImageUnreadable:
        return ExitUsage;
    case TOutcome::PortError:
        return ExitPortError;
    case TOutcome::Interrupted:
        return ExitInterrupted;
    case TOutcome::SetAside:
    case TOutcome::NoAnnouncement:
    case TOutcome::NoReady:
    case TOutcome::WritingError:
    case TOutcome::NoConfirmation:
    case TOutcome::Failed:
        break;
    }
    return ExitFailed;
}

TOutcome OutcomeOf(TUploadEnd end) {
    switch (end) {
    case TUploadEnd::PortFailed:
        return TOutcome::PortError;
    case TUploadEnd::Confirmed:
        return TOutcome::Confirmed;
    case TUploadEnd::RecordOnly:
        return TOutcome::RecordOnly;
    case TUploadEnd::NoAnnouncement:
        return TOutcome::NoAnnouncement;
    case TUploadEnd::NoReady:
        return TOutcome::NoReady;
    case TUploadEnd::WritingError:
        return TOutcome::WritingError;
    case TUploadEnd::NoConfirmation:
        return TOutcome::NoConfirmation;
    case TUploadEnd::ImageUnreadable:
        return TOutcome::ImageUnreadable;
    case TUploadEnd::Declined:
        return TOutcome::Declined;
    }
    return TOutcome::Failed;
}

bool IsRetryable(TOutcome outcome) {
    switch (outcome) {
    case TOutcome::NoReady:
    case TOutcome::WritingError:
    case TOutcome::NoConfirmation:
    case TOutcome::PortError:
        return true;
    case TOutcome::Confirmed:
    case TOutcome::RecordOnly:
    case TOutcome::Declined:
    case TOutcome::SetAside:
    case TOutcome::NoAnnouncement:
    case TOutcome::ImageUnreadable:
    case TOutcome::Interrupted:
    case TOutcome::Failed:
        break;
    }
    return false;
}

TOutcome TSessionResult::Outcome() const {
    if (Interrupted)
        return TOutcome::Interrupted;
    if (Failure)
        return TOutcome::Failed;
    if (Upload.End == TUploadEnd::Declined && Decline && Decline->Kind == TDecline::SetAside)
        return TOutcome::SetAside;
    return OutcomeOf(Upload.End);
}

std::optional<TDeviceInfo> TSessionResult::Device() const {
    if (!Upload.RecordShown)
        return std::nullopt;
    return Upload.Record.Info;
}

TSystemError SystemErrorOf(const std::exception& e) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&e))
        return {system->code(), e.what()};
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        return {std::make_error_code(std::errc::not_enough_memory), e.what()};
    return {{}, e.what()};
}

TRunTotals TotalsOf(const std::vector<TSessionEnd>& ends, bool recordLost) {
    TRunTotals totals;
    for (const TSessionEnd& end : ends) {
        switch (end.Outcome) {
        case TOutcome::Confirmed:
        case TOutcome::RecordOnly:
            ++totals.Confirmed;
            break;
        case TOutcome::Declined:
            ++totals.Declined;
            break;
        default:
            ++totals.Failed;
        }
        totals.ExitStatus = std::max(totals.ExitStatus, end.ExitStatus);
    }
    if (recordLost)
        totals.ExitStatus = std::max<int>(totals.ExitStatus, ExitRecordMissing);
    return totals;
}
