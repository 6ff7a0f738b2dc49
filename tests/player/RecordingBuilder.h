#pragma once

// Writes small .as2 files for the player's tests.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class RecordingBuilder {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The header marker, the big-endian length and the text.
    RecordingBuilder& header(const std::string& text) {
        bytes.push_back(0xFF);
        bytes.push_back(static_cast<std::uint8_t>(text.size() >> 8));
        bytes.push_back(static_cast<std::uint8_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // One record: ten digits of seconds, three of milliseconds, the length.
    RecordingBuilder& record(std::int64_t seconds, int ms, const Bytes& payload) {
        char time[16];
        std::snprintf(time, sizeof time, "%010lld%03d", static_cast<long long>(seconds), ms);
        return record(std::string(time, 13), payload);
    }
    // A record with the 13 time bytes as given.
    RecordingBuilder& record(const std::string& timeField, const Bytes& payload) {
        bytes.insert(bytes.end(), timeField.begin(), timeField.end());
        bytes.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        bytes.push_back(static_cast<std::uint8_t>(payload.size()));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    RecordingBuilder& raw(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    void write(const std::filesystem::path& file) const {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    Bytes bytes;
};
