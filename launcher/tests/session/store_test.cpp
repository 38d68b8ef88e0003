/*
 * Checks that a session store keeps token memory, the credential entry and the profile file in
 * step through sign-in, load, renewal and sign-out, including when the credential backend fails.
 * The fixture connects a store to a fake backend and records the session changes it announces.
 * Store tasks are spawned on the runtime strand while the test thread waits on a future, at once
 * through run_task or later through start. For overlapping operations, a Gate parks one credential
 * call so that the test can change the session underneath before letting the call finish.
 */
#include "session/store.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "logging/log_capture.hpp"
#include "platform/credentials_fake.hpp"
#include "testing/temp_home.hpp"

namespace krvn::session {
namespace {

namespace fs = std::filesystem;
using api::TokenPair;
using platform::FakeCredentials;
using Op = FakeCredentials::Op;
using Phase = FakeCredentials::Phase;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Store calls block, so every one must run on the runtime's blocking pool.
std::shared_ptr<FakeCredentials> pool_checked_fake() {
  auto fake = std::make_shared<FakeCredentials>();
  // The predicate is just installed here; TearDown asserts the outcome, so a test body need not
  // check threads itself.
  fake->check_threads(
      [] { return runtime::blocking_pool().get_executor().running_in_this_thread(); });
  return fake;
}

// Returns without waiting, so a test can act while the task is in flight. The result, or an
// exception that escaped the task, comes out of get() on the future.
template <class T>
std::future<T> start(runtime::Task<T> task) {
  return asio::co_spawn(runtime::strand(), std::move(task), asio::use_future);
}

// Call this from outside the strand: blocking the strand on a task that needs it would never end.
template <class T>
T run_task(runtime::Task<T> task) {
  return start(std::move(task)).get();
}

// The pair a load answered; a failed load fails the test.
std::optional<TokenPair> loaded_pair(const Result<std::optional<TokenPair>>& loaded) {
  // The message is evaluated only when the expectation fails, so error() is not touched on a
  // successful load.
  EXPECT_TRUE(loaded) << loaded.error().display();
  return loaded ? *loaded : std::nullopt;
}

// Holds the first call of one kind and phase on its pool thread until released.
class Gate {
 public:
  Gate(FakeCredentials& fake, Op op, Phase phase) : fake_(fake) {
    fake_.on_call([this, op, phase](Op o, Phase p) {
      // The exchange comes last, so a call of another kind or phase does not use up the gate. Of
      // two matching calls that arrive together, one is held and the other passes straight
      // through.
      if (o != op || p != phase || taken_.exchange(true)) return;
      entered_.set_value();
      released_.wait();
    });
  }
  // Unhooks before releasing, so that later calls do not reach a lambda whose captured this is
  // gone. The release frees a pool thread that would stay parked if an assertion ended the test
  // early.
  ~Gate() {
    fake_.on_call({});
    release();
  }
  void wait_entered() { entered_future_.wait(); }
  void release() {
    // Tests release explicitly and the destructor does so again; a second set_value on the same
    // promise would throw.
    if (!opened_.exchange(true)) open_.set_value();
  }

 private:
  FakeCredentials& fake_;
  std::atomic<bool> taken_{false};
  std::atomic<bool> opened_{false};
  std::promise<void> entered_;
  // Members initialise in declaration order, so this must follow entered_, just as released_ must
  // follow open_.
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> open_;
  std::shared_future<void> released_ = open_.get_future().share();
};

class SessionStoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(fake->all_on_expected_thread()) << "a credential call ran off the blocking pool";
  }

  // Replaces an on_change set by the caller. Stores made here share the fixture's memory and fake,
  // so a second one would not act like a new run.
  std::shared_ptr<SessionStore> make_store(StoreOptions options = {}) {
    options.on_change = [this](SessionChange change) {
      // Changes are announced from store tasks rather than by the test body, so the list is locked
      // here and in seen(), which hands out a copy.
      std::lock_guard lock(changes_mutex);
      changes.push_back(change);
    };
    return std::make_shared<SessionStore>(memory, fake, std::move(options));
  }

  std::vector<SessionChange> seen() {
    std::lock_guard lock(changes_mutex);
    return changes;
  }

  // Asks the fake directly, so it shows what the backend holds even when memory disagrees.
  std::string stored() { return fake->secret(store->entry_user()).value_or("<none>"); }

  // Writes around save_user_json and its session check, so a profile can be planted while nobody
  // is signed in.
  void write_profile(std::string_view bytes) {
    auto path = store->user_file_path();
    ASSERT_TRUE(path);
    ASSERT_TRUE(common::atomic_write(*path, bytes));
  }
  bool profile_exists() { return fs::exists(*store->user_file_path()); }

  krvn::testing::TempHome home;
  std::shared_ptr<FakeCredentials> fake = pool_checked_fake();
  std::shared_ptr<TokenMemory> memory = std::make_shared<TokenMemory>();
  std::mutex changes_mutex;
  std::vector<SessionChange> changes;
  // Must stay below fake and memory, which make_store reads during this initialisation, and below
  // the mutex and list that its callback uses.
  std::shared_ptr<SessionStore> store = make_store();
  const TokenPair first{"access-1", "refresh-1"};
  const TokenPair second{"access-2", "refresh-2"};
};

TEST_F(SessionStoreTest, SavedPairIsTheExactSecretAndReadsBackInANewRun) {
  struct Case {
    TokenPair pair;
    std::string secret;
  };
  // The quote, backslash, newline and tab come out escaped, while the slash and the two UTF-8
  // bytes C3 A9 pass through unchanged. Two empty tokens still count as a session.
  const std::vector<Case> cases = {
      {{"a", "r"}, R"({"access":"a","refresh":"r"})"},
      {{"a\"b\\c/d", "\xC3\xA9\n\t"},
       R"({"access":"a\"b\\c/d","refresh":")"
       "\xC3\xA9"
       R"(\n\t"})"},
      {{"", ""}, R"({"access":"","refresh":""})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run_task(store->save_tokens(c.pair)));
    EXPECT_EQ(stored(), c.secret);
    EXPECT_EQ(store->cached_tokens(), c.pair);

    // Fresh memory over the same fake stands for a new launcher run, so the pair has to come from
    // the stored secret.
    SessionStore restarted(std::make_shared<TokenMemory>(), fake);
    auto loaded = run_task(restarted.load_tokens());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, c.pair);
  }
}

TEST_F(SessionStoreTest, StoredSecretsThatReadAsASessionOrAsNone) {
  struct Case {
    std::string secret;
    std::optional<TokenPair> expected;
  };
  // Key order, outer whitespace and an extra key are tolerated. A missing or repeated key, a value
  // that is not a string, or trailing text makes the whole secret read as no session.
  const std::vector<Case> cases = {
      {R"({"refresh":"r","access":"a"})", TokenPair{"a", "r"}},
      {R"( {"access":"a","refresh":"r","user":7} )", TokenPair{"a", "r"}},
      {R"({"access":"a"})", std::nullopt},
      {R"({"access":"a","access":"b","refresh":"r"})", std::nullopt},
      {R"({"access":1,"refresh":"r"})", std::nullopt},
      {R"({"access":null,"refresh":"r"})", std::nullopt},
      {R"({"access":"a","refresh":"r"}x)", std::nullopt},
      {R"(["a","r"])", std::nullopt},
      {"null", std::nullopt},
      {"access=a;refresh=r", std::nullopt},
      {"", std::nullopt},
  };
  logging::CaptureForTest log;
  for (const Case& c : cases) {
    fake->put(store->entry_user(), c.secret);
    // With shared memory, the pair loaded in the first case would be served again and hide the
    // results of the later ones.
    SessionStore fresh(std::make_shared<TokenMemory>(), fake);
    auto loaded = run_task(fresh.load_tokens());
    ASSERT_TRUE(loaded) << c.secret;
    EXPECT_EQ(*loaded, c.expected) << c.secret;
    // An unusable secret is left for the next save or clear to replace.
    EXPECT_EQ(stored(), c.secret);
  }
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(SessionStoreTest, FirstLoadReadsTheStoreOnceThenServesMemory) {
  fake->put(store->entry_user(), R"({"access":"a","refresh":"r"})");
  for (int i = 0; i < 3; ++i) {
    auto loaded = run_task(store->load_tokens());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (TokenPair{"a", "r"}));
  }
  // Three loads cost one read: the first fills memory and the other two are answered from it.
  EXPECT_EQ(fake->calls(Op::Read), 1);
}

TEST_F(SessionStoreTest, NothingStoredIsNoSessionAndIsAskedAgainNextTime) {
  for (int i = 0; i < 2; ++i) {
    auto loaded = run_task(store->load_tokens());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::nullopt);
  }
  // Two loads cost two reads, because finding no entry is not remembered as an answer.
  EXPECT_EQ(fake->calls(Op::Read), 2);
  EXPECT_EQ(store->cached_tokens(), std::nullopt);
}

TEST_F(SessionStoreTest, StoreFailuresOfALoadLeaveMemoryAlone) {
  struct Case {
    std::function<void()> arrange;
    AppError expected;
  };
  // An error returned by the backend surfaces as a keyring error, while an exception thrown inside
  // the pool job surfaces as kind other with its message kept.
  const std::vector<Case> cases = {
      {[&] { fake->fail(Op::Read, "The name is not activatable"); },
       AppError::keyring("The name is not activatable")},
      {[&] { fake->on_call([](Op, Phase) { throw std::runtime_error("pool job failed"); }); },
       AppError::other("pool job failed")},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto loaded = run_task(store->load_tokens());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.expected);
    EXPECT_EQ(store->cached_tokens(), std::nullopt);
    // Both settings are undone whichever case ran, so neither carries over into the next.
    fake->fail(Op::Read, std::nullopt);
    fake->on_call({});
  }
  EXPECT_EQ(AppError::keyring("x").display(), "credential storage error: x");
}

TEST_F(SessionStoreTest, NewSessionDropsThePreviousProfileAndIsAnnounced) {
  write_profile(R"({"id":1,"nickname":"previous"})");
  ASSERT_TRUE(run_task(store->save_tokens(first)));
  EXPECT_FALSE(profile_exists());
  EXPECT_THAT(seen(), ElementsAre(SessionChange::SignedIn));
}

TEST_F(SessionStoreTest, RefusedSaveKeepsThePreviousSession) {
  ASSERT_TRUE(run_task(store->save_tokens(first)));
  write_profile(R"({"id":1,"nickname":"first"})");
  // Set after the first sign-in, so the second save is the one refused.
  fake->fail(Op::Store, "Cannot create an item in a locked collection");

  auto saved = run_task(store->save_tokens(second));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), AppError::keyring("Cannot create an item in a locked collection"));
  EXPECT_EQ(store->cached_tokens(), first);
  EXPECT_EQ(stored(), token_secret(first));
  EXPECT_TRUE(profile_exists());
  // The single event belongs to the first save; the refused one announces nothing.
  EXPECT_THAT(seen(), ElementsAre(SessionChange::SignedIn));
}

TEST_F(SessionStoreTest, ClearEmptiesAllThreePlaces) {
  ASSERT_TRUE(run_task(store->save_tokens(first)));
  write_profile(R"({"id":1,"nickname":"first"})");

  EXPECT_TRUE(run_task(store->clear_session()));
  EXPECT_EQ(store->cached_tokens(), std::nullopt);
  EXPECT_EQ(fake->secret(store->entry_user()), std::nullopt);
  EXPECT_FALSE(profile_exists());
  EXPECT_THAT(seen(), ElementsAre(SessionChange::SignedIn, SessionChange::SignedOut));

  // Nothing left to clear is not a failure either.
  EXPECT_TRUE(run_task(store->clear_session()));
}

TEST_F(SessionStoreTest, EntryThatCannotBeDeletedIsReportedAndNotReadBack) {
  ASSERT_TRUE(run_task(store->save_tokens(first)));
  write_profile(R"({"id":1,"nickname":"first"})");
  fake->fail(Op::Remove, "The name org.freedesktop.secrets was not provided");

  auto cleared = run_task(store->clear_session());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(),
            AppError::keyring("The name org.freedesktop.secrets was not provided"));
  EXPECT_EQ(store->cached_tokens(), std::nullopt);
  EXPECT_FALSE(profile_exists());
  // The sign-out is announced even though clear_session returned an error, since memory and
  // profile are already gone.
  EXPECT_THAT(seen(), ElementsAre(SessionChange::SignedIn, SessionChange::SignedOut));

  // The entry survived in the store, yet this run stays signed out.
  ASSERT_EQ(stored(), token_secret(first));
  const int reads = fake->calls(Op::Read);
  auto loaded = run_task(store->load_tokens());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::nullopt);
  // An unchanged count shows that the load answered none without asking the backend, where the old
  // entry still sits.
  EXPECT_EQ(fake->calls(Op::Read), reads);

  // A later sign-in is a session again.
  ASSERT_TRUE(run_task(store->save_tokens(second)));
  EXPECT_EQ(loaded_pair(run_task(store->load_tokens())), second);
}

// A store read that saw the old entry answers only after the session changed under it.
TEST_F(SessionStoreTest, ReadInFlightCannotBringBackAClearedOrReplacedSession) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::optional<TokenPair> after;
  };
  const std::vector<Case> cases = {
      {"clear", [&] { ASSERT_TRUE(run_task(store->clear_session())); }, std::nullopt},
      {"new sign-in", [&] { ASSERT_TRUE(run_task(store->save_tokens(second))); }, second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties memory directly so that the load has to read the backend. Answered from memory, it
    // would never reach the gate and wait_entered would block forever.
    memory->set(std::nullopt);
    fake->put(store->entry_user(), token_secret(first));
    Gate gate(*fake, Op::Read, Phase::After);
    auto load = start(store->load_tokens());
    gate.wait_entered();
    // Runs to completion while the read is parked, so a load must not hold anything that a save or
    // clear waits for.
    c.change();
    gate.release();

    auto loaded = load.get();
    ASSERT_TRUE(loaded);
    // The parked read saw the first pair, yet the load must answer with the state after the
    // change: none after the clear, the second pair after the sign-in.
    EXPECT_EQ(*loaded, c.after);
    EXPECT_EQ(store->cached_tokens(), c.after);
  }
}

TEST_F(SessionStoreTest, ReadDuringTheDeleteIsForgottenWhenTheClearEnds) {
  ASSERT_TRUE(run_task(store->save_tokens(first)));
  // Parked before the removal takes effect, so the entry is still readable in the meantime.
  Gate gate(*fake, Op::Remove, Phase::Before);
  auto clear = start(store->clear_session());
  gate.wait_entered();

  // Memory is already empty, so this read finds the entry that is about to go.
  auto loaded = run_task(store->load_tokens());
  // Only success is checked, not the pair: what matters is that nothing of it remains once the
  // clear has ended.
  ASSERT_TRUE(loaded);
  gate.release();
  EXPECT_TRUE(clear.get());

  EXPECT_EQ(store->cached_tokens(), std::nullopt);
  EXPECT_EQ(loaded_pair(run_task(store->load_tokens())), std::nullopt);
}

TEST_F(SessionStoreTest, RenewalOfTheCurrentSession) {
  ASSERT_TRUE(run_task(store->save_tokens(first)));
  auto session = store->cached_session();
  ASSERT_TRUE(session);

  EXPECT_EQ(run_task(store->renew_tokens(second, session->generation)), Renewal::Stored);
  EXPECT_EQ(store->cached_tokens(), second);
  EXPECT_EQ(stored(), token_secret(second));
  // A renewal is announced as Renewed and not as a second SignedIn.
  EXPECT_THAT(seen(), ElementsAre(SessionChange::SignedIn, SessionChange::Renewed));
}

TEST_F(SessionStoreTest, RefusedRenewalIsKeptInMemoryWithATokenFreeWarning) {
  ASSERT_TRUE(run_task(store->save_tokens(first)));
  auto session = store->cached_session();
  ASSERT_TRUE(session);
  fake->fail(Op::Store, "Cannot create an item in a locked collection");
  // Capturing starts after the sign-in, so the lines examined below come from the renewal.
  logging::CaptureForTest log;

  // Unlike a refused save_tokens, which keeps the old pair, a refused renewal moves memory to the
  // new pair while the backend keeps the old one.
  EXPECT_EQ(run_task(store->renew_tokens(second, session->generation)), Renewal::MemoryOnly);
  EXPECT_EQ(store->cached_tokens(), second);
  EXPECT_EQ(stored(), token_secret(first));
  EXPECT_TRUE(log.contains("locked collection"));
  for (const std::string& line : log.lines()) {
    for (const std::string& token : {first.access, first.refresh, second.access, second.refresh})
      EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

TEST_F(SessionStoreTest, RenewalForASessionThatIsGoneWritesNothing) {
  ASSERT_TRUE(run_task(store->save_tokens(first)));
  // Taken before the sign-out, so it names a session that no longer exists when the renewal runs.
  const std::uint64_t old = store->cached_session()->generation;
  ASSERT_TRUE(run_task(store->clear_session()));
  const int writes = fake->calls(Op::Store);

  EXPECT_EQ(run_task(store->renew_tokens(second, old)), Renewal::Superseded);
  EXPECT_EQ(fake->calls(Op::Store), writes);
  EXPECT_EQ(store->cached_tokens(), std::nullopt);
  EXPECT_EQ(fake->secret(store->entry_user()), std::nullopt);
}

TEST_F(SessionStoreTest, SignOutDuringARenewalWinsOverIt) {
  ASSERT_TRUE(run_task(store->save_tokens(first)));
  const std::uint64_t generation = store->cached_session()->generation;
  // Parked after the write, so the renewed pair is already in the backend and the sign-out has to
  // remove that one too.
  Gate gate(*fake, Op::Store, Phase::After);
  auto renewal = start(store->renew_tokens(second, generation));
  gate.wait_entered();

  // Started without waiting: the clear may have to wait for the parked write, and blocking on it
  // before the release could deadlock.
  auto clear = start(store->clear_session());
  // The sign-out empties memory at once, before it may delete the entry.
  for (int i = 0; i < 500 && store->cached_tokens(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends after at most 500 sleeps of 10 ms, about 5 seconds, so a sign-out that
  // does not empty memory fails here instead of hanging.
  ASSERT_EQ(store->cached_tokens(), std::nullopt);
  gate.release();

  EXPECT_EQ(renewal.get(), Renewal::Superseded);
  EXPECT_TRUE(clear.get());
  EXPECT_EQ(store->cached_tokens(), std::nullopt);
  EXPECT_EQ(fake->secret(store->entry_user()), std::nullopt);
  // No Renewed event may appear, because the renewal was superseded before it finished.
  EXPECT_THAT(seen(), ElementsAre(SessionChange::SignedIn, SessionChange::SignedOut));
}

}  // namespace
}  // namespace krvn::session
