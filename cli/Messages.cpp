#include "Messages.h"

#include "line/Events.h"
#include "link/Link.h"
#include "link/NetPortName.h"
#include "link/Protocol.h"
#include "mqtt/MqttCodec.h"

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

std::string PortWaitingMessage(const std::string& port, const EComPort& error) {
    return std::string(Program) + ": waiting for " + port + " to appear (" +
           DescribePortError(error, port).Failure + ")";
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
    case TOutcome::SetAside:
        return "set aside";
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

std::string SessionResultText(const TSessionResult& session) {
    if (session.Decline && session.Decline->Kind == TDecline::NotForThisBoard)
        return "not for this board";
    if (session.Decline && session.Decline->Kind == TDecline::RecordIncomplete)
        return "record incomplete";
    if (session.Decline && session.Decline->Kind == TDecline::SerialsUsedUp)
        return "serials used up";
    return OutcomeText(session.Outcome());
}

std::string NotForThisBoardMessage(const TSessionResult& session) {
    if (!session.Decline || !session.Decline->Mismatch)
        return {};
    const TFieldMismatch& mismatch = *session.Decline->Mismatch;
    // A record cut short says nothing of the board itself: the words say it was not flashed.
    return std::string(Program) + ": " + session.Port + ": " +
           (mismatch.Value ? "" : "declined: ") + MismatchReasonText(mismatch);
}

std::string DeviceIdWords(const TSessionResult& session) {
    const TDeviceRecord* record = session.Record();
    if (record == nullptr)
        return "--------";
    const auto id = SentValue(*record, TBoardField::Identifier);
    return id ? DeviceIdText(*id) : NotSent;
}

std::vector<std::string> RecordLines(const TDeviceRecord& record) {
    // In the order of the record's display, which shows the boot version first.
    constexpr TBoardField Fields[] = {TBoardField::Identifier, TBoardField::BootVersion,
                                      TBoardField::HardwareVersion, TBoardField::MapSensor,
                                      TBoardField::Options};
    std::vector<std::string> lines = DeviceInfoLines(record.Info);
    for (std::size_t i = 0; i < lines.size() && i < std::size(Fields); ++i)
        if (!SentValue(record, Fields[i]))
            lines[i] = std::string(BoardFieldLabel(Fields[i])) + ": " + NotSent;
    return lines;
}

namespace {

// The forms of a broker's URL, with their ports where none is given.
const std::string UrlForms = "a broker is written mqtt://HOST[:PORT] (" + std::to_string(MqttPort) +
                             ") or mqtts://HOST[:PORT] (" + std::to_string(MqttsPort) +
                             ", TLS), an IPv6 HOST in brackets";

// How values of field are written, for a message about one that is not.
std::string ValueExample(TBoardField field) {
    switch (field) {
    case TBoardField::Identifier:
        return "as 12345678 or 12340000-1234FFFF";
    case TBoardField::Options:
        return "as 02";
    case TBoardField::BootVersion:
    case TBoardField::HardwareVersion:
    case TBoardField::MapSensor:
        break;
    }
    return "as 03 or 21-2F";
}

std::string TypeName(TRecipeProblem::TType type) {
    switch (type) {
    case TRecipeProblem::Object:
        return "an object ({...})";
    case TRecipeProblem::Array:
        return "a list ([...])";
    case TRecipeProblem::String:
        return "a text (\"...\")";
    case TRecipeProblem::WholeNumber:
        return "a whole number";
    case TRecipeProblem::Boolean:
        return "true or false";
    }
    return "";
}

} // namespace

std::string CriterionProblemText(TBoardField field, const TCriterionProblem& problem) {
    const std::string item = "\"" + problem.Item + "\"";
    const bool bits = field == TBoardField::Options;
    switch (problem.What) {
    case TCriterionProblem::Empty:
        return std::string(bits ? "no bits are given" : "a value is missing") +
               ": give them in hexadecimal, " + ValueExample(field);
    case TCriterionProblem::NotHexadecimal:
        return item + (bits ? " is no hexadecimal byte" : " is no hexadecimal value or range") +
               ": give " + (bits ? "it " : "them ") + ValueExample(field);
    case TCriterionProblem::TooLarge:
        return item + " is above " + BoardValueText(field, LargestValue(field)) + ", the largest " +
               std::string(BoardFieldLabel(field));
    case TCriterionProblem::Reversed:
        return item + " runs backwards: its first value is above its last";
    case TCriterionProblem::BothSetAndClear:
        return "bits " + problem.Item + " cannot be both set and clear";
    }
    return item;
}

std::string StampProblemText(const TStampProblem& problem,
                             const std::function<std::string(std::size_t)>& nameOf) {
    const std::string text = "\"" + problem.Text + "\"";
    const auto other = [&] { return nameOf ? nameOf(problem.Other) : std::string("another"); };
    switch (problem.What) {
    case TStampProblem::Malformed:
        return text + ": give SOURCE@OFFSET:ENCODING, as serial@0x7FF8:le4 or "
                      "crc32(0-0x7FFB)@0x7FFC:le4";
    case TStampProblem::UnknownSource:
        return text + " is no source: give serial, device_id, time, crc32 or sum16";
    case TStampProblem::UnknownEncoding:
        return text + " is no encoding: give le or be (a number of so many bytes), dec or hex " +
               "(so many ASCII digits), as le4 or dec8";
    case TStampProblem::NotANumber:
        return text + " is no number: give it in decimal, or in hexadecimal after 0x";
    case TStampProblem::SizeOutOfRange:
        return "a field of " + std::to_string(problem.Number) +
               " bytes: this encoding takes 1 to " + std::to_string(problem.High);
    case TStampProblem::TooNarrow:
        return "too narrow for every value it may take: it needs " + std::to_string(problem.Low) +
               " bytes at least";
    case TStampProblem::RangeMissing:
        return "a check value needs the range it is computed over: from and to";
    case TStampProblem::RangeNotTaken:
        return "only a check value (crc32, sum16) is computed over a range";
    case TStampProblem::RangeBackwards:
        return "its range runs backwards: its first byte is above its last";
    case TStampProblem::OutsideImage:
        return std::string(problem.InRange ? "its range" : "it") +
               " ends past the end of the image, which has " + std::to_string(problem.Number) +
               " bytes as sent";
    case TStampProblem::Overlaps:
        return "it overlaps " + other() + ": a byte holds one stamp";
    case TStampProblem::CoversItself:
        return "its range holds its own place: a check value cannot cover itself";
    case TStampProblem::CoversLater:
        return "its range holds the place of " + other() +
               ", a check value computed after it: give that one first";
    case TStampProblem::NoSerials:
        return "it writes a serial number, and no serial numbers are given";
    case TStampProblem::SerialsUnused:
        return "serial numbers are given, and no stamp writes them";
    case TStampProblem::ValueTooLarge:
        return "it cannot hold " + std::to_string(problem.Number);
    }
    return text;
}

std::string SerialsProblemText(const TSerialsProblem& problem) {
    switch (problem.What) {
    case TSerialsProblem::Malformed:
        return "give FIRST-LAST or FIRST-LAST/STEP in decimal, as 1000-1999";
    case TSerialsProblem::Backwards:
        return "the range runs backwards: its first number is above its last";
    case TSerialsProblem::ZeroStep:
        return "a step of 0 would give one number again and again";
    case TSerialsProblem::TooLarge:
        return "a number is above " + std::to_string(LargestSerial) +
               ", the largest serial number that JSON readers keep exact";
    }
    return {};
}

std::string SerialsUsedUpMessage(const TSessionResult& session) {
    if (!session.Decline || !session.Decline->Serials)
        return {};
    return std::string(Program) + ": " + session.Port + ": " +
           SerialsUsedUpText(*session.Decline->Serials);
}

std::string RecipeProblemMessage(const std::string& file, const TRecipeProblem& problem) {
    const std::string start = std::string(Program) + ": " + file;
    const std::string at = start + ": " + (problem.Path.empty() ? "" : problem.Path + ": ");
    const std::string text = "\"" + problem.Text + "\"";
    switch (problem.What) {
    case TRecipeProblem::Unreadable:
        return std::string(Program) + ": cannot read the recipe \"" + file +
               "\": " + problem.Detail;
    case TRecipeProblem::NotJson:
        if (problem.Line == 0)
            return start + ": not JSON: " + problem.Detail;
        return start + ":" + std::to_string(problem.Line) + ":" + std::to_string(problem.Column) +
               ": not JSON: " + problem.Detail;
    case TRecipeProblem::Missing:
        return at + "missing: every recipe gives it";
    case TRecipeProblem::UnknownKey:
        return at + "no such key: " + (problem.Detail.empty() ? "a recipe" : problem.Detail) +
               " takes " + problem.Text;
    case TRecipeProblem::DuplicateKey:
        return at + "given twice: the second would replace the first";
    case TRecipeProblem::WrongType:
        return at + (problem.Path.empty() ? "a recipe is " : "must be ") +
               TypeName(problem.Expected);
    case TRecipeProblem::UnknownVersion:
        return at + "version " + std::to_string(problem.Number) +
               " is not one that this kivo-flash reads (" + std::to_string(RecipeVersion) + ")";
    case TRecipeProblem::OutOfRange:
        return at + std::to_string(problem.Number) + " is out of range: from " +
               std::to_string(problem.Low) + " to " + std::to_string(problem.High);
    case TRecipeProblem::EmptyText:
        return at + "is empty";
    case TRecipeProblem::ControlCharacter:
        return at + "holds a control character (a line end, a tab, ...)";
    case TRecipeProblem::EmptyList:
        return at + "an empty list takes nothing: leave the key out to take any";
    case TRecipeProblem::NotASha256:
        return at + text + " is no SHA-256: give its 64 hexadecimal digits";
    case TRecipeProblem::UnknownMode:
        return at + text + " is no mode: give \"station\" or \"one-shot\"";
    case TRecipeProblem::BadCriterion:
        return at + CriterionProblemText(problem.Field, problem.Criterion);
    case TRecipeProblem::GivenTwice:
        return at + problem.Text + " is given twice";
    case TRecipeProblem::ImageUnreadable:
        return start + ": cannot read the image \"" + problem.File + "\": " + problem.Detail;
    case TRecipeProblem::BadStamp:
        return at + StampProblemText(problem.Stamp);
    case TRecipeProblem::BadSerials:
        return at + SerialsProblemText(problem.Serials);
    case TRecipeProblem::ImageDiffers:
        return start + ": the image \"" + problem.File + "\" is not the recipe's: its SHA-256 is " +
               problem.Sha256Actual + ", the recipe's " + problem.Sha256Expected;
    }
    return start;
}

std::string RecipeWriteProblemMessage(const std::string& file, const TRecipeWriteProblem& problem) {
    const std::string start = std::string(Program) + ": the recipe \"" + file + "\" ";
    switch (problem.What) {
    case TRecipeWriteProblem::Exists:
        return start + "exists already: remove it first, or name another";
    case TRecipeWriteProblem::CannotLook:
        return start + "cannot be looked for: " + problem.Detail;
    case TRecipeWriteProblem::NotWritten:
        return start + "cannot be written";
    case TRecipeWriteProblem::ReadBack:
        return RecipeProblemMessage(file, problem.Problem);
    }
    return start + "cannot be written";
}

std::string PortChoiceProblemText(const std::string& text, const TPortChoiceProblem& problem) {
    // What --port takes, for a message about a value it does not.
    constexpr const char* AcceptedForms =
        "give a port (ttyUSB0, /dev/ttyACM0, COM3, rfc2217://HOST:PORT, socket://HOST:PORT) or a "
        "filter (auto, usb:VID[:PID], by-id:PATTERN, glob:PATTERN)";
    const std::string value = "\"" + text + "\": ";
    switch (problem.What) {
    case TPortChoiceProblem::Empty:
        return std::string("a port cannot be empty: ") + AcceptedForms;
    case TPortChoiceProblem::UnknownScheme:
        return value + "\"" + problem.Scheme +
               ":\" is no kind of port that kivo-flash knows: " + AcceptedForms +
               " (a path with a colon in it: ./NAME)";
    case TPortChoiceProblem::BadUsbIds:
        return value + "give the USB vendor, and maybe the product, as hexadecimal numbers: " +
               "usb:0403 or usb:0403:6001";
    case TPortChoiceProblem::EmptyPattern:
        return value + "a pattern must follow";
    case TPortChoiceProblem::MalformedNetworkName:
        return value + problem.NetworkProblem;
    }
    return value + AcceptedForms;
}

std::vector<std::string> SummaryLines(const std::vector<TSessionResult>& sessions) {
    const std::string portTitle = "Port", resultTitle = "Result";
    std::size_t portWidth = portTitle.size(), resultWidth = resultTitle.size();
    for (const TSessionResult& session : sessions) {
        portWidth = std::max(portWidth, session.Port.size());
        resultWidth = std::max(resultWidth, SessionResultText(session).size());
    }
    std::vector<std::string> lines{PadRight(portTitle, portWidth + 2) +
                                   PadRight(resultTitle, resultWidth + 2) + "     Bytes  Seconds"};
    for (const TSessionResult& session : sessions) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%10llu %8.1f",
                      static_cast<unsigned long long>(session.Upload.BytesSent), session.Seconds);
        lines.push_back(PadRight(session.Port, portWidth + 2) +
                        PadRight(SessionResultText(session), resultWidth + 2) + numbers);
    }
    return lines;
}

std::string MqttUrlProblemText(const std::string& text, const TMqttUrlProblem& problem) {
    const std::string value = "\"" + text + "\": ";
    switch (problem.What) {
    case TMqttUrlProblem::NotMqtt:
        return value + "not a broker's URL; " + UrlForms;
    case TMqttUrlProblem::NoHost:
        return value + "no host; " + UrlForms;
    case TMqttUrlProblem::BadHost:
        return value + "\"" + problem.Text + "\"" + " is no host name or address; " + UrlForms;
    case TMqttUrlProblem::Ipv6Brackets:
        return value + "an IPv6 address goes in brackets; " + UrlForms;
    case TMqttUrlProblem::BadPort:
        return value + "the port " + "\"" + problem.Text + "\"" + " is not from 1 to 65535";
    case TMqttUrlProblem::SomethingAfter:
        return value + "nothing may follow the host and port, but " + "\"" + problem.Text + "\"" +
               " does";
    case TMqttUrlProblem::Password:
        return "the broker's password is not taken from the command line, where others see it: "
               "put \"USER:PASSWORD\" in a file for --mqtt-credentials FILE, or the password in " +
               std::string(MqttPasswordVariable) + " (and the user in the URL or " +
               MqttUserVariable + ")";
    }
    return value + UrlForms;
}

std::string MqttTopicProblem(const std::string& topic) {
    if (!IsPublishTopic(topic))
        return "\"" + topic +
               "\" is no topic to publish under: it must be UTF-8 text without "
               "\"+\" or \"#\"";
    if (topic.front() == '/' || topic.back() == '/' || topic.find("//") != std::string::npos)
        return "\"" + topic +
               "\" has an empty level: levels are joined by one \"/\", as in "
               "kivo/bench-3";
    return "";
}
