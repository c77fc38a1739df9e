#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu::test {

// Runs `f` and expects it to throw exactly `expected` (same case and detail).
template <typename F>
void expectError(F&& f, const TarnuCryptoError& expected) {
    try {
        std::forward<F>(f)();
        ADD_FAILURE() << "no error, expected: " << expected.what();
    } catch (const TarnuCryptoError& e) {
        EXPECT_EQ(e, expected) << e.what();
    }
}

}  // namespace tarnu::test
