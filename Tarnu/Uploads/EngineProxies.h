#pragma once

// What the proxy pass asks of the upload engine, answered by the engine
// that owns the pass (and outlives it): its log and its error sentences.

#include "Tarnu/Proxies/Proxier.h"

namespace tarnu {

class UploadEngine;

class EngineProxies final : public ProxierHost {
  public:
    explicit EngineProxies(UploadEngine& engine) : engine_(engine) {}

    void log(const std::string& line) override;
    std::string message(const std::exception& error) override;

  private:
    UploadEngine& engine_;
};

}  // namespace tarnu
