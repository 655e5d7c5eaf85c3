// kivo-flash's words for people: port errors and their hints, the image's size, how a device's
// session ended, the summary of several devices.
#pragma once

#include "line/BoardCriteria.h"
#include "line/Candidates.h"
#include "line/Outcome.h"
#include "line/PortNote.h"
#include "line/Recipe.h"
#include "link/ComPort.h"
#include "link/PortError.h"
#include "mqtt/MqttUrl.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The program's name, which starts every message.
inline constexpr const char* Program = "kivo-flash";

// Where to read more, after a usage error.
inline constexpr const char* MoreHelp = "Run 'kivo-flash --help' for more.";

// Where to find the ports that are there, for a port that is not.
inline constexpr const char* ListPortsAdvice =
    "kivo-flash --list-ports shows the serial ports of this machine.";

// The message for a refused operation on port: "kivo-flash: PORT: " and the failure as the
// platform words it, then a line "hint: ..." where the user can do something about it (for a
// local port that is not there, ListPortsAdvice too).
std::string PortErrorMessage(const std::string& port, const TPortErrorText& error);
std::string PortErrorMessage(const std::string& port, const EComPort& error);

// A port left alone or aside, or a port list that cannot be read: "kivo-flash: PORT: left
// alone: held by screen, PID 7".
std::string NoteMessage(const TPortNote& note);
// A station's port that is not there, as error says: "kivo-flash: waiting for ttyUSB3 to appear
// (cannot open /dev/ttyUSB3: No such file or directory (errno 2))".
std::string PortWaitingMessage(const std::string& port, const EComPort& error);

// What to check when a bootloader did not announce itself within waitSeconds, for ports (one
// or several): power, cable, starting the bootloader, a longer --wait.
std::string NoAnnouncementHint(const std::vector<std::string>& ports, int waitSeconds);

// Why the image at path, of size bytes, cannot be flashed whole as it is (only whole 64-byte
// blocks are sent), with a hint on --pad; "" when it can. pad: --pad was given.
std::string ImageSizeProblem(const std::string& path, std::uint64_t size, bool pad);
// What --pad does to the image at path, of size bytes, or "" when it needs no filling.
std::string ImagePaddingNote(const std::string& path, std::uint64_t size);

// What went wrong around a device's session, for standard error: its port error with the hint,
// an unexpected failure, a lost record line; none when nothing did.
std::vector<std::string> SessionMessages(const TSessionResult& session);

// How a session ended, for people: "SUCCESS", "connection timeout", "port error", ...
std::string OutcomeText(TOutcome outcome);
// How session ended, for people: OutcomeText, or why its board was declined.
std::string SessionResultText(const TSessionResult& session);

// Why session's board was declined as not the image's: "kivo-flash: PORT: not for this board:
// HW Version 04, the image is for 03", "kivo-flash: PORT: declined: its record has 4 bytes: no
// HW Version"; "" for any other session.
std::string NotForThisBoardMessage(const TSessionResult& session);

// What people read for a field of the record that the board did not send.
inline constexpr const char* NotSent = "not sent";
// The session's device identifier for people: "12345678"; NotSent where its record stops
// before the identifier; "--------" before its record was read.
std::string DeviceIdWords(const TSessionResult& session);
// The record's five lines as the record's display shows them ("HW Version: 03"), a field that
// the record does not reach as NotSent ("HW Version: not sent").
std::vector<std::string> RecordLines(const TDeviceRecord& record);

// What is wrong with a requirement on field (an option's value, a recipe's item).
std::string CriterionProblemText(TBoardField field, const TCriterionProblem& problem);

// What is wrong with a stamp, or with an image's stamps together: "overlaps --stamp ...".
// nameOf names another stamp by its index: its --stamp text, or its place in a recipe.
std::string StampProblemText(const TStampProblem& problem,
                             const std::function<std::string(std::size_t)>& nameOf = {});
// What is wrong with a --serials text, or a recipe's serial numbers.
std::string SerialsProblemText(const TSerialsProblem& problem);

// Why session's board got no image because its serial numbers are used up: "kivo-flash: PORT:
// serial numbers used up: every one of 1000 to 1999 is given"; "" for any other session.
std::string SerialsUsedUpMessage(const TSessionResult& session);

// The environment's variables that hold the broker's login, where no file does.
inline constexpr const char* MqttUserVariable = "KIVO_MQTT_USER";
inline constexpr const char* MqttPasswordVariable = "KIVO_MQTT_PASSWORD";
// What is wrong with the broker's URL text, in kivo-flash's words; the forms it takes follow.
std::string MqttUrlProblemText(const std::string& text, const TMqttUrlProblem& problem);
// What is wrong with a topic given to --mqtt-topic; "" when nothing is.
std::string MqttTopicProblem(const std::string& topic);

// What is wrong with text as a port or a filter (a --port value, a recipe's port).
std::string PortChoiceProblemText(const std::string& text, const TPortChoiceProblem& problem);

// What is wrong with the recipe in file: "kivo-flash: " and the file, the place (line and
// column, or the key) and the fault.
std::string RecipeProblemMessage(const std::string& file, const TRecipeProblem& problem);
// Why the recipe file was not written: "kivo-flash: the recipe "FILE" exists already: ...".
std::string RecipeWriteProblemMessage(const std::string& file, const TRecipeWriteProblem& problem);

// The summary table of several devices' sessions: port, result, bytes sent, seconds.
std::vector<std::string> SummaryLines(const std::vector<TSessionResult>& sessions);

// names joined by ", ".
std::string JoinNames(const std::vector<std::string>& names);
// text followed by blanks up to width columns.
std::string PadRight(std::string text, std::size_t width);
