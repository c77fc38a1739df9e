#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// Settings shared by the programs of one user, kept as one JSON object in
// <container>/defaults.json.
//
// Every read goes to the file, so a value another program wrote is seen at
// once. Every change is a read-modify-write of the whole file under an
// exclusive flock on <container>/defaults.json.lock, written through a
// temporary file and a rename: readers never see a half-written file, and
// writers in other threads or processes that change other keys at the same
// time lose nothing.
//
// A getter gives nothing when the key is missing or holds another type. Data
// is kept as base64 text. A file that is not a JSON object reads as empty; the
// next change first moves it aside to defaults.json.corrupt, so its content is
// never silently overwritten. Changes throw std::system_error when the file
// cannot be written.
//
// Safe from any thread; holds no state besides the folder.
class SharedDefaults {
  public:
    explicit SharedDefaults(std::filesystem::path container);

    const std::filesystem::path& file() const { return file_; }
    // Which settings file there is now, as one stat tells it: every change
    // replaces the file, so an unchanged stamp means unchanged settings, and
    // a reader asked often reads them again only when the stamp moves.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        time_t seconds = 0;
        long nanoseconds = 0;
        bool exists = false;
        bool operator==(const Stamp&) const = default;
    };
    Stamp stamp() const {
        struct stat info {};
        if (::stat(file_.c_str(), &info) != 0) return {};
        return {info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, true};
    }

    std::optional<std::string> getString(std::string_view key) const;
    std::optional<bool> getBool(std::string_view key) const;
    std::optional<std::int64_t> getInteger(std::string_view key) const;
    std::optional<double> getDouble(std::string_view key) const;
    std::optional<Bytes> getData(std::string_view key) const;
    std::optional<nlohmann::json> getValue(std::string_view key) const;
    // Every key and value at once.
    nlohmann::json snapshot() const;
    // A value as getInteger and getDouble take it, for one read from a
    // snapshot: nothing when missing or of another kind.
    static std::optional<std::int64_t> integerOf(const std::optional<nlohmann::json>& value);
    static std::optional<double> doubleOf(const std::optional<nlohmann::json>& value);

    void setString(std::string_view key, std::string_view value);
    void setBool(std::string_view key, bool value);
    void setInteger(std::string_view key, std::int64_t value);
    void setDouble(std::string_view key, double value);
    void setData(std::string_view key, ByteView value);
    void setValue(std::string_view key, const nlohmann::json& value);
    void remove(std::string_view key);
    // A read-modify-write of one key under the same lock as every change, so
    // a value that another thread or program changes meanwhile is not lost:
    // `change` gets the stored value (nothing when the key is missing) and
    // answers the new one, or nothing to remove the key. Nothing is written
    // when the answer equals what is stored. `change` must not touch these
    // defaults itself.
    using Change = std::function<std::optional<nlohmann::json>(const std::optional<nlohmann::json>&)>;
    void update(std::string_view key, const Change& change);

  private:
    void change(std::string_view key, const nlohmann::json* value);

    std::filesystem::path container_;
    std::filesystem::path file_;
    std::filesystem::path lockFile_;
};

}  // namespace tarnu
