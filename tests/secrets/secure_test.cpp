#include "secure.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "keyring_probe.h"
#include "temp_dir.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using testing_support::keyring_items;
using testing_support::read_file;
using testing_support::TempDir;

// A data folder with the path of its session file.
struct Folder {
    // Declared first because `file` and `text` are initialised from it, in declaration order.
    TempDir dir;
    fs::path file = dir / "session.bin";
    std::string text = util::path_text(dir.path());

    // Asks the keyring itself by folder, so an item still shows up when `load_secret` returns
    // nothing or answers from the file.
    std::vector<testing_support::KeyringItem> items() const { return keyring_items("data-folder", text); }
};

TEST(SecretStore, KeepsOneItemPerFolderWithItsLabelAndAttributes) {
    Folder folder;
    ASSERT_TRUE(secure::save_secret(folder.file, "refresh-one"));
    EXPECT_EQ(secure::load_secret(folder.file), "refresh-one");
    ASSERT_TRUE(secure::save_secret(folder.file, "refresh-two"));
    EXPECT_EQ(secure::load_secret(folder.file), "refresh-two");

    auto items = folder.items();
    // The second save has to replace the item: a store that added one would give 2 here.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Duskmere launcher session");
    const std::map<std::string, std::string> attributes = {{"application", "duskmere-launcher"},
                                                           {"data-folder", folder.text}};
    auto own = items[0].attributes;
    own.erase("xdg:schema");  // the keyring may name a generic schema of its own
    EXPECT_EQ(own, attributes);
    EXPECT_EQ(items[0].secret, "refresh-two");
    EXPECT_EQ(items[0].content_type, "text/plain");
    EXPECT_FALSE(fs::exists(folder.file));
}

TEST(SecretStore, DeleteRemovesTheItemAndTheSessionFile) {
    Folder folder;
    ASSERT_TRUE(secure::save_secret(folder.file, "refresh-one"));
    // Written after the save, which removes the session file, so that the delete meets both an
    // item and a file.
    folder.dir.write("session.bin", "older");
    secure::delete_secret(folder.file);
    EXPECT_TRUE(folder.items().empty());
    EXPECT_FALSE(fs::exists(folder.file));
    EXPECT_EQ(secure::load_secret(folder.file), std::nullopt);
    secure::delete_secret(folder.file);  // nothing left to remove: still quiet
}

// Both items carry the same `application` value, so only `data-folder` tells them apart; a delete
// matching on the application alone would take `token-b` too.
TEST(SecretStore, DataFoldersNeverSeeEachOthersToken) {
    Folder a, b;
    ASSERT_TRUE(secure::save_secret(a.file, "token-a"));
    EXPECT_EQ(secure::load_secret(b.file), std::nullopt);
    ASSERT_TRUE(secure::save_secret(b.file, "token-b"));
    secure::delete_secret(a.file);
    EXPECT_EQ(secure::load_secret(a.file), std::nullopt);
    EXPECT_EQ(secure::load_secret(b.file), "token-b");
}

TEST(SecretStore, OldSessionFileIsReadUntilTheNextSave) {
    Folder folder;
    folder.dir.write("session.bin", "legacy-token\n");
    // Read as it is, newline included, and left alone: loading never writes.
    EXPECT_EQ(secure::load_secret(folder.file), "legacy-token\n");
    EXPECT_EQ(read_file(folder.file), "legacy-token\n");
    // Loading does not move the old token into the keyring either; only a save creates an item.
    EXPECT_TRUE(folder.items().empty());

    ASSERT_TRUE(secure::save_secret(folder.file, "fresh-token"));
    EXPECT_FALSE(fs::exists(folder.file));
    EXPECT_EQ(secure::load_secret(folder.file), "fresh-token");
}

TEST(SecretStore, ItemWinsOverAnOldSessionFileWhichGoesAtTheNextDelete) {
    Folder folder;
    ASSERT_TRUE(secure::save_secret(folder.file, "stored-token"));
    folder.dir.write("session.bin", "file-token");
    EXPECT_EQ(secure::load_secret(folder.file), "stored-token");
    secure::delete_secret(folder.file);
    EXPECT_FALSE(fs::exists(folder.file));
    // Had the delete removed only the item, this load would fall back to the file and return
    // "file-token".
    EXPECT_EQ(secure::load_secret(folder.file), std::nullopt);
}

// The bytes 0xff and 0xfe never occur in UTF-8, so the second content is not valid text.
TEST(SecretStore, UnusableSessionFileCountsAsNoToken) {
    for (std::string content : {std::string(), std::string("\xff\xfe token")}) {
        Folder folder;
        folder.dir.write("session.bin", content);
        EXPECT_EQ(secure::load_secret(folder.file), std::nullopt) << content;
    }
    // Neither a folder of that name nor a pipe (which would block the reader) holds a token.
    Folder with_folder;
    fs::create_directory(with_folder.file);
    EXPECT_EQ(secure::load_secret(with_folder.file), std::nullopt);
    Folder with_pipe;
    ASSERT_EQ(::mkfifo(with_pipe.file.c_str(), 0600), 0);
    EXPECT_EQ(secure::load_secret(with_pipe.file), std::nullopt);
}

// The setup order matters: the save needs the keyring unlocked and removes the session file, so
// the file is written after it and the lock comes last.
TEST(SecretStore, DismissedUnlockFailsTheSaveAndLeavesEverythingInPlace) {
    Folder folder;
    ASSERT_TRUE(secure::save_secret(folder.file, "earlier-token"));
    folder.dir.write("session.bin", "file-token");
    testing_support::lock_keyring();

    // The locked item cannot be read, so the file answers.
    EXPECT_EQ(secure::load_secret(folder.file), "file-token");

    auto saved = secure::save_secret(folder.file, "newer-token");
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_EQ(read_file(folder.file), "file-token");
    // Still one item: the refused save added none beside the locked one.
    EXPECT_EQ(folder.items().size(), 1u);

    // A failed delete of the item is ignored; the file goes regardless.
    secure::delete_secret(folder.file);
    EXPECT_FALSE(fs::exists(folder.file));
    EXPECT_EQ(folder.items().size(), 1u);
}

// Unlike a dismissed unlock, a missing store lets the save succeed though nothing is kept.
TEST(NoSecretService, TheFileIsReadAndANewTokenIsNotKept) {
    Folder folder;
    folder.dir.write("session.bin", "legacy-token");
    EXPECT_EQ(secure::load_secret(folder.file), "legacy-token");

    ASSERT_TRUE(secure::save_secret(folder.file, "fresh-token"));
    EXPECT_FALSE(fs::exists(folder.file));
    // The save removed the old file as well, so the outdated "legacy-token" does not come back in
    // place of the new one.
    EXPECT_EQ(secure::load_secret(folder.file), std::nullopt);

    folder.dir.write("session.bin", "legacy-token");
    secure::delete_secret(folder.file);
    EXPECT_FALSE(fs::exists(folder.file));
}

}  // namespace
