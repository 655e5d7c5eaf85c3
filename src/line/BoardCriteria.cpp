#include "BoardCriteria.h"

#include "text/Text.h"

#include <charconv>
#include <utility>

namespace {

bool Takes(const TValueRanges& ranges, std::uint32_t value) {
    if (ranges.empty())
        return true;
    for (const TValueRange& range : ranges)
        if (range.First <= value && value <= range.Last)
            return true;
    return false;
}

std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A whole hexadecimal number up to largest: nullopt when text is none, else the value, or
// TooLarge's problem.
std::optional<std::variant<std::uint32_t, TCriterionProblem>>
ParseHex(std::string_view text, std::uint32_t largest, std::string_view item) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 16);
    if (text.empty() || stop != end || error == std::errc::invalid_argument)
        return std::nullopt;
    if (error == std::errc::result_out_of_range || value > largest)
        return TCriterionProblem{TCriterionProblem::TooLarge, std::string(item)};
    return static_cast<std::uint32_t>(value);
}

} // namespace

bool TBoardCriteria::Empty() const {
    return HardwareVersions.empty() && BootVersions.empty() && Identifiers.empty() &&
           MapSensors.empty() && Options.Set == 0 && Options.Clear == 0;
}

const TValueRanges& RangesOf(const TBoardCriteria& criteria, TBoardField field) {
    switch (field) {
    case TBoardField::Identifier:
        return criteria.Identifiers;
    case TBoardField::BootVersion:
        return criteria.BootVersions;
    case TBoardField::MapSensor:
        return criteria.MapSensors;
    case TBoardField::HardwareVersion:
    case TBoardField::Options:
        break;
    }
    return criteria.HardwareVersions;
}

TValueRanges& RangesOf(TBoardCriteria& criteria, TBoardField field) {
    return const_cast<TValueRanges&>(RangesOf(std::as_const(criteria), field));
}

std::size_t RecordBytesFor(TBoardField field) {
    switch (field) {
    case TBoardField::Identifier:
        return 4;
    case TBoardField::HardwareVersion:
        return 5;
    case TBoardField::BootVersion:
        return 6;
    case TBoardField::MapSensor:
        return 7;
    case TBoardField::Options:
        break;
    }
    return DeviceInfoSize;
}

std::optional<std::uint32_t> SentValue(const TDeviceRecord& record, TBoardField field) {
    if (record.Bytes.size() < RecordBytesFor(field))
        return std::nullopt;
    const TDeviceInfo& info = record.Info;
    switch (field) {
    case TBoardField::Identifier:
        return info.Id;
    case TBoardField::BootVersion:
        return info.BootVersion;
    case TBoardField::MapSensor:
        return info.MapSensor;
    case TBoardField::Options:
        return info.Options;
    case TBoardField::HardwareVersion:
        break;
    }
    return info.HardwareVersion;
}

namespace {

TFieldMismatch MismatchOf(TBoardField field, const TDeviceRecord& record,
                          const TValueRanges& allowed, const TOptionBits& bits) {
    TFieldMismatch mismatch{field, SentValue(record, field), allowed, bits};
    if (!mismatch.Value) {
        mismatch.RecordBytes = record.Bytes.size();
        mismatch.RecordLength = record.Length;
    }
    return mismatch;
}

} // namespace

std::optional<TFieldMismatch> CheckBoard(const TBoardCriteria& criteria,
                                         const TDeviceRecord& record) {
    for (const TBoardField field : RangeFields) {
        const TValueRanges& ranges = RangesOf(criteria, field);
        if (ranges.empty())
            continue;
        const auto value = SentValue(record, field);
        if (!value || !Takes(ranges, *value))
            return MismatchOf(field, record, ranges, {});
    }
    const TOptionBits& bits = criteria.Options;
    if (bits.Set == 0 && bits.Clear == 0)
        return std::nullopt;
    const auto options = SentValue(record, TBoardField::Options);
    if (!options || (*options & bits.Set) != bits.Set || (*options & bits.Clear) != 0)
        return MismatchOf(TBoardField::Options, record, {}, bits);
    return std::nullopt;
}

std::optional<TDecline> DeclineByCriteria(const TBoardCriteria& criteria,
                                          const TDeviceRecord& record) {
    auto mismatch = CheckBoard(criteria, record);
    if (!mismatch)
        return std::nullopt;
    const TDecline::TKind kind =
        mismatch->Value ? TDecline::NotForThisBoard : TDecline::RecordIncomplete;
    return TDecline{kind, std::move(mismatch)};
}

std::optional<TDecline> DeclineWithout(TBoardField field, const TDeviceRecord& record) {
    if (SentValue(record, field))
        return std::nullopt;
    TDecline decline;
    decline.Kind = TDecline::RecordIncomplete;
    decline.Mismatch = MismatchOf(field, record, {}, {});
    return decline;
}

std::uint32_t LargestValue(TBoardField field) {
    return field == TBoardField::Identifier ? 0xFFFFFFFFu : 0xFFu;
}

std::variant<TValueRange, TCriterionProblem> ParseValueRange(TBoardField field,
                                                             std::string_view text) {
    const std::string_view item = Trimmed(text);
    if (item.empty())
        return TCriterionProblem{TCriterionProblem::Empty, std::string(text)};
    const std::size_t dash = item.find('-');
    const std::string_view first = item.substr(0, dash);
    const std::string_view last = dash == std::string_view::npos ? first : item.substr(dash + 1);
    TValueRange range;
    for (auto [part, value] : {std::pair{first, &range.First}, std::pair{last, &range.Last}}) {
        const auto parsed = ParseHex(part, LargestValue(field), item);
        if (!parsed)
            return TCriterionProblem{TCriterionProblem::NotHexadecimal, std::string(item)};
        if (const auto* problem = std::get_if<TCriterionProblem>(&*parsed))
            return *problem;
        *value = std::get<std::uint32_t>(*parsed);
    }
    if (range.First > range.Last)
        return TCriterionProblem{TCriterionProblem::Reversed, std::string(item)};
    return range;
}

std::variant<TValueRanges, TCriterionProblem> ParseValueRanges(TBoardField field,
                                                               std::string_view text) {
    TValueRanges ranges;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        auto range = ParseValueRange(field, text.substr(start, comma - start));
        if (const auto* problem = std::get_if<TCriterionProblem>(&range))
            return *problem;
        ranges.push_back(std::get<TValueRange>(range));
        if (comma == std::string_view::npos)
            return ranges;
        start = comma + 1;
    }
}

std::variant<std::uint8_t, TCriterionProblem> ParseOptionBits(std::string_view text) {
    const std::string_view item = Trimmed(text);
    if (item.empty())
        return TCriterionProblem{TCriterionProblem::Empty, std::string(text)};
    const auto parsed = ParseHex(item, 0xFF, item);
    if (!parsed)
        return TCriterionProblem{TCriterionProblem::NotHexadecimal, std::string(item)};
    if (const auto* problem = std::get_if<TCriterionProblem>(&*parsed))
        return *problem;
    return static_cast<std::uint8_t>(std::get<std::uint32_t>(*parsed));
}

std::optional<TCriterionProblem> OptionBitsProblem(const TOptionBits& bits) {
    if ((bits.Set & bits.Clear) == 0)
        return std::nullopt;
    return TCriterionProblem{TCriterionProblem::BothSetAndClear,
                             HexNumber(bits.Set & bits.Clear, 2)};
}

std::string_view BoardFieldLabel(TBoardField field) {
    switch (field) {
    case TBoardField::Identifier:
        return "ID";
    case TBoardField::BootVersion:
        return "Boot Version";
    case TBoardField::HardwareVersion:
        return "HW Version";
    case TBoardField::MapSensor:
        return "MAP Sensor";
    case TBoardField::Options:
        return "Options";
    }
    return "";
}

std::string BoardValueText(TBoardField field, std::uint32_t value) {
    if (field == TBoardField::Identifier)
        return DeviceIdText(value);
    return HexNumber(static_cast<std::uint8_t>(value), 2);
}

std::string RangesText(TBoardField field, const TValueRanges& ranges) {
    std::string text;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0)
            text += i + 1 == ranges.size() ? " or " : ", ";
        const TValueRange& range = ranges[i];
        text += BoardValueText(field, range.First);
        // Appended apart: GCC 12's -O3 takes "-" + a temporary for an overlapping copy.
        if (range.Last != range.First)
            text.append("-").append(BoardValueText(field, range.Last));
    }
    return text;
}

std::string OptionBitsText(const TOptionBits& bits) {
    std::string text;
    if (bits.Set != 0)
        text = HexNumber(bits.Set, 2) + " set";
    if (bits.Clear != 0)
        text += (text.empty() ? "" : ", ") + HexNumber(bits.Clear, 2) + " clear";
    return text;
}

std::string RequiredText(const TFieldMismatch& mismatch) {
    if (mismatch.Field == TBoardField::Options)
        return OptionBitsText(mismatch.Bits);
    return RangesText(mismatch.Field, mismatch.Allowed);
}

std::string MismatchText(const TFieldMismatch& mismatch) {
    const std::string label(BoardFieldLabel(mismatch.Field));
    if (!mismatch.Value) {
        const std::size_t bytes = mismatch.RecordBytes;
        std::string has = "its record ";
        if (bytes < mismatch.RecordLength)
            has += "has " + std::to_string(bytes) + " of " + std::to_string(mismatch.RecordLength) +
                   " bytes";
        else if (bytes == 0)
            has += "is empty";
        else
            has += "has " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
        return has + ": no " + label;
    }
    std::string value = BoardValueText(mismatch.Field, *mismatch.Value);
    // A sensor's code means little to people without the name the record's display gives it.
    if (mismatch.Field == TBoardField::MapSensor)
        value += " (" + MapSensorText(static_cast<std::uint8_t>(*mismatch.Value)) + ")";
    return label + " " + value + ", the image is for " + RequiredText(mismatch);
}

std::string MismatchReasonText(const TFieldMismatch& mismatch) {
    if (!mismatch.Value)
        return MismatchText(mismatch);
    return "not for this board: " + MismatchText(mismatch);
}
