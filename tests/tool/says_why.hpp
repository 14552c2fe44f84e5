// The rule every failing command of the tool follows: it says why on
// standard error, in a message that starts with the tool's one prefix, so
// that `lumenio ... >/dev/null` (or a script reading only stdout) is never
// left with a bare exit status.
#pragma once

#include "process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumenio::testing {

/// A run that failed (status other than 0) said why on stderr, starting
/// "lumenio:". A run that succeeded is not judged here.
inline void expectSaysWhyItFailed(const Result& r) {
    if (r.status == 0) {
        return;
    }
    EXPECT_FALSE(r.err.empty()) << "status " << r.status
                                << " with nothing on stderr; stdout: " << r.out;
    EXPECT_EQ(r.err.rfind("lumenio:", 0), 0U) << "stderr does not start with 'lumenio:': " << r.err;
}

} // namespace lumenio::testing
