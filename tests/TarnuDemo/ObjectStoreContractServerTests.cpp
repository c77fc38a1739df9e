#include "ObjectStoreContract.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "support/S3TestServer.h"

namespace tarnu {
namespace {

using test::ObjectStoreContract;
using test::S3TestServer;

// The server without auth: conditional reads go through presigned links,
// which only it serves.
INSTANTIATE_TEST_SUITE_P(S3, ObjectStoreContract,
                         ::testing::Values(test::ContractStore{
                             .name = "s3",
                             .make =
                                 [] { return std::make_shared<R2Client>(S3TestServer::get().presignCredentials()); },
                             .prefix = [] { return S3TestServer::uniquePrefix(); },
                             .freshTagForEqualBytes = false,
                             .missingKeyMatchConflicts = false,
                         }),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnu
