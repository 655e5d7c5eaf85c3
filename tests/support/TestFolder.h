// A folder of a test's own under the system's temporary folder, removed with what it holds; for
// tests that run on every platform (TTempDir of SimFixture.h is POSIX's).
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

class TTestFolder {
public:
    TTestFolder() {
        std::random_device random;
        for (int tries = 0; tries < 100; ++tries) {
            FPath = std::filesystem::temp_directory_path() /
                    ("kivo-test-" + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(FPath))
                return;
        }
        throw std::runtime_error("no folder of its own for the test");
    }
    ~TTestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TTestFolder(const TTestFolder&) = delete;
    TTestFolder& operator=(const TTestFolder&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return FPath / name; }
    const std::filesystem::path& Path() const { return FPath; }

    // Writes bytes into the file name (folders on its way made), and returns its path.
    std::filesystem::path Write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path path = FPath / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

private:
    std::filesystem::path FPath;
};
