// Chunk cipher throughput against a raw OpenSSL AES-256-GCM loop over the same
// buffers in the same run (target: ratio of at least 0.9), what the huge-page
// hint saves when a catalogue-sized message is sealed and opened, the cost of
// unlocking a vault file at the default iteration count, and HPKE team-key
// wraps and unwraps per second against raw X25519.
//
//   build/bench/bench_crypto --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>

#include "TarnuCore/Platform/HugePages.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/FreshBuffers.h"
#include "TarnuCrypto/HPKE.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "TarnuCrypto/Vault.h"

namespace {

using namespace tarnu;
using Clock = std::chrono::steady_clock;

// The associated data a chunk carries, so both loops authenticate as much.
const Bytes associatedData(14 + 16 + 8 + 1, 0x5a);

struct RawGCM {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    Bytes key = SecureRandom::bytes(32);
    Bytes nonce = SecureRandom::bytes(12);

    void seal(ByteView plaintext, Bytes& out) {
        int length = 0;
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
        EVP_EncryptUpdate(context.get(), nullptr, &length, associatedData.data(), int(associatedData.size()));
        EVP_EncryptUpdate(context.get(), out.data() + 12, &length, plaintext.data(), int(plaintext.size()));
        EVP_EncryptFinal_ex(context.get(), out.data() + 12 + plaintext.size(), &length);
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size());
    }

    bool open(ByteView sealed, Bytes& out) {
        int length = 0;
        auto size = sealed.size() - 28;
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data());
        EVP_DecryptUpdate(context.get(), nullptr, &length, associatedData.data(), int(associatedData.size()));
        EVP_DecryptUpdate(context.get(), out.data(), &length, sealed.data() + 12, int(size));
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16,
                            const_cast<std::uint8_t*>(sealed.data() + 12 + size));
        return EVP_DecryptFinal_ex(context.get(), out.data() + size, &length) == 1;
    }
};

void report(benchmark::State& state, std::size_t bytes, Clock::duration ours, Clock::duration raw) {
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    double total = double(bytes) * double(state.iterations());
    state.counters["tarnuGBps"] = total / seconds(ours) / 1e9;
    state.counters["rawGBps"] = total / seconds(raw) / 1e9;
    state.counters["ratio"] = seconds(raw) / seconds(ours);
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * 2);
}

// Each iteration seals one chunk with the chunk cipher and the same chunk with
// the raw loop, timing each on its own, into buffers reused across iterations.
void BM_ChunkSeal(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    ChunkCipher cipher(SymmetricKey::generate(), UUID::random(), ChunkLayout(size, std::int64_t(size)));
    RawGCM raw;
    Bytes plaintext = SecureRandom::bytes(size), sealed(size + 28), rawSealed(size + 28);
    Clock::duration ours{}, baseline{};
    for (auto _ : state) {
        auto start = Clock::now();
        cipher.seal(plaintext, 0, sealed);
        auto middle = Clock::now();
        raw.seal(plaintext, rawSealed);
        auto end = Clock::now();
        ours += middle - start;
        baseline += end - middle;
        benchmark::DoNotOptimize(sealed.data());
        benchmark::DoNotOptimize(rawSealed.data());
    }
    report(state, size, ours, baseline);
}

void BM_ChunkOpen(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    ChunkCipher cipher(SymmetricKey::generate(), UUID::random(), ChunkLayout(size, std::int64_t(size)));
    RawGCM raw;
    Bytes plaintext = SecureRandom::bytes(size), opened(size), rawOpened(size), rawSealed(size + 28);
    auto sealed = cipher.seal(plaintext, 0);
    std::copy(raw.nonce.begin(), raw.nonce.end(), rawSealed.begin());
    raw.seal(plaintext, rawSealed);
    Clock::duration ours{}, baseline{};
    for (auto _ : state) {
        auto start = Clock::now();
        cipher.open(sealed, 0, opened);
        auto middle = Clock::now();
        if (!raw.open(rawSealed, rawOpened)) state.SkipWithError("the raw loop did not open");
        auto end = Clock::now();
        ours += middle - start;
        baseline += end - middle;
        benchmark::DoNotOptimize(opened.data());
        benchmark::DoNotOptimize(rawOpened.data());
    }
    report(state, size, ours, baseline);
}

BENCHMARK(BM_ChunkSeal)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkOpen)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// Sealing and opening a message the size of a 100k-item catalogue (44 MB),
// each into fresh memory as a sync does, with the platform's huge-page hint
// installed (hintedCpuMs) and without (bareCpuMs), alternating in the same
// run; ratio = bare / hinted, above 1 when the hint pays. Process CPU time,
// which includes the page faults, so a loaded machine skews it little.
double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void BM_CatalogueSealOpen(benchmark::State& state) {
    auto key = SymmetricKey::generate();
    Bytes document = SecureRandom::bytes(static_cast<std::size_t>(state.range(0)));
    const auto previous = setFreshBufferHook(nullptr);
    double hinted = 0, bare = 0;
    bool hintFirst = true;
    for (auto _ : state) {
        // Each goes first every other time, so neither gains from the order.
        for (bool hint : {hintFirst, !hintFirst}) {
            if (hint)
                installHugePageHint();
            else
                setFreshBufferHook(nullptr);
            const double start = processCPUSeconds();
            auto sealed = AESGCM::seal(key, document, associatedData);
            auto opened = AESGCM::open(key, sealed, associatedData);
            (hint ? hinted : bare) += processCPUSeconds() - start;
            if (!opened) {
                setFreshBufferHook(previous);
                return state.SkipWithError("the message did not open");
            }
            benchmark::DoNotOptimize(opened->data());
        }
        hintFirst = !hintFirst;
    }
    setFreshBufferHook(previous);
    const double iterations = double(state.iterations());
    state.counters["hintedCpuMs"] = hinted / iterations * 1e3;
    state.counters["bareCpuMs"] = bare / iterations * 1e3;
    state.counters["ratio"] = bare / hinted;
}

BENCHMARK(BM_CatalogueSealOpen)->Arg(44'000'000)->Unit(benchmark::kMillisecond)->MinTime(2);

// Unlocking a vault file at the default 600000 rounds. Compare by hand with
// OpenSSL's own PBKDF2 on the same machine:
//
//   time openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:correct-horse
//   -kdfopt hexsalt:000102030405060708090a0b0c0d0e0f -kdfopt iter:600000 PBKDF2
//
// (one command line).
void BM_VaultUnlock(benchmark::State& state) {
    auto file = Vault::generate().seal("correct-horse", Vault::pbkdf2Iterations);
    for (auto _ : state) benchmark::DoNotOptimize(Vault::open(file, "correct-horse"));
}

BENCHMARK(BM_VaultUnlock)->Unit(benchmark::kMillisecond)->Iterations(5);

// Team-key wraps and unwraps per second. A wrap draws an ephemeral key and
// does one X25519 agreement, an unwrap one agreement; both add the HPKE key
// schedule. The baseline is OpenSSL's raw X25519 agreement, timed in the same
// run. The curve alone would give ratios of 0.5 (wrap) and 1 (unwrap); the
// rest is the eight HKDF calls of the key schedule.
double rawAgreementsPerSecond() {
    Bytes own = X25519PrivateKey::generate().rawRepresentation();
    auto peer = X25519PrivateKey::generate();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.data(), own.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.publicKey().data(), peer.publicKey().size()),
        &EVP_PKEY_free);
    constexpr int rounds = 2000;
    std::uint8_t shared[32];
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                            &EVP_PKEY_CTX_free);
        std::size_t length = sizeof shared;
        EVP_PKEY_derive_init(context.get());
        EVP_PKEY_derive_set_peer(context.get(), other.get());
        EVP_PKEY_derive(context.get(), shared, &length);
        benchmark::DoNotOptimize(shared);
    }
    return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

void reportRate(benchmark::State& state, const char* name, Clock::duration ours) {
    double perSecond = double(state.iterations()) / std::chrono::duration<double>(ours).count();
    double raw = rawAgreementsPerSecond();
    state.counters[std::string(name) + "PerSecond"] = perSecond;
    state.counters["rawX25519PerSecond"] = raw;
    state.counters["ratio"] = perSecond / raw;
}

void BM_HPKEWrap(benchmark::State& state) {
    auto member = IdentityKey::generate();
    auto key = WorkspaceKey::generate();
    Clock::duration ours{};
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(WorkspaceKey::wrap(key, "ws-bench", 1, member.publicKey()));
        ours += Clock::now() - start;
    }
    reportRate(state, "wraps", ours);
}

void BM_HPKEUnwrap(benchmark::State& state) {
    auto member = IdentityKey::generate();
    auto wrapped = WorkspaceKey::wrap(WorkspaceKey::generate(), "ws-bench", 1, member.publicKey());
    Clock::duration ours{};
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(WorkspaceKey::unwrap(wrapped, "ws-bench", 1, member));
        ours += Clock::now() - start;
    }
    reportRate(state, "unwraps", ours);
}

BENCHMARK(BM_HPKEWrap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HPKEUnwrap)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
