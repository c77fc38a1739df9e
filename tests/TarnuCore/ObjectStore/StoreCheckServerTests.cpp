#include <gtest/gtest.h>
#include <unistd.h>

#include "TarnuCore/ObjectStore/StoreCheck.h"
#include "support/ClosedPort.h"
#include "support/FaultStub.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::FaultStub;
using test::S3TestServer;
using Kind = StoreProblem::Kind;

R2Credentials stubCredentials(const FaultStub& stub) {
    return R2Credentials{"acct", "AKIDSTUB", "stub-secret-value", "b", R2Endpoint{"http", "127.0.0.1", stub.port()}};
}

// Each failure the person can fix has its own sentence, naming the endpoint
// and the bucket and never a secret or a signature.
TEST(StoreCheckServer, SaysWhatIsWrongWithTheStore) {
    const auto& server = S3TestServer::get();
    const R2Credentials signedKeys = server.credentials();
    R2Credentials wrongSecret = signedKeys;
    wrongSecret.secretAccessKey = "not-the-secret-" + signedKeys.secretAccessKey.substr(0, 4);
    R2Credentials unknownKey = signedKeys;
    unknownKey.accessKeyId = "AKIDUNKNOWN0000";
    R2Credentials missingBucket = signedKeys;
    missingBucket.bucket = "tarnu-absent-bucket";
    test::ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    R2Credentials nobody = signedKeys;
    nobody.explicitEndpoint = R2Endpoint{"http", "127.0.0.1", closed.port()};

    FaultStub failing;
    failing.script(
        "/b", FaultStub::Answer{500, {}, "<Error><Code>InternalError</Code><Message>do-not-show</Message></Error>"});
    FaultStub slow;
    slow.script("/b", FaultStub::Answer{.status = 200, .delayBeforeHeaders = 3s});

    struct Case {
        std::string name;
        R2Credentials credentials;
        std::optional<Kind> kind;
        std::string sentence;  // a part of it
        std::chrono::milliseconds timeout = StoreCheck::defaultTimeout;
    };
    const std::string at = server.endpoint;
    const Case cases[] = {
        {"its own keys", signedKeys, std::nullopt, ""},
        {"a wrong secret", wrongSecret, Kind::keysRefused,
         "The store at " + at + " refused the keys for the bucket " + signedKeys.bucket +
             ": the access key or its secret is wrong"},
        {"an unknown access key", unknownKey, Kind::keysRefused, "Fix R2_ACCESS_KEY_ID and R2_SECRET_ACCESS_KEY"},
        {"no such bucket", missingBucket, Kind::noSuchBucket,
         "The bucket tarnu-absent-bucket does not exist at " + at + ". Create it or fix R2_BUCKET in the keys file."},
        {"nothing listening", nobody, Kind::unreachable,
         "Nothing answers at http://127.0.0.1:" + std::to_string(closed.port()) + ": no store listens there"},
        {"a server error", stubCredentials(failing), Kind::other,
         "The store at http://127.0.0.1:" + std::to_string(failing.port()) +
             " answered 500 (InternalError) when the bucket b was checked."},
        {"no answer in time", stubCredentials(slow), Kind::unreachable, "didn't answer within 1 second.", 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = StoreCheck::check(c.credentials, nullptr, c.timeout);
        ASSERT_EQ(problem.has_value(), c.kind.has_value()) << (problem ? problem->sentence : "");
        if (!problem) continue;
        EXPECT_EQ(problem->kind, *c.kind);
        EXPECT_NE(problem->sentence.find(c.sentence), std::string::npos) << problem->sentence;
        for (const std::string& secret : {c.credentials.secretAccessKey, std::string("Signature"), std::string("X-Amz"),
                                          std::string("Authorization"), std::string("do-not-show")})
            EXPECT_EQ(problem->sentence.find(secret), std::string::npos) << problem->sentence;
    }
}

// The conditional-write trial follows a successful look and keeps its
// answer where the upload engine reads it.
TEST(StoreCheckServer, RunsTheConditionalWriteTrialOnAStoreThatAnswered) {
    test::TemporaryFolder folder;
    ConditionalWriteChecks trial{SharedDefaults(folder.path())};
    const auto honouring = S3TestServer::get().presignCredentials();
    EXPECT_EQ(StoreCheck::check(honouring, &trial), std::nullopt);
    ASSERT_TRUE(trial.remembered(honouring));
    EXPECT_TRUE(trial.remembered(honouring)->honoured());

    FaultStub ignoring;
    ignoring.script("/b", FaultStub::Answer{200, {}, "<ListBucketResult></ListBucketResult>"});
    ignoring.serveObjects("/b/", false);
    const auto problem = StoreCheck::check(stubCredentials(ignoring), &trial);
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, (StoreProblem{Kind::ignoresConditions, ConditionalWriteSupport{false, false}.message()}));
}

}  // namespace
}  // namespace tarnu
