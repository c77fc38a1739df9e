/*
 * Pins down the size limit on a response body held in memory. A loopback stub answers with
 * scripted bodies, announced lengths and statuses, and each request passes 1000 as its bound: a
 * body that fits comes back whole, one that doesn't ends in ResponseTooLarge. The conditional read
 * of a whole object keeps the same kind of limit but reports an excess as its own error type.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Net/BoundedSend.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "support/FaultStub.h"

namespace tarnu {
namespace {

using test::FaultStub;
using Answer = FaultStub::Answer;

TEST(BoundedSend, AnswersUpToTheBoundAndNoFurther) {
    FaultStub stub;
    struct Case {
        const char* name;
        Answer answer;
        bool fits;
    };
    // The announced length counts as well as the bytes received: ten bytes under a header of 2^40
    // are refused. Unannounced excess must be caught while adding up: with pieces of 300, three
    // make 900 and the fourth makes 1200.
    const Case cases[] = {
        {"at the bound", Answer{.body = FaultStub::pattern(1000)}, true},
        {"one byte over", Answer{.body = FaultStub::pattern(1001)}, false},
        {"over in small pieces", Answer{.body = FaultStub::pattern(5000), .pieceSize = 300}, false},
        {"announced far over, little sent",
         Answer{.body = FaultStub::pattern(10), .contentLength = std::size_t{1} << 40}, false},
        {"an error status within the bound", Answer{.status = 503, .body = "slow down"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.script("/object", c.answer);
        HTTPRequest request;
        request.url = stub.url("/object");
        if (c.fits) {
            auto response = sendBounded(HTTPSession(), request, 1000);
            EXPECT_EQ(response.status, c.answer.status);
            EXPECT_EQ(std::string(response.body.begin(), response.body.end()), c.answer.body);
        } else {
            try {
                sendBounded(HTTPSession(), request, 1000);
                ADD_FAILURE() << "read whole";
            } catch (const ResponseTooLarge& error) {
                EXPECT_EQ(error.limit(), 1000u);
            }
        }
    }
}

// The limit is inclusive: 2048 bytes pass a limit of 2048 and fail one of 2047. Callers see
// R2Error with malformedResponse, not ResponseTooLarge.
TEST(BoundedSend, ConditionalReadsOfWholeObjectsAreBounded) {
    FaultStub stub;
    stub.script("/catalogue", Answer{.headers = {{"ETag", "\"t\""}}, .body = FaultStub::pattern(2048)});
    auto found = conditionalRead(stub.url("/catalogue"), "catalogue", std::nullopt, 2048);
    EXPECT_EQ(found.data.size(), 2048u);
    try {
        conditionalRead(stub.url("/catalogue"), "catalogue", std::nullopt, 2047);
        ADD_FAILURE() << "read whole";
    } catch (const R2Error& error) {
        EXPECT_EQ(error.kind(), R2Error::Kind::malformedResponse);
    }
}

}  // namespace
}  // namespace tarnu
