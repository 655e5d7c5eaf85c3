// A folder of a test's own under the system's temporary folder, removed with what it holds; for
// tests that run on every platform (TTestFolder of SimFixture.h is POSIX's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

class TTestFolder {
public:
    TTestFolder() {
        std::random_device random;
        for (int tries = 0; tries < 100; ++tries) {
            FPath = std::filesystem::temp_directory_path() /
                    ("kivo-test-" + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(FPath)) {
                // The test's own, as mkdtemp makes it: another user sees nothing in it.
                std::filesystem::permissions(FPath, std::filesystem::perms::owner_all);
                return;
            }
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

// A folder of a test's own with an image in it: what a test that flashes starts from, on every
// platform. TDeviceBench (SimFixture.h) puts simulated devices beside it.
class TImageFolder : public TTestFolder {
public:
    // image's bytes as the file name in the folder.
    explicit TImageFolder(std::vector<std::uint8_t> image, const std::string& name = "image.kbf")
        : ImageData(std::move(image)),
          ImagePath(Write(name, std::string(ImageData.begin(), ImageData.end()))) {}

    const std::vector<std::uint8_t> ImageData;
    const std::filesystem::path ImagePath;
};
