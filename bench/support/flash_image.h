#pragma once
// What the SPI flash benchmarks share: a random image file to program, and
// durations as seconds for their figures.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace korvan::bench {

// Writes `size` random bytes (the same ones every run) to a file of its own
// in the temporary folder and returns its path; the caller removes it.
inline std::string write_random_image(std::size_t size, const std::string& name) {
    const auto path =
        std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".bin");
    std::mt19937 random(1);
    std::vector<char> image(size);
    for (auto& byte : image)
        byte = static_cast<char>(random() % 255);
    std::ofstream(path, std::ios::binary)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
    return path.string();
}

inline double seconds(std::chrono::nanoseconds t) {
    return std::chrono::duration<double>(t).count();
}

}  // namespace korvan::bench
