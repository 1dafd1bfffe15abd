#pragma once
// Test fixture: velmor-server on a loopback port with a temporary SQLite database, and
// the recording HttpProxy in front of it. Clients talk to proxy->baseUrl(). Without a
// built server the test is skipped (failed under CI).

#include "http_proxy.h"
#include "support/peers.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>
#include <memory>

namespace velmor::test {

class ServerBehindProxy : public ::testing::Test {
protected:
    void SetUp() override {
        VELMOR_REQUIRE_PEER(server.start(), server.unavailableReason().toStdString());
        proxy = std::make_unique<HttpProxy>(server.port());
    }

    ServerFixture server;
    std::unique_ptr<HttpProxy> proxy;
};

} // namespace velmor::test
