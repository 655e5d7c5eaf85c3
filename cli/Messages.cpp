#include "Messages.h"

#include "link/Link.h"
#include "link/NetPortName.h"
#include "link/Protocol.h"

#include <algorithm>
#include <cstdio>

std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string PadRight(std::string text, std::size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

std::string PortErrorMessage(const std::string& port, const TPortErrorText& error) {
    std::string text = std::string(Program) + ": " + port + ": " + error.Failure;
    if (!error.Hint.empty())
        text += "\nhint: " + error.Hint;
    // A local port that is not there may be one of those this program lists.
    if (error.Kind == TPortErrorKind::NotFound && !IsNetworkPortName(port))
        text += std::string(error.Hint.empty() ? "\nhint: " : " ") + ListPortsAdvice;
    return text;
}

std::string PortErrorMessage(const std::string& port, const EComPort& error) {
    return PortErrorMessage(port, DescribePortError(error, port));
}

std::string NoteMessage(const TPortNote& note) {
    const std::string start =
        std::string(Program) + ": " + (note.Port.empty() ? "" : note.Port + ": ");
    const auto failure = [&] {
        return note.Error ? PortFailureText(note.Error->Operation(), note.Error->Code(), note.Port)
                          : std::string();
    };
    switch (note.Kind) {
    case TPortNoteKind::Gone:
        return start + "left aside: it is gone";
    case TPortNoteKind::Directory:
        return start + "left aside: a directory, not a serial line";
    case TPortNoteKind::NotASerialLine:
        return start + "left aside: not a serial line (not a character device)";
    case TPortNoteKind::Held: {
        const std::string holder = note.Holder();
        return start + "left alone: " + (holder.empty() ? "another program holds it" : holder);
    }
    case TPortNoteKind::Refused:
        return start + "left aside: " +
               (note.Error ? DescribePortError(*note.Error, note.Port).Failure : std::string());
    case TPortNoteKind::ListeningFailed:
        return start + "left aside: listening failed: " + failure();
    case TPortNoteKind::PortListUnreadable:
        return start + "the port list cannot be read: " + failure();
    }
    return start;
}

std::string NoAnnouncementHint(const std::vector<std::string>& ports, int waitSeconds) {
    return "hint: no bootloader announced itself on " + JoinNames(ports) + " within " +
           std::to_string(waitSeconds) +
           " s. Check the device's power and cable, start its bootloader (reset the device), or "
           "give it longer with --wait.";
}

std::string ImageSizeProblem(const std::string& path, std::uint64_t size, bool pad) {
    const std::string start = std::string(Program) + ": \"" + path + "\" is ";
    const auto block = static_cast<std::uint64_t>(Protocol::BlockSize);
    if (size == 0)
        return start + "empty: there is nothing to flash";
    if (pad || size % block == 0)
        return {};
    const std::uint64_t blocks = BlocksOf(PaddedSize(size));
    const std::string hint = "\nhint: --pad fills its last block with 0xFF (erased flash) and "
                             "sends all " +
                             std::to_string(size) + " bytes, as " + std::to_string(blocks) +
                             (blocks == 1 ? " block of " : " blocks of ") + std::to_string(block) +
                             ".";
    if (BlocksOf(size) == 0)
        return start + std::to_string(size) + " bytes, less than one " + std::to_string(block) +
               "-byte block: none of it would be sent" + hint;
    return start + std::to_string(size) + " bytes, not a multiple of " + std::to_string(block) +
           ": its last " + std::to_string(size % block) + " bytes would not be sent" + hint;
}

std::string ImagePaddingNote(const std::string& path, std::uint64_t size) {
    const std::uint64_t padding = PaddedSize(size) - size;
    if (padding == 0)
        return {};
    return std::string(Program) + ": \"" + path + "\" is " + std::to_string(size) +
           " bytes: its last block is filled with " + std::to_string(padding) +
           " bytes of 0xFF (--pad), and " + std::to_string(PaddedSize(size)) + " bytes are sent";
}

std::vector<std::string> SessionMessages(const TSessionResult& session) {
    std::vector<std::string> messages;
    const std::string start = std::string(Program) + ": " + session.Port + ": ";
    if (session.Upload.PortError && !session.Interrupted)
        messages.push_back(PortErrorMessage(session.Port, *session.Upload.PortError));
    if (session.Failure)
        messages.push_back(start + session.Failure->What);
    if (session.RecordLost)
        messages.push_back(start +
                           "the flash record lost this session: " + session.RecordLost->What);
    return messages;
}

std::string OutcomeText(TOutcome outcome) {
    switch (outcome) {
    case TOutcome::Confirmed:
        return "SUCCESS";
    case TOutcome::RecordOnly:
        return "record shown";
    case TOutcome::Declined:
        return "flashed already";
    case TOutcome::NoAnnouncement:
    case TOutcome::NoReady:
        return "connection timeout";
    case TOutcome::WritingError:
        return "writing error";
    case TOutcome::NoConfirmation:
        return "no confirmation";
    case TOutcome::ImageUnreadable:
        return "image unreadable";
    case TOutcome::PortError:
        return "port error";
    case TOutcome::Interrupted:
        return "interrupted";
    case TOutcome::Failed:
        break;
    }
    return "failed";
}

std::vector<std::string> SummaryLines(const std::vector<TSessionResult>& sessions) {
    const std::string portTitle = "Port", resultTitle = "Result";
    std::size_t portWidth = portTitle.size(), resultWidth = resultTitle.size();
    for (const TSessionResult& session : sessions) {
        portWidth = std::max(portWidth, session.Port.size());
        resultWidth = std::max(resultWidth, OutcomeText(session.Outcome()).size());
    }
    std::vector<std::string> lines{PadRight(portTitle, portWidth + 2) +
                                   PadRight(resultTitle, resultWidth + 2) + "     Bytes  Seconds"};
    for (const TSessionResult& session : sessions) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%10llu %8.1f",
                      static_cast<unsigned long long>(session.Upload.BytesSent), session.Seconds);
        lines.push_back(PadRight(session.Port, portWidth + 2) +
                        PadRight(OutcomeText(session.Outcome()), resultWidth + 2) + numbers);
    }
    return lines;
}
