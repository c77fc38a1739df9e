/*
 * Each getter loads and parses the whole file anew, picks one key and checks its kind. All setters
 * and `remove` go through `change` into `update`, the one place that writes: it holds a ChangeLock
 * while it loads, asks its callback for the new value and replaces the file. Readers take no lock
 * and rely on the file being replaced whole. Data passes through the base64 pair, as JSON has no
 * type for bytes.
 */
#include "TarnuCore/Platform/SharedDefaults.h"

#include <fcntl.h>
#include <sys/file.h>

#include <array>
#include <system_error>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {
namespace {

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four letters of 6 bits; missing bytes count as
// zero and their letters become '='. The two bytes 4D 61 make the group 4D6100, whose parts 19, 22
// and 4 give "TWE=".
std::string encodeBase64(ByteView data) {
    std::string text;
    text.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t group = std::uint32_t(data[i]) << 16;
        if (i + 1 < data.size()) group |= std::uint32_t(data[i + 1]) << 8;
        if (i + 2 < data.size()) group |= data[i + 2];
        text += base64Alphabet[(group >> 18) & 63];
        text += base64Alphabet[(group >> 12) & 63];
        text += i + 1 < data.size() ? base64Alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < data.size() ? base64Alphabet[group & 63] : '=';
    }
    return text;
}

// Takes no spaces, line breaks or missing padding, and one bad letter refuses the whole text.
// Empty text is valid and gives empty data, not nothing.
std::optional<Bytes> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> value;
    value.fill(-1);
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(base64Alphabet[i])] = i;
    Bytes data;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            auto c = static_cast<unsigned char>(text[i + j]);
            // Padding counts only in the last two places of the last group; elsewhere '=' falls
            // through to the table, which has no value for it. It still shifts the group, so the
            // real bytes stay in place.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
                group <<= 6;
                continue;
            }
            if (padding || value[c] < 0) return std::nullopt;
            group = (group << 6) | std::uint32_t(value[c]);
        }
        data.push_back(std::uint8_t(group >> 16));
        if (padding < 2) data.push_back(std::uint8_t(group >> 8));
        if (padding < 1) data.push_back(std::uint8_t(group));
    }
    return data;
}

std::system_error failure(std::error_code error, const std::filesystem::path& file) {
    return std::system_error(error, "cannot write " + file.string());
}

// Holds the exclusive lock of the defaults for one change.
class ChangeLock {
  public:
    // The lock has a file of its own because a change replaces the defaults file: a lock on that
    // one would stay with the old inode while the next writer locked the new one. Each ChangeLock
    // opens its own descriptor, so flock also keeps threads of one process apart.
    explicit ChangeLock(const std::filesystem::path& lockFile) : fd_(openLock(lockFile)) {
        while (::flock(fd_.get(), LOCK_EX) != 0)
            if (errno != EINTR) throw failure({errno, std::generic_category()}, lockFile);
    }
    // Closing the descriptor releases the lock.

  private:
    // Only a regular file is locked: the open of anything else is refused.
    static UniqueFd openLock(const std::filesystem::path& lockFile) {
        std::error_code error;
        UniqueFd fd = openRegular(lockFile, O_RDWR | O_CREAT, 0600, error);
        if (!fd) throw failure(error, lockFile);
        return fd;
    }
    UniqueFd fd_;
};

struct Loaded {
    nlohmann::json object = nlohmann::json::object();
    bool corrupt = false;
};

Loaded load(const std::filesystem::path& file) {
    std::error_code error;
    auto content = readFile(file, error);
    // With no content there is nothing to set aside, so a first change starts from an empty object
    // with `corrupt` false.
    if (!content) return {};
    auto parsed = nlohmann::json::parse(content->begin(), content->end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return {nlohmann::json::object(), true};
    return {std::move(parsed), false};
}

}  // namespace

SharedDefaults::SharedDefaults(std::filesystem::path container)
    : container_(std::move(container)),
      file_(container_ / "defaults.json"),
      lockFile_(container_ / "defaults.json.lock") {}

nlohmann::json SharedDefaults::snapshot() const { return load(file_).object; }

std::optional<nlohmann::json> SharedDefaults::getValue(std::string_view key) const {
    auto object = load(file_).object;
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return std::move(*found);
}

std::optional<std::string> SharedDefaults::getString(std::string_view key) const {
    auto value = getValue(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> SharedDefaults::getBool(std::string_view key) const {
    auto value = getValue(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> SharedDefaults::integerOf(const std::optional<nlohmann::json>& value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    // The parser keeps non-negative integers as unsigned: 9223372036854775807 passes, while
    // 9223372036854775808 does not fit the signed type and gives nothing.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return value->get<std::int64_t>();
}

// Takes integers too, so a stored 3 reads as 3.0, while integerOf refuses a stored 3.0.
std::optional<double> SharedDefaults::doubleOf(const std::optional<nlohmann::json>& value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::int64_t> SharedDefaults::getInteger(std::string_view key) const { return integerOf(getValue(key)); }

std::optional<double> SharedDefaults::getDouble(std::string_view key) const { return doubleOf(getValue(key)); }

// Nothing in the file marks a string as data: a string that happens to be valid base64 decodes,
// and getString on a data key gives the base64 text.
std::optional<Bytes> SharedDefaults::getData(std::string_view key) const {
    auto value = getValue(key);
    if (!value || !value->is_string()) return std::nullopt;
    return decodeBase64(value->get_ref<const std::string&>());
}

void SharedDefaults::setString(std::string_view key, std::string_view value) {
    nlohmann::json v = std::string(value);
    change(key, &v);
}
void SharedDefaults::setBool(std::string_view key, bool value) {
    nlohmann::json v = value;
    change(key, &v);
}
void SharedDefaults::setInteger(std::string_view key, std::int64_t value) {
    nlohmann::json v = value;
    change(key, &v);
}
void SharedDefaults::setDouble(std::string_view key, double value) {
    nlohmann::json v = value;
    change(key, &v);
}
void SharedDefaults::setData(std::string_view key, ByteView value) {
    nlohmann::json v = encodeBase64(value);
    change(key, &v);
}
// A JSON null is a value here and is stored under its key; only the null pointer that `remove`
// passes deletes the key.
void SharedDefaults::setValue(std::string_view key, const nlohmann::json& value) { change(key, &value); }
void SharedDefaults::remove(std::string_view key) { change(key, nullptr); }

void SharedDefaults::change(std::string_view key, const nlohmann::json* value) {
    update(key, [value](const std::optional<nlohmann::json>&) -> std::optional<nlohmann::json> {
        if (!value) return std::nullopt;
        return *value;
    });
}

void SharedDefaults::update(std::string_view key, const Change& change) {
    // Taken before the load, so no other writer can replace the file between the read and the
    // write. A setter called from within the callback would open the lock file again and wait for
    // this lock forever.
    ChangeLock lock(lockFile_);
    auto [object, corrupt] = load(file_);
    std::optional<nlohmann::json> current;
    if (auto found = object.find(key); found != object.end()) current = *found;
    auto value = change(current);
    // Spares a write, and with it a new stamp, when nothing changes; removing a missing key ends
    // here too. A corrupt file is replaced even then.
    if (value == current && !corrupt) return;
    if (corrupt) {
        // The move comes before the write and replaces an earlier .corrupt file; if it fails, the
        // exception leaves the damaged file where it is.
        auto aside = file_;
        aside += ".corrupt";
        std::error_code error;
        std::filesystem::rename(file_, aside, error);
        if (error) throw failure(error, aside);
    }
    if (value)
        object[std::string(key)] = *value;
    else
        object.erase(std::string(key));
    auto text = object.dump(2);
    text += '\n';
    if (auto error = writeFileAtomically(file_, asBytes(text), 0600)) throw failure(error, file_);
}

}  // namespace tarnu
