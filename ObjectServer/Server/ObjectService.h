#pragma once

// The S3 operations over one ObjectFolder: what the front hands each request
// to. A request is an exchange in three steps, so that a large body goes to
// disk as it arrives: `begin` with the head (the signature is checked here,
// before any byte is kept), `receive` for each piece of the body, `finish`
// for the answer. A refused request changes nothing, and its answer is known
// from the head alone, so the front sends it without reading the body.
//
// Requests are dispatched on the method, the level (service, bucket,
// object) and the sub-resource the query names; a request the store does
// not offer, or a header asking for what it does not do (tags, locks,
// encryption, copies, other checksums), is answered 501 NotImplemented and
// acts on nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ObjectServer/Server/ObjectFolder.h"
#include "ObjectServer/Server/RequestSignature.h"
#include "ObjectServer/Server/S3Request.h"

namespace tarnu {

class ObjectService {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    ObjectService(
        std::shared_ptr<ObjectFolder> folder, AccessKeys keys,
        Clock clock = [] { return std::chrono::system_clock::now(); });

    class Exchange {
      public:
        virtual ~Exchange() = default;
        // Each piece of the body as it arrives.
        virtual void receive(ByteView bytes) = 0;
        // The answer, once the whole body has arrived.
        virtual S3Response finish() = 0;
        // True when the answer is known before any body: the front sends it
        // at once and reads no body.
        virtual bool answered() const { return false; }
        // True once the request's signature was accepted.
        bool authenticated = false;
    };

    // An exchange whose answer is already known; the rest of the body is dropped.
    class Answered final : public Exchange {
      public:
        explicit Answered(S3Response response) : response_(std::move(response)) {}
        void receive(ByteView) override {}
        S3Response finish() override { return std::move(response_); }
        bool answered() const override { return true; }

      private:
        S3Response response_;
    };

    std::unique_ptr<Exchange> begin(S3Request request);

    // The answer to a failure thrown while serving a request: a full disk is
    // 507 InsufficientStorage, anything else 500 InternalError; `cause`
    // says what failed, for the log.
    static S3Response failure(const std::exception& error);

    // One request with its whole body at once (tests, the fuzz program).
    S3Response handle(S3Request request, ByteView body);

  private:
    std::unique_ptr<Exchange> dispatch(const S3Request& request, const S3Target& target, const SignatureCheck& check);

    std::shared_ptr<ObjectFolder> folder_;
    AccessKeys keys_;
    Clock clock_;
};

}  // namespace tarnu
