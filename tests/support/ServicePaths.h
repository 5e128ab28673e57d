#pragma once

// The render service's sign-in and library endpoints, as the tests that
// arrange its replies and count its requests name them.

#include <string>

namespace marlune::test
{
    inline const std::string startPath = "/v1/auth/device/start";
    inline const std::string pollPath = "/v1/auth/device/poll";
    inline const std::string refreshPath = "/v1/auth/refresh";

    inline const std::string pmisPath = "/v1/pmis";
    inline const std::string mePath = "/v1/me";
    inline const std::string warmupPath = "/v1/renders/warmup";
}
