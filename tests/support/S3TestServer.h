#pragma once

#include <string>

#include "TarnuCore/ObjectStore/R2Client.h"

namespace tarnu::test {

// The S3 test servers, read from $TARNU_S3SERVER_STATE/state.json: the moto
// servers of the S3Server CTest fixture (s3server.py), or tarnu-store of the
// TarnuStore fixture (tarnustore.py) for the object-store suites.
//
// With moto, two servers that do NOT share objects: `credentials()` reaches
// the one that checks Signature Version 4; `presignCredentials()` reaches the
// one without auth, the only one where presigned links (and so getObject and
// update) work. Write an object there before reading it through a link.
// tarnu-store checks both kinds of request, so there the two are one server.
struct S3TestServer {
    std::string endpoint;
    std::string presignEndpoint;
    std::string region;
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string bucket;

    // Loaded once; throws std::runtime_error when the fixture is not running.
    static const S3TestServer& get();

    R2Credentials credentials() const;
    R2Credentials presignCredentials() const;
    // Credentials of the presign server for a bucket of its own, made now:
    // for tests whose objects live at fixed keys ("manifest.enc") that
    // other tests running at the same time write too.
    R2Credentials presignCredentialsInNewBucket() const;

    // A key prefix no other test (or earlier run) uses: "<test name>-<random>/".
    static std::string uniquePrefix();
};

}  // namespace tarnu::test
