// What the benchmarks share: figures printed as "name: value" lines, spreads of samples, child
// processes with their resource use, and the wire limit of the bootloader's protocol.
#pragma once

#include "CommandLine.h"
#include "SimDevice.h"

#include <chrono>
#include <cstdint>
#include <streambuf>
#include <string>
#include <vector>

// Takes every character and keeps none: an output with the cost of formatting it.
class TNullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Prints "name: value" with the given number of decimals, at once (the figures of a long run
// appear as they are measured).
void Figure(const std::string& name, double value, int decimals = 1);
void Figure(const std::string& name, const std::string& value);

// The median and the 99th percentile (nearest rank) of samples; both 0 for no samples.
struct TSpread {
    double Median = 0;
    double P99 = 0;
};
TSpread Spread(std::vector<double> samples);
double Median(std::vector<double> samples);

// Seconds a transfer of blocks 64-byte blocks takes at bitsPerSecond when nothing but the line
// costs time: each block is 65 bytes out (the block and its checksum) and one byte back (the
// "K" that asks for the next block, or the final "F"), 10 bits a byte.
double WireLimitSeconds(int blocks, long bitsPerSecond);

// Seconds from the device's "K" for block 1 to its "F", on the device's clock; throws
// std::runtime_error when the session did not finish.
double TransferSeconds(const TSimSession& session);

// The median time from one of the device's "K" to its next "K" (or its "F"), in seconds: a block's
// time in a transfer, without the blocks that a busy machine held up.
double MedianBlockSeconds(const TSimSession& session);

// Adds to samples, for each block of the session, the microseconds from the device's "K" to the
// first byte of the block it asked for: the whole way there and back.
void AddRoundTrips(const TSimSession& session, std::vector<double>& samples);

// The one finished session of device, after waiting up to timeout for it to end; throws
// std::runtime_error when there is none or the image came with checksum errors.
TSimSession FinishedSession(TSimDevice& device, std::chrono::milliseconds timeout);

// Processor time of this process so far (every thread, user and system), in seconds.
double ProcessCpuSeconds();

// A child process run to its end with its output discarded, and what it cost.
struct TChildRun {
    int ExitStatus = -1;      // -1 when a signal ended it
    double Seconds = 0;       // wall time from start to end
    double CpuSeconds = 0;    // user and system time of the child
    long PeakResidentKiB = 0; // the child's highest resident set size
};
// Runs program with args; throws std::runtime_error when it cannot be started.
TChildRun RunChild(const std::string& program, const std::vector<std::string>& args);

// Uploads image into device with kivo-flash's own code (TFlashRun, its output into nothing), on
// a thread of this process, and returns the device's account of it. In the same process as the
// device, so that the loader is compared with the window and with a bare host under the same
// cost of the pseudo-terminal. Throws std::runtime_error when the upload fails.
TSimSession FlashInProcess(TSimDevice& device, const std::string& image, long bitsPerSecond);
// The same with options of the caller's, which InProcessOptions gives before the caller adds to
// them.
TSimSession FlashInProcess(TSimDevice& device, const TFlashOptions& options);
// kivo-flash's options for an upload of image into device at bitsPerSecond.
TFlashOptions InProcessOptions(const TSimDevice& device, const std::string& image,
                               long bitsPerSecond);

// A device that answers at once (pace 0) or imitates a line of pace bit/s, takes blocks blocks
// and then sends "F".
TSimOptions DeviceOptions(int blocks, long pace = 0);
