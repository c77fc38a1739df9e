#pragma once

// A render family runs in a child process of its own whose home, container,
// data, settings, cache and state folders are one private throwaway folder,
// and whose session bus is switched off, so the key store falls back to
// files in that folder. The person's own state cannot be reached by the
// screens drawn, whatever they write; the throwaway goes afterwards, crash
// or not.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnu::render {

// Set in a render child's environment: that launch draws its family at once
// and does not start another child.
inline constexpr const char* childMarker = "TARNU_RENDER_CHILD";
bool isRenderChild();

// A child that has not ended by then is stopped and its family fails.
inline constexpr std::chrono::seconds childLimit{300};

// A fresh 0700 folder under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp,
// holding the child's home and its XDG folders; removed with everything in
// it when the object goes.
class Throwaway {
  public:
    static std::optional<Throwaway> make();
    Throwaway(Throwaway&& other) noexcept;
    Throwaway& operator=(Throwaway&&) = delete;
    ~Throwaway();

    const std::filesystem::path& root() const { return root_; }
    // This process's environment with HOME, TARNU_CONTAINER, the XDG data,
    // config, cache and state folders moved into the throwaway, the session
    // bus "disabled:", an off-screen platform unless one is named, and the
    // child marker.
    std::vector<std::string> environment() const;

  private:
    explicit Throwaway(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
};

// Runs `arguments` (the first is the program) in a fresh throwaway, waits
// for it within `limit`, ends whatever is left of its process group and
// removes the throwaway. Its exit status; 1 (said on standard error, with
// `family`) when it could not start, crashed or ran out of time.
int runRenderChild(const std::string& family, const std::vector<std::string>& arguments,
                   std::chrono::seconds limit = childLimit);

// This program's own file, for starting its render children.
std::string ownProgram(const char* fallback);

}  // namespace tarnu::render
