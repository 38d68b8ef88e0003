/*
 * Checks the JSON key-value store from opening through changes to saving, with real files under a
 * temporary home. Opening the same path again gives the same live instance until Store::forget, so
 * values not yet saved are visible to later opens. Content that cannot be used is renamed with
 * ".corrupt" and reported through the warning callback, and the store starts empty; a folder that
 * cannot be used, or a directory in the file's place, is an error instead. The file on disk
 * changes only through save().
 */
#include "shell/store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_home.hpp"

namespace krvn::shell {
namespace {

namespace fs = std::filesystem;
using Json = Store::Json;
using ::testing::HasSubstr;

// A file that cannot be opened reads as empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class StoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.path() / "data"; }

  // Opens a store in the test folder and collects its warnings when a vector is given. The
  // callback keeps the bare pointer, so the vector must live as long as the callback may run.
  std::shared_ptr<Store> open(std::string_view name, std::vector<std::string>* warnings = nullptr) {
    auto store = Store::open(folder(), name, [warnings](std::string_view text) {
      if (warnings) warnings->emplace_back(text);
    });
    // The message is evaluated only when the check fails, so error() is not called on a store that
    // opened. ASSERT_TRUE cannot be used in a function that returns a value, hence the null result
    // for the caller to check.
    EXPECT_TRUE(store.has_value()) << store.error();
    return store ? *store : nullptr;
  }

  krvn::testing::TempHome home_;
};

TEST_F(StoreTest, SamePathGivesSameInstanceAndUnsavedValues) {
  auto first = open("a.json");
  first->set("k", 1);
  // This spells the same folder differently, and "sub" does not exist on disk, so the match cannot
  // depend on it being there.
  auto again = Store::open(folder() / "sub" / "..", "a.json");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first.get(), again->get());
  // The value was never saved, so it can only come from the shared instance.
  EXPECT_EQ((*again)->get("k"), Json(1));

  auto other = open("b.json");
  EXPECT_NE(first.get(), other.get());
  EXPECT_EQ(other->get("k"), std::nullopt);
}

// Forgotten, a store is read from its file again (a corrupt one's saved values included);
// other stores keep their instance.
TEST_F(StoreTest, ForgetMakesTheNextOpenReadTheFile) {
  write_text(folder() / "a.json", R"({"k": 1})");
  auto first = open("a.json");
  first->set("k", 2);
  auto kept = open("b.json");
  kept->set("k", 3);
  Store::forget(folder(), "a.json");
  auto again = open("a.json");
  // `first` is still alive, so the new store cannot have got the same address by reuse.
  EXPECT_NE(first.get(), again.get());
  // The file still says 1; the unsaved 2 stays behind in the forgotten instance.
  EXPECT_EQ(again->get("k"), Json(1));
  EXPECT_EQ(open("b.json").get(), kept.get());

  write_text(folder() / "c.json", "not json");
  auto aside = open("c.json");
  aside->set("k", 4);
  ASSERT_TRUE(aside->save().has_value());
  Store::forget(folder(), "c.json");
  EXPECT_NE(open("c.json").get(), aside.get());
  // The 4 was saved after the corrupt file had been moved away, so the new instance finds it in
  // the fresh file.
  EXPECT_EQ(open("c.json")->get("k"), Json(4));
  Store::forget(folder(), "never-opened.json");
}

TEST_F(StoreTest, MissingFileIsEmptyAndNothingIsCreated) {
  auto store = open("missing.json");
  EXPECT_EQ(store->get("settings"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(StoreTest, SaveWritesAnObjectOfKeysAtomically) {
  auto store = open("s.json");
  store->set("settings", Json{{"language", "ru"}});
  store->set("client_id", "abc");
  store->set("gone", true);
  EXPECT_TRUE(store->remove("gone"));
  EXPECT_FALSE(store->remove("gone"));
  // The folder does not exist yet, since opening creates nothing, so save() has to create it.
  ASSERT_TRUE(store->save().has_value());

  const fs::path file = folder() / "s.json";
  EXPECT_EQ(Json::parse(read_text(file)),
            (Json{{"settings", {{"language", "ru"}}}, {"client_id", "abc"}}));
  EXPECT_FALSE(fs::exists(folder() / "s.json.tmp"));
}

TEST_F(StoreTest, ReadsExistingFile) {
  write_text(folder() / "r.json", R"({"settings": {"language": "pl"}, "n": 3})");
  auto store = open("r.json");
  EXPECT_EQ(store->get("settings"), (Json{{"language", "pl"}}));
  EXPECT_EQ(store->get("n"), Json(3));
}

TEST_F(StoreTest, UnreadableContentIsSetAsideAndStoreStartsEmpty) {
  struct Case {
    const char* name;
    std::string content;
  };
  // An array and null are valid JSON but not an object of keys, so they are treated like torn
  // text.
  const std::vector<Case> cases = {
      {"torn.json", R"({"settings": {"language": "r)"},
      {"empty.json", ""},
      {"array.json", "[1, 2]"},
      {"null.json", "null"},
      {"garbage.json", "\x01\x02not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder() / c.name;
    write_text(file, c.content);
    std::vector<std::string> warnings;
    auto store = open(c.name, &warnings);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->get("settings"), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    fs::path aside = file;
    // += extends the file name itself, so "torn.json" becomes "torn.json.corrupt"; / would name an
    // entry below it.
    aside += ".corrupt";
    EXPECT_EQ(read_text(aside), c.content);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(aside.string()));

    // The next save starts a healthy file again.
    store->set("k", 1);
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(Json::parse(read_text(file)), (Json{{"k", 1}}));
  }
}

// What is no file to read takes the corrupt file's road: the name in our folder goes aside (a
// link, never its target), nothing hangs or is read without end, the next save writes a file.
TEST_F(StoreTest, AnEntryThatIsNoSaneFileIsSetAsideAndStoreStartsEmpty) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"zero.json", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"fifo.json", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"huge.json",
       [](const fs::path& p) {
         write_text(p, "{}");
         // One byte over the limit is enough to be refused. Resizing reaches that size without the
         // test writing the content out.
         fs::resize_file(p, Store::kMaxStoreBytes + 1);
       },
       "File too large"},
  };
  fs::create_directories(folder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder() / c.name;
    c.plant(file);
    std::vector<std::string> warnings;
    auto store = open(c.name, &warnings);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->get("settings"), std::nullopt);
    // symlink_status looks at the entry itself and does not follow the link to /dev/zero.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    fs::path aside = file;
    aside += ".corrupt";
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(c.why));
    EXPECT_THAT(warnings[0], HasSubstr(aside.string()));
    EXPECT_EQ(open(c.name).get(), store.get()) << "a later open gets the same store";

    store->set("k", 1);
    ASSERT_TRUE(store->save().has_value());
    // The save must leave a regular file under this name, not write through a link or into a pipe.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(Json::parse(read_text(file)), (Json{{"k", 1}}));
  }
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

TEST_F(StoreTest, UnusableFolderOrFileIsAnError) {
  // A file where the folder should be.
  write_text(home_.path() / "plain", "x");
  // A path that leads through a plain file is an error, unlike a folder that is merely missing,
  // which gives an empty store.
  auto under_file = Store::open(home_.path() / "plain", "s.json");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_THAT(under_file.error(), HasSubstr("s.json"));

  // A folder where the file should be.
  fs::create_directories(folder() / "dir.json");
  auto is_dir = Store::open(folder(), "dir.json");
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_THAT(is_dir.error(), HasSubstr("os error"));
  // A read failure is not corruption: nothing is moved.
  EXPECT_TRUE(fs::is_directory(folder() / "dir.json"));
  EXPECT_FALSE(fs::exists(folder() / "dir.json.corrupt"));
}

TEST_F(StoreTest, SaveIntoUnusableFolderFails) {
  // Opening succeeds because the folder is still missing, so the failure can only show in save().
  auto store = open("late.json");
  // The folder turns into a file after opening.
  write_text(home_.path() / "data", "x");
  store->set("k", 1);
  auto saved = store->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error(), HasSubstr("os error"));
}

// Each thread has its own key, but every save writes the whole object. A save that put an older
// snapshot over a newer one would lose another thread's last value.
TEST_F(StoreTest, ConcurrentSetsAndSavesKeepTheLastState) {
  auto store = open("busy.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        store->set("key" + std::to_string(t), i);
        EXPECT_TRUE(store->save().has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Json expected = Json::object();
  // Each thread counts from 0 to 24, so 24 is the last value of every key.
  for (int t = 0; t < 4; ++t) expected["key" + std::to_string(t)] = 24;
  EXPECT_EQ(Json::parse(read_text(folder() / "busy.json")), expected);
}

}  // namespace
}  // namespace krvn::shell
