/*
 * Checks that python_version_matches accepts a running Python only when its major.minor equals the
 * compiled "3.11".
 */
#include <gtest/gtest.h>

#include "bind/python_version.h"

TEST(PythonVersion, MatchesOnlyTheCompiledMinor) {
    struct Case {
        const char* running;
        bool ok;
    } cases[] = {{"3.11.4 (main)", true}, {"3.11", true}, {"3.110.0", false}, {"3.12.1", false}, {"2.7", false}};
    for (const auto& c : cases) EXPECT_EQ(kova::bind::python_version_matches("3.11", c.running), c.ok) << c.running;
}
