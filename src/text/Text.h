// Small texts that every layer writes alike: bytes and numbers in hexadecimal, UTC time stamps
// and seconds to the millisecond. Below the serial layer, so that each layer above writes them
// from here, once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Which digits hexadecimal text uses for 10 to 15.
enum class THexCase { Upper, Lower };

// The bytes as hexadecimal digits, two a byte: "0A1B".
std::string HexText(std::span<const std::uint8_t> bytes, THexCase letters = THexCase::Upper);

// value in hexadecimal, at least width digits (zeros in front), more where it needs them:
// HexNumber(3, 2) is "03", HexNumber(0x403, 4, THexCase::Lower) "0403".
std::string HexNumber(std::uint64_t value, std::size_t width, THexCase letters = THexCase::Upper);

// Seconds to the millisecond, as the events and the records give them.
double RoundedSeconds(double seconds);

// when in UTC as ISO 8601 with milliseconds: "2026-12-15T09:30:00.125Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point when);
// The time that text, written as UtcTimestamp writes it, gives; none for any other text, or a
// time outside 1970 to 2200 (the system clock holds no more in nanoseconds).
std::optional<std::chrono::system_clock::time_point> UtcTimeOf(const std::string& text);
