#include "Decline.h"

std::string_view BoardFieldName(TBoardField field) {
    switch (field) {
    case TBoardField::Identifier:
        return "device_id";
    case TBoardField::BootVersion:
        return "boot_version";
    case TBoardField::HardwareVersion:
        return "hw_version";
    case TBoardField::MapSensor:
        return "map_sensor";
    case TBoardField::Options:
        return "options";
    }
    return "";
}

std::string_view DeclineKindName(TDecline::TKind kind) {
    switch (kind) {
    case TDecline::FlashedAlready:
        return "flashed-already";
    case TDecline::NotForThisBoard:
        return "not-for-this-board";
    case TDecline::SetAside:
        return "retries-used-up";
    case TDecline::SerialsUsedUp:
        return "serials-used-up";
    }
    return "";
}

std::string SetAsideReasonText(int failures) {
    return "set aside: its upload failed " + std::to_string(failures) + " times in a row";
}
