#pragma once

// What the re-chunk pass asks of the upload engine, answered by the engine
// that owns the pass (and outlives it): its log, its live upload counts, the
// sweep's candidates and its error sentences.

#include "Tarnu/Proxies/Rechunker.h"

namespace tarnu {

class UploadEngine;

class EngineRechunk final : public RechunkHost {
  public:
    explicit EngineRechunk(UploadEngine& engine) : engine_(engine) {}

    void log(const std::string& line) override;
    Live live() override;
    void noteUnreferenced(const std::vector<UUID>& contentIds, const DriveScope& drive) override;
    std::string message(const std::exception& error) override;

  private:
    UploadEngine& engine_;
};

}  // namespace tarnu
