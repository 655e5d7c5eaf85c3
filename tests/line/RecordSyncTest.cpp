// The flash record's lines reach the disk: each append writes its line once and syncs it once,
// and a failure of either (a full disk, an I/O error) fails the append rather than losing the
// line unnoticed. This program replaces the C library's write() and fdatasync() with ones that
// count the calls on one descriptor, and fail them on request; every other call, and every call
// on another descriptor, goes to the real function.
#include "NamedRow.h"
#include "SimFixture.h"

#include "line/FlashRecord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The descriptor watched: the newest one opened on the record's path (-1: none).
std::atomic<int> gWatched{-1};
std::atomic<int> gWrites{0};     // non-empty writes on it
std::atomic<int> gSyncs{0};      // fdatasync() calls on it
std::atomic<int> gWriteError{0}; // non-empty writes on it fail with this, unless 0
std::atomic<int> gSyncError{0};  // fdatasync() on it fails with this, unless 0

using TWrite = ssize_t (*)(int, const void*, size_t);
using TSync = int (*)(int);

TWrite RealWrite() {
    static const auto real = reinterpret_cast<TWrite>(dlsym(RTLD_NEXT, "write"));
    return real;
}

TSync RealSync() {
    static const auto real = reinterpret_cast<TSync>(dlsym(RTLD_NEXT, "fdatasync"));
    return real;
}

// The descriptor that a TFlashRecord on path holds: the lowest free number, taken by the open
// that follows (this program opens no descriptors on other threads).
int NextDescriptor() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    return probe;
}

std::string Text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TFlashRecordEntry Entry(const std::string& port) {
    TFlashRecordEntry entry;
    entry.Host = "bench-3";
    entry.Port = port;
    entry.Outcome = TOutcome::Confirmed;
    return entry;
}

class RecordSyncTest : public testing::Test {
protected:
    void SetUp() override {
        gWrites = gSyncs = gWriteError = gSyncError = 0;
        gWatched = NextDescriptor();
    }
    void TearDown() override { gWatched = -1; }
    TTestFolder Dir;
};

TEST_F(RecordSyncTest, EveryLineIsWrittenOnceAndSyncedOnce) {
    TFlashRecord record(Dir / "flash.log");
    for (int i = 1; i <= 3; ++i) {
        // Appended: GCC 12 warns a false -Wrestrict at -O3 on "p" + std::string&&.
        record.Append(Entry(std::string("p").append(std::to_string(i))));
        EXPECT_EQ(gWrites, i);
        EXPECT_EQ(gSyncs, i) << "line " << i << " was not taken to the disk";
    }
}

struct TFailureCase {
    const char* Name;
    std::atomic<int>* Failing;
    int Error;
};

using kivo_test::PrintTo;

class RecordFailureTest : public RecordSyncTest,
                          public testing::WithParamInterface<TFailureCase> {};

TEST_P(RecordFailureTest, FailsTheAppend) {
    const TFailureCase& c = GetParam();
    TFlashRecord record(Dir / "flash.log");
    record.Append(Entry("before"));
    *c.Failing = c.Error;
    try {
        record.Append(Entry("lost"));
        ADD_FAILURE() << "a line that did not reach the disk went unnoticed";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), c.Error);
    }
    *c.Failing = 0;
    record.Append(Entry("after"));
    const std::string text = Text(Dir / "flash.log");
    EXPECT_NE(text.find("\"before\""), std::string::npos);
    EXPECT_NE(text.find("\"after\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Calls, RecordFailureTest,
                         testing::Values(TFailureCase{"FullDisk", &gWriteError, ENOSPC},
                                         TFailureCase{"WriteError", &gWriteError, EIO},
                                         TFailureCase{"SyncError", &gSyncError, EIO}),
                         kivo_test::RowName());

} // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    if (fd == gWatched && count > 0) {
        ++gWrites;
        if (const int error = gWriteError) {
            errno = error;
            return -1;
        }
    }
    return RealWrite()(fd, buffer, count);
}

extern "C" int fdatasync(int fd) {
    if (fd == gWatched) {
        ++gSyncs;
        if (const int error = gSyncError) {
            errno = error;
            return -1;
        }
    }
    return RealSync()(fd);
}
