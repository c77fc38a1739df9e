/*
 * Runs an httplib server on a thread of its own and answers each request by path: from its script
 * if it has one, else from the object store in memory if the prefix fits, else with 404. One
 * handler serves all registered methods. It records the request and picks the answer under mutex_,
 * then delays and sends without holding it, so a slow answer doesn't block the others. Destruction
 * sets stopping_, which cuts short the waits in pause, then joins the server thread.
 */
#include "support/FaultStub.h"

#include <httplib.h>

#include <algorithm>

namespace tarnu::test {

FaultStub::FaultStub(bool keepAlive) : server_(std::make_unique<httplib::Server>()) {
    // The server waits out idle kept-alive connections when it stops, and the
    // HTTP engine keeps its connections warm: close after each answer unless
    // a test needs reuse (then stopping may take up to a second).
    if (keepAlive)
        server_->set_keep_alive_timeout(1);
    else
        server_->set_keep_alive_max_count(1);
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        // Counted from here until the handler returns and the head goes out.
        struct InHand {
            explicit InHand(FaultStub& stub) : stub(stub) {
                std::lock_guard guard(stub.mutex_);
                // Raised and compared under one lock, so the peak misses no overlap: two requests
                // at once leave mostInHand_ at 2 after both are gone.
                stub.mostInHand_ = std::max(stub.mostInHand_, ++stub.inHand_);
            }
            ~InHand() {
                std::lock_guard guard(stub.mutex_);
                --stub.inHand_;
            }
            FaultStub& stub;
        } inHand(*this);
        Answer answer;
        bool scripted = false;
        bool stored = false;
        {
            // Covers recording and choosing, so parallel requests to one path each take their own
            // step of the script. Must end before pause, which locks mutex_ itself.
            std::lock_guard guard(mutex_);
            Request recorded{request.method, request.path, {}, request.body};
            for (const auto& [name, value] : request.headers) recorded.headers.emplace_back(name, value);
            requests_.push_back(std::move(recorded));
            auto found = scripts_.find(request.path);
            if (found != scripts_.end() && !found->second.empty()) {
                // The count keeps growing while the index stops at the last answer: with two
                // answers, four requests get 0, 1, 1, 1. The empty() check above keeps size() - 1
                // from wrapping around.
                std::size_t index = std::min(served_[request.path]++, found->second.size() - 1);
                answer = found->second[index];
                scripted = true;
            } else if (objectPrefix_ && request.path.starts_with(*objectPrefix_)) {
                answer = objectAnswer(request);
                stored = true;
            }
        }
        // httplib would slice the scripted body for a "Range" request on its
        // own; the stub answers exactly what the script says instead.
        const_cast<httplib::Request&>(request).ranges.clear();
        if (stored) {
            response.status = answer.status;
            for (const auto& [name, value] : answer.headers) response.set_header(name, value);
            if (!answer.body.empty()) response.set_content(answer.body, "application/octet-stream");
            return;
        }
        if (!scripted) {
            response.status = 404;
            return;
        }
        if (!pause(answer.delayBeforeHeaders)) {
            response.status = 503;
            return;
        }
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        std::size_t length = answer.contentLength.value_or(answer.body.size());
        // An empty body with an announced length goes on: the provider then sends nothing and
        // closes, which makes a short body.
        if (length == 0 && answer.body.empty()) return;
        // Shared, because the provider still runs after this handler has returned and its locals
        // are gone.
        auto body = std::make_shared<std::string>(std::move(answer.body));
        std::size_t piece = answer.pieceSize ? answer.pieceSize : std::max<std::size_t>(body->size(), 1);
        auto delay = answer.delayBetweenPieces;
        auto dropAfter = answer.dropAfter;
        std::string contentType = headerValue(answer.headers, "Content-Type").value_or("application/octet-stream");
        response.set_content_provider(
            length, contentType,
            [this, body, piece, delay, dropAfter](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // With 10 body bytes, pieces of 4 and dropAfter 6, the calls send 4 and 2 bytes;
                // then offset 6 reaches the limit and false breaks off the response.
                std::size_t limit = std::min(body->size(), dropAfter.value_or(body->size()));
                if (offset >= limit) return false;  // short body or drop: close the connection
                if (!pause(delay)) return false;
                std::size_t count = std::min(piece, limit - offset);
                sink.write(body->data() + offset, count);
                return true;
            });
    };
    server_->Get(".*", handle);
    server_->Put(".*", handle);
    server_->Post(".*", handle);
    server_->Delete(".*", handle);
    // Bound before the thread starts, so port_ is known to url() as soon as the constructor
    // returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the loop runs, so do not hand out a stub before that.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FaultStub::~FaultStub() {
    {
        // Set under the lock, so a pause that has just checked stopping_ and is about to sleep
        // can't miss the wake-up.
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    server_->stop();
    thread_.join();
}

// The wait releases mutex_, so other requests go on meanwhile; the caller must not hold it. A zero
// duration returns at once but still reports a stop.
bool FaultStub::pause(std::chrono::milliseconds duration) {
    std::unique_lock guard(mutex_);
    wake_.wait_for(guard, duration, [this] { return stopping_; });
    return !stopping_;
}

std::string FaultStub::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

// Replaces an earlier script for the path and starts over at the first answer.
void FaultStub::script(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard guard(mutex_);
    scripts_[path] = std::move(answers);
    served_[path] = 0;
}

void FaultStub::serveObjects(const std::string& prefix, bool honourConditions) {
    std::lock_guard guard(mutex_);
    objectPrefix_ = prefix;
    honourConditions_ = honourConditions;
    comparison_ = TagComparison::exact;
}

void FaultStub::serveObjects(const std::string& prefix, TagComparison comparison) {
    std::lock_guard guard(mutex_);
    objectPrefix_ = prefix;
    honourConditions_ = true;
    comparison_ = comparison;
}

std::map<std::string, std::string> FaultStub::objects() const {
    std::lock_guard guard(mutex_);
    std::map<std::string, std::string> out;
    for (const auto& [path, object] : objects_) out[path] = object.body;
    return out;
}

FaultStub::Answer FaultStub::objectAnswer(const httplib::Request& request) {
    auto found = objects_.find(request.path);
    bool exists = found != objects_.end();
    if (request.method == "GET" || request.method == "HEAD") {
        if (!exists) return Answer{.status = 404};
        return Answer{.status = 200, .headers = {{"ETag", found->second.etag}}, .body = found->second.body};
    }
    if (request.method == "DELETE") {
        objects_.erase(request.path);
        return Answer{.status = 204};
    }
    if (request.method != "PUT") return Answer{.status = 405};
    if (honourConditions_) {
        // Called only when the object exists, since the test below checks that first; otherwise
        // found would be end(). For the stored tag "v3", unquoted strips the outer characters and
        // expects v3.
        auto matches = [&](const std::string& tag) {
            const std::string& stored = found->second.etag;
            switch (comparison_) {
                case TagComparison::exact:
                    return tag == stored;
                case TagComparison::unquoted:
                    return tag == stored.substr(1, stored.size() - 2);
                case TagComparison::never:
                    return false;
            }
            return false;
        };
        bool refused = (request.has_header("If-None-Match") && exists) ||
                       (request.has_header("If-Match") && (!exists || !matches(request.get_header_value("If-Match"))));
        if (refused) return Answer{.status = 412, .body = "<Error><Code>PreconditionFailed</Code></Error>"};
    }
    // One counter serves all objects, so a put of equal bytes still gets a new tag. A refused put
    // uses up no number.
    std::string etag = "\"v" + std::to_string(++objectVersions_) + "\"";
    objects_[request.path] = StoredObject{request.body, etag};
    return Answer{.status = 200, .headers = {{"ETag", etag}}};
}

std::vector<FaultStub::Request> FaultStub::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

std::size_t FaultStub::mostAtOnce() const {
    std::lock_guard guard(mutex_);
    return mostInHand_;
}

std::string FaultStub::pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i & 0xFF);
    return out;
}

}  // namespace tarnu::test
