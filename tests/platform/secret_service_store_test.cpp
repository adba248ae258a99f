// The Secret Service backend against a real gnome-keyring in a private D-Bus session.

#include <stdlib.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "support/process.h"
#include "support/session_bus.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::Environment;
using quarn::testing::run_program;

// The service attribute shared by the store and the secret-tool calls, which is how both see the
// same entries.
constexpr const char* kService = "com.quarn.vellumkit.test";

class SecretServiceStoreTest : public ::testing::Test {
protected:
    // Each run gets its own folder from a random number, holding the private keyring and its bus.
    void SetUp() override {
        std::random_device random;
        m_dir = fs::temp_directory_path() / ("quarn-secret-service-" + std::to_string(random()));
        auto keyring = quarn::testing::PrivateKeyring::start(m_dir);
        // A failed start aborts the test here.
        ASSERT_TRUE(keyring) << "no private keyring could be started: " << keyring.error();
        m_keyring = std::move(*keyring);
        m_env = m_keyring->env();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_keyring->bus_address().c_str(), 1);
        m_store = make_secret_service_store(kService);
    }

    void TearDown() override {
        // The keyring daemon leaves by itself once its bus is gone.
        m_keyring.reset();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Looks the entry up with the outside tool in the keyring's environment, no input and a 20 s
    // bound; any non-zero exit reads as "<missing>".
    std::string secret_tool_lookup(const std::string& account) {
        auto found = run_program({"secret-tool", "lookup", "service", kService, "account", account}, m_env, "", 20s);
        return found.exit_code == 0 ? found.out : "<missing>";
    }

    fs::path m_dir;
    Environment m_env;
    std::unique_ptr<quarn::testing::PrivateKeyring> m_keyring;
    std::unique_ptr<CredentialStore> m_store;
};

TEST_F(SecretServiceStoreTest, StoresReplacesAndDeletesEntriesSeenBySecretTool) {
    // Mixes ASCII, a space and multibyte UTF-8 bytes so the value must round-trip byte for byte.
    const std::string value = "pa55 w\xC3\xB6rd \xE5\xAF\x86\xE7\xA0\x81";
    // Writing twice under one account checks that the second value replaces the first.
    ASSERT_TRUE(m_store->set_password("quarn_webdav_password", "old"));
    ASSERT_TRUE(m_store->set_password("quarn_webdav_password", value));
    // An outside reader must see the value stored, not only the store itself.
    EXPECT_EQ(secret_tool_lookup("quarn_webdav_password"), value);
    EXPECT_EQ(m_store->get_password("quarn_webdav_password").value(), value);

    ASSERT_TRUE(m_store->delete_password("quarn_webdav_password"));
    EXPECT_EQ(secret_tool_lookup("quarn_webdav_password"), "<missing>");
    EXPECT_FALSE(m_store->get_password("quarn_webdav_password").value());
}

// A missing entry reads as success with an empty value, and deleting it is not an error.
TEST_F(SecretServiceStoreTest, MissingEntriesAreNoErrors) {
    auto secret = m_store->get_password("never-set");
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_FALSE(*secret);
    EXPECT_TRUE(m_store->delete_password("never-set"));
}

TEST_F(SecretServiceStoreTest, FindsEntriesStoredBySecretTool) {
    // The secret goes on the tool's standard input; finding it proves the store uses the same
    // service and account attributes.
    auto stored = run_program({"secret-tool", "store", "--label=outside", "service", kService, "account", "outside"},
                              m_env, "from-secret-tool", 20s);
    ASSERT_EQ(stored.exit_code, 0);
    EXPECT_EQ(m_store->get_password("outside").value(), "from-secret-tool");
}

// Points the bus at a socket path that does not exist, so the store cannot reach any Secret
// Service.
TEST(SecretServiceStore, UnreachableBusIsReportedAsNoAccess) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarn-test-bus", 1);
    ::unsetenv("DISPLAY");
    auto store = make_secret_service_store(kService);
    auto secret = store->get_password("a");
    ASSERT_FALSE(secret);
    // Only the prefix is fixed; the remainder of the message comes from the failed connection.
    EXPECT_TRUE(secret.error().starts_with("Couldn't access platform secure storage: ")) << secret.error();
}

}  // namespace
}  // namespace quarn::platform
