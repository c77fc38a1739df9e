#pragma once

#include <gtest/gtest.h>

#include "TarnuCore/Scopes/ScopeError.h"

namespace tarnu::test {

// The ScopeError that `call` throws; a test failure when it throws none.
template <class F>
ScopeError scopeErrorOf(F&& call) {
    try {
        call();
    } catch (const ScopeError& error) {
        return error;
    }
    ADD_FAILURE() << "no scope error";
    return ScopeError::readOnly();
}

}  // namespace tarnu::test
