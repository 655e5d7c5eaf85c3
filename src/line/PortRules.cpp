#include "PortRules.h"

TOpenTrouble OpenTroubleOf(TPortErrorKind kind) {
    switch (kind) {
    case TPortErrorKind::NotFound:
    case TPortErrorKind::HungUp:
        return TOpenTrouble::Missing;
    case TPortErrorKind::Busy:
        return TOpenTrouble::Held;
    case TPortErrorKind::Other:
    case TPortErrorKind::PermissionDenied:
    case TPortErrorKind::Aborted:
    case TPortErrorKind::Unsupported:
    case TPortErrorKind::Unreachable:
        break;
    }
    return TOpenTrouble::Refused;
}

TPortStep TPortRules::Next(TPortFacts& facts, const TPortEvent& event) const {
    switch (event.Kind) {
    case TPortEvent::Watched:
        // A watch begins afresh: what the last one met is told again, if it meets it too (the
        // last one may have ended before it could tell).
        facts.Trouble = TOpenTrouble::None;
        return {TPortStep::Open};
    case TPortEvent::RescanDue:
        return {TPortStep::Open};
    case TPortEvent::Opened:
        facts.Trouble = TOpenTrouble::None;
        return AfterOpened(facts);
    case TPortEvent::OpenFailed: {
        // Told when the trouble changes, not at every rescan that finds it again.
        const bool changed = facts.Trouble != event.Trouble;
        facts.Trouble = event.Trouble;
        TPortStep step{TPortStep::AwaitRescan};
        switch (event.Trouble) {
        case TOpenTrouble::Missing:
            facts.Away = true;
            step.Tell = TPortStep::Waiting;
            break;
        case TOpenTrouble::Held:
            step.Tell = TPortStep::Held;
            break;
        case TOpenTrouble::None:
        case TOpenTrouble::Refused:
            step.Tell = TPortStep::Refused;
            break;
        }
        if (!changed)
            step.Tell = TPortStep::Nothing;
        return step;
    }
    case TPortEvent::Announced: {
        TPortStep step{TPortStep::RunSession};
        step.Quietly = facts.LeftAs && !facts.Away;
        return step;
    }
    case TPortEvent::LineDown:
    case TPortEvent::ListenFailed: {
        facts.Away = true;
        TPortStep step{TPortStep::AwaitRescan};
        if (event.Kind == TPortEvent::ListenFailed)
            step.Tell = TPortStep::ListeningFailed;
        return step;
    }
    case TPortEvent::SessionEnded:
        Count(facts, event.Session);
        // The session has closed the port: it is opened again for the next board.
        return {TPortStep::Open};
    }
    return {TPortStep::AwaitRescan};
}

TPortStep TPortRules::AfterOpened(const TPortFacts& facts) const {
    TPortStep step{TPortStep::Listen};
    step.Quietly = facts.LeftAs && !facts.Away;
    step.QuietFirst = step.Quietly ? FOptions.QuietAfterDecline : std::chrono::milliseconds(0);
    step.Tell = step.Quietly ? TPortStep::Nothing : TPortStep::Listening;
    return step;
}

void TPortRules::Count(TPortFacts& facts, const TSessionSeen& session) {
    if (session.Outcome == TOutcome::Interrupted || session.Outcome == TOutcome::Failed)
        return;
    const bool sameBoard = !session.Board || session.Board == facts.Board;
    // A board declined again that has stayed on its line changes nothing.
    if (session.Decline && session.Decline->Repeat && sameBoard)
        return;
    // The count of failures starts again for another board, or after the port was away.
    if (!sameBoard || facts.Away)
        facts.Failures = 0;
    facts.Away = false;
    if (session.Board)
        facts.Board = session.Board;
    facts.LeftAs = session.Decline ? std::optional(session.Decline->Kind) : std::nullopt;
    if (IsRetryable(session.Outcome))
        ++facts.Failures;
    else if (session.Outcome == TOutcome::Confirmed)
        facts.Failures = 0;
}

std::optional<TDecline> TPortRules::Verdict(const TPortFacts& facts,
                                            const TBoardSeen& board) const {
    const bool onItsLine = board.Id && facts.Board == board.Id && !facts.Away;
    std::optional<TDecline> decline = board.ByCriteria;
    // A board that is not the image's is so whether it was flashed before or not.
    if (!decline && board.Confirmed && !FOptions.Reflash) {
        decline.emplace();
        decline->Kind = TDecline::FlashedAlready;
    }
    // A board that no serial number was left for has none yet while it stays: it is not drawn
    // for again.
    if (!decline && onItsLine && facts.LeftAs == TDecline::SerialsUsedUp) {
        decline.emplace();
        decline->Kind = TDecline::SerialsUsedUp;
    }
    if (!decline && onItsLine && facts.Failures > FOptions.Retries) {
        decline.emplace();
        decline->Kind = TDecline::SetAside;
        decline->Failures = facts.Failures;
    }
    if (decline)
        decline->Repeat = onItsLine && facts.LeftAs.has_value();
    return decline;
}
