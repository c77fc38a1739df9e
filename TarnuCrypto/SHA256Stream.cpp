/*
 * Keeps one OpenSSL digest context for the stream's lifetime, fed by update() and read, then
 * restarted, by finish(). A moved-from stream holds no context, so it may only be assigned to or
 * destroyed.
 */
#include "TarnuCrypto/SHA256Stream.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarnu {

struct SHA256Stream::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

void begin(EVP_MD_CTX* md) {
    if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
}

}  // namespace

SHA256Stream::SHA256Stream() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (!context_->md) throw std::bad_alloc();
    begin(context_->md);
}

// Defaulted here because unique_ptr needs the complete Context to delete it.
SHA256Stream::~SHA256Stream() = default;
SHA256Stream::SHA256Stream(SHA256Stream&&) noexcept = default;
SHA256Stream& SHA256Stream::operator=(SHA256Stream&&) noexcept = default;

void SHA256Stream::update(ByteView data) {
    // An empty view may carry a null pointer, and adds nothing to the digest.
    if (data.empty()) return;
    if (EVP_DigestUpdate(context_->md, data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

SHA256Digest SHA256Stream::finish() {
    SHA256Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, out.data(), &length) != 1) throw std::runtime_error("SHA-256 failed");
    // A finalised context takes no more data until it is initialised again.
    begin(context_->md);
    return out;
}

}  // namespace tarnu
