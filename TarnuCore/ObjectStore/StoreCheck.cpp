/*
 * Probes a bucket with one small signed listing and turns a failure into a problem kind and a
 * sentence for a person. Control runs from check through listOne, which signals failure by
 * throwing; the catch in check hands the exception to problemFor, and describe picks kind and
 * wording from its type, status and code. The conditional-write trial runs only after the listing
 * has succeeded. No state is kept here between calls.
 */
#include "TarnuCore/ObjectStore/StoreCheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/SigV4.h"

namespace tarnu {

namespace {

using Kind = StoreProblem::Kind;

// The line of the keys file that names where the store is.
std::string_view endpointVariable(const R2Credentials& credentials) {
    return credentials.explicitEndpoint ? "R2_ENDPOINT" : "R2_ACCOUNT_ID";
}

// An absent code equals none of the names, so it gives false. The names matter beyond the status
// test in describe: S3 sends ExpiredToken with status 400, for example, which a test for 401 and
// 403 would miss.
bool isRefusalCode(const std::optional<std::string>& code) {
    for (std::string_view refusal :
         {"InvalidAccessKeyId", "SignatureDoesNotMatch", "AccessDenied", "ExpiredToken", "InvalidToken"})
        if (code == refusal) return true;
    return false;
}

// Rethrows the stored exception so that the handlers can sort it by type; `error` must therefore
// not be null. Handlers are tried in order, so the specific ones have to stay ahead of
// std::exception, which would take whatever derives from it.
StoreProblem describe(const R2Credentials& credentials, const std::string& endpoint, const std::exception_ptr& error,
                      std::chrono::milliseconds timeout) {
    const std::string& bucket = credentials.bucket;
    try {
        std::rethrow_exception(error);
    } catch (const R2Error& store) {
        if (store.kind() == R2Error::Kind::http) {
            // A 404 without a code counts as a missing bucket, but 404 with NoSuchKey falls
            // through to Kind::other. This test precedes the refusal test, so NoSuchBucket wins
            // whatever the status.
            if (store.code() == "NoSuchBucket" || (store.status() == 404 && !store.code()))
                return {Kind::noSuchBucket,
                        fmt::format("The bucket {} does not exist at {}. Create it or fix R2_BUCKET in the keys file.",
                                    bucket, endpoint)};
            if (store.status() == 401 || store.status() == 403 || isRefusalCode(store.code()))
                return {Kind::keysRefused,
                        fmt::format("The store at {} refused the keys for the bucket {}: the access key or its secret "
                                    "is wrong, or the keys may not use this bucket. Fix R2_ACCESS_KEY_ID and "
                                    "R2_SECRET_ACCESS_KEY in the keys file.",
                                    endpoint, bucket)};
            // Only the status and the store's code: its message may quote the request.
            return {Kind::other,
                    fmt::format("The store at {} answered {}{} when the bucket {} was checked. Check the store and "
                                "the keys file.",
                                endpoint, store.status(), store.code() ? " (" + *store.code() + ")" : std::string(),
                                bucket)};
        }
        return {Kind::other, fmt::format("The store at {} gave an answer Tarnu doesn't understand ({}) when the bucket "
                                         "{} was checked. Check {} in the keys file.",
                                         endpoint, store.what(), bucket, endpointVariable(credentials))};
    } catch (const HTTPError& transport) {
        if (transport.code() == HTTPError::Code::cannotConnect)
            return {Kind::unreachable,
                    fmt::format("Nothing answers at {}: no store listens there or its host can't be found. Check that "
                                "the store is running and fix {} in the keys file if it is wrong.",
                                endpoint, endpointVariable(credentials))};
        if (transport.code() == HTTPError::Code::timedOut) {
            // Whole seconds, rounded down but at least one: 2500 ms reads as 2 seconds, while 400
            // ms gives 0 and is raised to 1.
            const auto seconds =
                std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
            return {Kind::unreachable,
                    fmt::format("The store at {} didn't answer within {} second{}. Check the network and {} in the "
                                "keys file.",
                                endpoint, seconds, seconds == 1 ? "" : "s", endpointVariable(credentials))};
        }
        // The transport's text is curl's fixed description, never the URL.
        return {Kind::other,
                fmt::format("Couldn't check the bucket {} at {}: {}.", bucket, endpoint, transport.what())};
    } catch (const std::exception& other) {
        return {Kind::other, fmt::format("Couldn't check the bucket {} at {}: {}.", bucket, endpoint, other.what())};
    } catch (...) {
        return {Kind::other, fmt::format("Couldn't check the bucket {} at {}.", bucket, endpoint)};
    }
}

// One signed ListObjectsV2 of at most one key: it needs the bucket to exist
// and the keys to be accepted, and reads nothing of the objects. Throws as
// R2Client does.
void listOne(const R2Credentials& credentials, const std::string& endpoint, std::chrono::milliseconds timeout) {
    HTTPRequest request;
    // The slash stays a path separator; a bucket named photos adds /photos?list-type=2&max-keys=1
    // to the endpoint.
    request.url = endpoint + SigV4::uriEncode("/" + credentials.bucket, true) + "?list-type=2&max-keys=1";
    request.timeout = timeout;
    const SigV4 signer{credentials.accessKeyId, credentials.secretAccessKey, std::string(R2Credentials::region),
                       std::string(R2Credentials::service)};
    // Signing waits until the URL is complete, since the signature covers path and query and a
    // later change would invalidate it. The hash is that of an empty body, as this request carries
    // none.
    signer.sign(request, SigV4::emptyPayloadSHA256());
    const HTTPResponse response = HTTPSession::shared().send(std::move(request));
    // Tested first because 0 is also below 200 and would otherwise be reported as a status the
    // store had answered.
    if (response.status == 0) throw R2Error::malformedResponse("not HTTP");
    if (response.status < 200 || response.status > 299)
        throw R2Error::http(response.status, xmlElementValue("Code", response.body));
}

}  // namespace

// Works out the endpoint again instead of taking it from the caller: when building it was what
// failed in check, the same call fails here too and gives the sentence about the address, without
// going on to describe.
StoreProblem StoreCheck::problemFor(const R2Credentials& credentials, const std::exception_ptr& error,
                                    std::chrono::milliseconds timeout) {
    std::string endpoint;
    try {
        endpoint = credentials.endpoint();
    } catch (const std::exception& invalid) {
        return {Kind::unreachable, fmt::format("The keys file gives no usable store address ({}). Fix {} in the keys "
                                               "file.",
                                               invalid.what(), endpointVariable(credentials))};
    }
    return describe(credentials, endpoint, error, timeout);
}

std::optional<StoreProblem> StoreCheck::check(const R2Credentials& credentials, ConditionalWriteChecks* trial,
                                              std::chrono::milliseconds timeout) {
    try {
        listOne(credentials, credentials.endpoint(), timeout);
        if (!trial) return std::nullopt;
        R2Client client(credentials);
        // Exceptions from the trial reach the same catch as those of the listing, so a trial that
        // breaks off is reported as a problem, not taken for support.
        const ConditionalWriteSupport support = trial->check(client);
        if (!support.honoured()) return StoreProblem{Kind::ignoresConditions, support.message()};
        return std::nullopt;
    } catch (...) {
        return problemFor(credentials, std::current_exception(), timeout);
    }
}

}  // namespace tarnu
