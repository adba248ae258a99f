/*
 * Exercises the secret helpers against an in-memory credential store. It covers single entries
 * through get_secret, set_secret and delete_secret, and the shared vault entry that
 * update_vault_entry keeps as one sorted, compact JSON object keyed by account. Tests inspect the
 * store through stored, writes and removals to see what was really written, and use plant to put
 * raw text in place. They read captured log lines to find the backup account named in a warning. A
 * parameterised suite repeats the unreadable-vault checks over truncated, non-object and empty
 * texts.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "platform/credential_store.h"
#include "store/secrets.h"

namespace quarn::secrets {
namespace {

using platform::MemoryCredentialStore;
// A std::string copy of the vault account name, used wherever the tests pass that account to
// stored and plant.
const std::string kVault(kVaultAccount);

TEST(Secrets, EntriesRoundTripAndMissingOnesAreNoErrors) {
    MemoryCredentialStore store;
    // A missing entry is a success holding nullopt, not an error, and deleting it succeeds as
    // well.
    EXPECT_EQ(get_secret(store, "never-set").value(), std::nullopt);
    EXPECT_TRUE(delete_secret(store, "never-set"));
    // The value mixes ASCII with multibyte UTF-8, so the round trip must keep non-ASCII bytes
    // intact.
    ASSERT_TRUE(set_secret(store, "quarn_webdav_password", "s3cret \xE5\xAF\x86"));
    EXPECT_EQ(get_secret(store, "quarn_webdav_password").value(), "s3cret \xE5\xAF\x86");
    ASSERT_TRUE(delete_secret(store, "quarn_webdav_password"));
    EXPECT_EQ(get_secret(store, "quarn_webdav_password").value(), std::nullopt);
}

TEST(Secrets, StoredBytesThatAreNotUtf8FailToDecode) {
    MemoryCredentialStore store;
    // plant stores the bytes without going through set_secret; they are not valid UTF-8, so
    // get_secret returns the decoding error instead of any text.
    store.plant("binary", "\xFF\xFE\x00x");
    EXPECT_EQ(get_secret(store, "binary").error(), "Data is not UTF-8 encoded");
}

TEST(SecretVault, KeepsAccountsSortedAndCompact) {
    MemoryCredentialStore store;
    ASSERT_TRUE(update_vault_entry(store, "zeta", "2"));
    ASSERT_TRUE(update_vault_entry(store, "alpha", "1 \"q\""));
    // Accounts were written out of order and one value contains quotes; the stored JSON is sorted
    // by key, has no whitespace and escapes the quotes.
    EXPECT_EQ(store.stored(kVault), R"({"alpha":"1 \"q\"","zeta":"2"})");
    // The vault is itself an ordinary entry, so get_secret under kVaultAccount returns the same
    // JSON text.
    EXPECT_EQ(get_secret(store, kVaultAccount).value(), store.stored(kVault));
}

TEST(SecretVault, UnchangedValuesAndAbsentAccountsWriteNothing) {
    MemoryCredentialStore store;
    ASSERT_TRUE(update_vault_entry(store, "a", "1"));
    ASSERT_EQ(store.writes(), 1u);
    // Setting the same value again, or removing an account that is not there, leaves the vault
    // unchanged, so nothing is written or removed.
    ASSERT_TRUE(update_vault_entry(store, "a", "1"));
    ASSERT_TRUE(update_vault_entry(store, "missing", std::nullopt));
    EXPECT_EQ(store.writes(), 1u);
    EXPECT_EQ(store.removals(), 0u);
}

TEST(SecretVault, RemovingTheLastAccountDeletesTheEntry) {
    MemoryCredentialStore store;
    ASSERT_TRUE(update_vault_entry(store, "a", "1"));
    ASSERT_TRUE(update_vault_entry(store, "b", "2"));
    ASSERT_TRUE(update_vault_entry(store, "a", std::nullopt));
    EXPECT_EQ(store.stored(kVault), R"({"b":"2"})");
    // Removing the last account deletes the vault entry itself rather than storing an empty
    // object.
    ASSERT_TRUE(update_vault_entry(store, "b", std::nullopt));
    EXPECT_EQ(store.stored(kVault), std::nullopt);
}

TEST(SecretVault, OtherJsonValuesAreKeptAsTheyAre) {
    MemoryCredentialStore store;
    // The vault holds a number and a nested object; the updates replace n with a string, insert m
    // in sorted position and pass o through unchanged.
    store.plant(kVault, R"({"n":7,"o":{"x":[1]}})");
    ASSERT_TRUE(update_vault_entry(store, "n", "now text"));
    ASSERT_TRUE(update_vault_entry(store, "m", "m"));
    EXPECT_EQ(store.stored(kVault), R"({"m":"m","n":"now text","o":{"x":[1]}})");
}

struct UnreadableVault {
    std::string name;
    std::string text;
    friend void PrintTo(const UnreadableVault& row, std::ostream* out) { *out << row.name; }
};

class SecretVaultUnreadable : public ::testing::TestWithParam<UnreadableVault> {};

// The backup account named by the WARN line about an unreadable vault.
std::string backup_named_in(const logging::LineCapture& capture) {
    for (const auto& line : capture.lines()) {
        // Looks for the fixed warning text up to the backup prefix and takes everything after the
        // line's last space as the account name; with no such line it returns an empty string.
        if (line.find("[WARN][quarn_app::secrets] Secret vault quarn_secrets_v1 is unreadable (not a JSON object); "
                      "preserved as quarn_secrets_v1.corrupt-") != std::string::npos)
            return line.substr(line.rfind(' ') + 1);
    }
    return {};
}

// An unreadable vault reads as empty, so the change goes on and the value is kept; the old text is
// set aside first, so the other accounts' secrets are never lost.
TEST_P(SecretVaultUnreadable, IsPreservedAsideAndTheChangeGoesOn) {
    MemoryCredentialStore store;
    // None of the rows' texts is a JSON object, so the vault reads as empty.
    store.plant(kVault, GetParam().text);
    logging::LineCapture capture;
    ASSERT_TRUE(update_vault_entry(store, "a", "secret-value"));
    EXPECT_EQ(store.stored(kVault), R"({"a":"secret-value"})");
    std::string backup = backup_named_in(capture);
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(store.stored(backup), GetParam().text);
    // No captured log line may contain the value being stored.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("secret-value"), std::string::npos) << line;
}

TEST_P(SecretVaultUnreadable, RemovingFromItKeepsTheTextAsideAndLeavesNoVault) {
    MemoryCredentialStore store;
    store.plant(kVault, GetParam().text);
    logging::LineCapture capture;
    // The old text is still moved aside, and since the vault ends up with no accounts its entry is
    // deleted.
    ASSERT_TRUE(update_vault_entry(store, "a", std::nullopt));
    EXPECT_EQ(store.stored(kVault), std::nullopt);
    EXPECT_EQ(store.stored(backup_named_in(capture)), GetParam().text);
}

// Each row fails differently: a cut-off object, an array, a bare string and empty text.
INSTANTIATE_TEST_SUITE_P(Rows, SecretVaultUnreadable,
                         ::testing::Values(UnreadableVault{"truncated", R"({"other":"keep-me")"},
                                           UnreadableVault{"array", R"(["x"])"},
                                           UnreadableVault{"string", R"("text")"},
                                           UnreadableVault{"empty", ""}),
                         [](const auto& info) { return info.param.name; });

TEST(SecretVault, SecondBackupInOneSecondGetsItsOwnName) {
    MemoryCredentialStore store;
    std::string first_backup, second_backup;
    {
        logging::LineCapture capture;
        store.plant(kVault, "first");
        ASSERT_TRUE(update_vault_entry(store, "a", "1"));
        first_backup = backup_named_in(capture);
    }
    {
        logging::LineCapture capture;
        // A second corrupt vault set aside straight after the first must get a different backup
        // name, so it cannot overwrite the first backup.
        store.plant(kVault, "second");
        ASSERT_TRUE(update_vault_entry(store, "a", "1"));
        second_backup = backup_named_in(capture);
    }
    ASSERT_FALSE(first_backup.empty());
    EXPECT_NE(first_backup, second_backup);
    EXPECT_EQ(store.stored(first_backup), "first");
    EXPECT_EQ(store.stored(second_backup), "second");
}

TEST(SecretVault, TooLargeVaultIsRefusedAndLeftAsItWas) {
    MemoryCredentialStore store;
    ASSERT_TRUE(update_vault_entry(store, "a", "1"));
    // A long value makes the encoded vault exceed the store's length limit, so the update fails
    // with the store's own error.
    auto grown = update_vault_entry(store, "b", std::string(1280, 'x'));
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    // The refused update leaves the previously stored vault exactly as it was.
    EXPECT_EQ(store.stored(kVault), R"({"a":"1"})");
}

TEST(SecretVault, ReadFailureWritesNothing) {
    MemoryCredentialStore store;
    // fail_with makes the store's operations fail with this message, and the update must return it
    // unchanged.
    store.fail_with("Couldn't access platform secure storage: no bus");
    EXPECT_EQ(update_vault_entry(store, "a", "1").error(), "Couldn't access platform secure storage: no bus");
    store.fail_with(std::nullopt);
    // The failure is cleared before the counter is read; the failed read must not have been
    // followed by any write.
    EXPECT_EQ(store.writes(), 0u);
}

TEST(SecretVault, ConcurrentChangesAreNotLost) {
    MemoryCredentialStore store;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&store, i] { ASSERT_TRUE(update_vault_entry(store, "k" + std::to_string(i), "v")); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.stored(kVault), R"({"k0":"v","k1":"v","k2":"v","k3":"v","k4":"v","k5":"v","k6":"v","k7":"v"})");
}

}  // namespace
}  // namespace quarn::secrets
