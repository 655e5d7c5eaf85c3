#include "RunPrinter.h"

#include "Messages.h"

#include <algorithm>

TRunPrinter::TRunPrinter(TOutput& output, std::vector<std::string> portsGiven, bool info,
                         int waitSeconds)
    : FOutput(output), FPortsGiven(std::move(portsGiven)), FInfo(info), FWaitSeconds(waitSeconds) {
}

void TRunPrinter::PortNote(const TPortNote& note) {
    FOutput.Message(NoteMessage(note));
}

void TRunPrinter::Listening(const std::vector<std::string>& ports, int waitSeconds) {
    FOutput.Message(std::string(Program) + ": listening for a bootloader on " +
                    std::to_string(ports.size()) + (ports.size() == 1 ? " port" : " ports") +
                    " for " + std::to_string(waitSeconds) + " s");
}

std::vector<TSessionView*> TRunPrinter::Flashing(const std::vector<std::string>& ports,
                                                 bool announced) {
    if (announced)
        for (const std::string& port : ports)
            FOutput.Message(std::string(Program) + ": " + port + ": a bootloader announced itself");
    std::size_t width = 0;
    for (const std::string& port : ports)
        width = std::max(width, port.size());
    const bool prefixed = ports.size() > 1;
    std::vector<TSessionView*> views;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string prefix =
            prefixed ? PadRight("[" + ports[i] + "]", width + 3) : std::string();
        FLogs.push_back(
            std::make_unique<TDeviceLog>(FOutput, static_cast<int>(i), prefix, FWaitSeconds));
        views.push_back(FLogs.back().get());
    }
    return views;
}

void TRunPrinter::Retrying(const TSessionResult& failed, int attempt, int attempts) {
    for (const std::string& message : SessionMessages(failed))
        FOutput.Message(message);
    FOutput.Message(std::string(Program) + ": " + failed.Port + ": the upload failed (" +
                    OutcomeText(failed.Outcome()) + "); trying again, " + std::to_string(attempt) +
                    " of " + std::to_string(attempts) + ": waiting " +
                    std::to_string(FWaitSeconds) + " s for the bootloader to announce itself");
}

void TRunPrinter::Finished(const TOneShotEnd& end) {
    const std::string start = std::string(Program) + ": ";
    switch (end.Why.Reason) {
    case TNothingFlashed::None:
        SessionsEnded(end);
        break;
    case TNothingFlashed::NoPort:
        FOutput.Message(start + "no serial port is taken by " + JoinNames(FPortsGiven) +
                        "\nhint: " + ListPortsAdvice);
        break;
    case TNothingFlashed::NoPortFree:
        for (const TPortNote& refused : end.Refused)
            FOutput.Message(PortErrorMessage(refused.Port, *refused.Error));
        break;
    case TNothingFlashed::NoAnnouncement:
        FOutput.Message(start + "no device announced itself");
        FOutput.Message(NoAnnouncementHint(end.Listened, FWaitSeconds));
        break;
    case TNothingFlashed::SeveralAnnounced:
        FOutput.Message(start + std::to_string(end.Why.Announced.size()) +
                        " devices announced themselves, on " + JoinNames(end.Why.Announced) +
                        "; none was flashed.\nhint: name the one to flash with --port, or give "
                        "--all to flash every one.");
        break;
    case TNothingFlashed::Interrupted:
        break;
    }
}

void TRunPrinter::SessionsEnded(const TOneShotEnd& end) {
    std::vector<std::string> unannounced;
    for (const TSessionResult& session : end.Sessions) {
        for (const std::string& message : SessionMessages(session))
            FOutput.Message(message);
        if (const std::string declined = NotForThisBoardMessage(session); !declined.empty())
            FOutput.Message(declined);
        if (const std::string usedUp = SerialsUsedUpMessage(session); !usedUp.empty())
            FOutput.Message(usedUp);
        if (session.Unit && session.Unit->Serial)
            FOutput.Message(std::string(Program) + ": " + session.Port + ": serial number " +
                            std::to_string(*session.Unit->Serial));
        if (session.Outcome() == TOutcome::NoAnnouncement)
            unannounced.push_back(session.Port);
    }
    if (end.Sessions.size() > 1) {
        FOutput.Print("");
        for (const std::string& line : SummaryLines(end.Sessions))
            FOutput.Print(line);
    } else if (end.Sessions.size() == 1 && end.Sessions[0].ExitStatus() == ExitFailed) {
        FOutput.Message(std::string(Program) + ": " +
                        (FInfo ? "no device information" : "the upload failed") + " (" +
                        OutcomeText(end.Sessions[0].Outcome()) + ")");
    }
    if (!unannounced.empty())
        FOutput.Message(NoAnnouncementHint(unannounced, FWaitSeconds));
}
