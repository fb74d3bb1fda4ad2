// The store VFS's rules for SQLite's shared-memory lock requests
// (service_store_wal_locks.hpp), on request sequences as SQLite 3.40.1 makes
// them: each request with what the default VFS answers when it is passed
// on, and the decision each rule must give.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/trader_core/portfolio/service_store_wal_locks.hpp"

namespace norvik::trader_core::portfolio::service::detail::shm_locks {
namespace {

// One of SQLite's requests, what the default VFS answers if it gets it, and
// what the rules must decide.
struct Event {
    Request request;
    int inner_rc = SQLITE_OK;
    Action expected = Action::kPass;
    int expected_release = -1;  // the kept slot let go before passing on
};

using Events = std::vector<Event>;

Events operator+(Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Request exclusive(int offset) { return {.offset = offset, .n = 1, .flags = kLockExclusive}; }
Request unlock_exclusive(int offset, int n = 1) { return {.offset = offset, .n = n, .flags = kUnlockExclusive}; }
Request shared(int offset) { return {.offset = offset, .n = 1, .flags = kLockShared}; }
Request unlock_shared(int offset) { return {.offset = offset, .n = 1, .flags = kUnlockShared}; }

// A begin that moves slot 1's mark (lock index 4) to the end of the log and
// reads through it, with every request passed on.
Events begin_moving_mark(int release = -1) {
    return {{exclusive(4), SQLITE_OK, Action::kPass, release},
            {unlock_exclusive(4)},
            {shared(4)}};
}

// A begin through the kept slot 4: SQLite's search is refused at each slot,
// then its shared lock of slot 4 is answered here.
Events begin_through_kept() {
    return {{exclusive(4), 0, Action::kAnswerBusy},
            {exclusive(5), 0, Action::kAnswerBusy},
            {exclusive(6), 0, Action::kAnswerBusy},
            {exclusive(7), 0, Action::kAnswerBusy},
            {shared(4), 0, Action::kAnswerOk}};
}

// The write lock at the first request, the commit's release, then the read
// slot's release: kept, or passed on.
Events write_and_end(bool kept) {
    return {{exclusive(kWriteLock)},
            {unlock_exclusive(kWriteLock)},
            {unlock_shared(4), SQLITE_OK, kept ? Action::kAnswerOk : Action::kPass}};
}

Events kept_transactions(int count) {
    Events events;
    for (int i = 0; i < count; ++i) events = events + begin_through_kept() + write_and_end(true);
    return events;
}

// The first transaction of a connection: moves a mark, then keeps its slot.
const Events kFirst = begin_moving_mark() + write_and_end(true);

struct Case {
    std::string name;
    Events events;
    int kept_after;  // the kept slot at the end, or -1
    Keeping keeping_after = Keeping::kOn;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"the released read slot is kept", kFirst, 4},
        {"the next begin is refused each slot to move and answered the kept one", kFirst + kept_transactions(1), 4},
        {"a second pass of the search is let through, the kept slot released first",
         kFirst + Events{{exclusive(4), 0, Action::kAnswerBusy},
                         {exclusive(5), 0, Action::kAnswerBusy},
                         {exclusive(6), 0, Action::kAnswerBusy},
                         {exclusive(7), 0, Action::kAnswerBusy},
                         {exclusive(4), SQLITE_OK, Action::kPass, 4},
                         {unlock_exclusive(4)},
                         {shared(4)}} +
             write_and_end(true),
         4},
        {"a slot another reader moved further is taken after the kept one is let go",
         kFirst + Events{{exclusive(4), 0, Action::kAnswerBusy},
                         {exclusive(5), 0, Action::kAnswerBusy},
                         {exclusive(6), 0, Action::kAnswerBusy},
                         {exclusive(7), 0, Action::kAnswerBusy},
                         {shared(5), SQLITE_OK, Action::kPass, 4},
                         {exclusive(kWriteLock)},
                         {unlock_exclusive(kWriteLock)},
                         {unlock_shared(5), SQLITE_OK, Action::kAnswerOk}},
         5},
        {"the 64th transaction through the kept mark moves a mark again",
         kFirst + kept_transactions(kMaxReuses) + begin_moving_mark(4) + write_and_end(true) +
             kept_transactions(1),
         4},
        {"another request (the checkpoint lock) lets the kept slot go first",
         kFirst + Events{{exclusive(1), SQLITE_OK, Action::kPass, 4}, {unlock_exclusive(1)}} + begin_moving_mark() +
             write_and_end(true),
         4},
        {"a refused write lock: the read slot's release is passed on, nothing kept",
         kFirst + begin_through_kept() +
             Events{{exclusive(kWriteLock), SQLITE_BUSY, Action::kPass},
                    {unlock_shared(4), SQLITE_OK, Action::kPass}},
         -1, Keeping::kRefused},
        {"after a refused write lock the retry moves a mark and its commit keeps nothing",
         kFirst + begin_through_kept() +
             Events{{exclusive(kWriteLock), SQLITE_BUSY, Action::kPass},
                    {unlock_shared(4), SQLITE_OK, Action::kPass}} +
             begin_moving_mark() + write_and_end(false),
         -1, Keeping::kOff},
        {"a refused write lock again on the retry keeps nothing",
         kFirst + begin_through_kept() +
             Events{{exclusive(kWriteLock), SQLITE_BUSY, Action::kPass},
                    {unlock_shared(4), SQLITE_OK, Action::kPass}} +
             begin_moving_mark() +
             Events{{exclusive(kWriteLock), SQLITE_BUSY, Action::kPass},
                    {unlock_shared(4), SQLITE_OK, Action::kPass}},
         -1, Keeping::kRefused},
        {"keeping starts again with the transaction after one that got the write lock at once",
         kFirst + begin_through_kept() +
             Events{{exclusive(kWriteLock), SQLITE_BUSY, Action::kPass},
                    {unlock_shared(4), SQLITE_OK, Action::kPass}} +
             begin_moving_mark() + write_and_end(false) + begin_moving_mark() + write_and_end(true) +
             kept_transactions(1),
         4},
    };
    return table;
}

class LockRulesTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LockRulesTest, EachRequestGetsTheRulesDecision) {
    const Case& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    State state;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
        const Event& e = c.events[i];
        SCOPED_TRACE("request " + std::to_string(i) + " at lock " + std::to_string(e.request.offset));
        const Step s = step(state, e.request);
        ASSERT_EQ(s.decision.action, e.expected);
        ASSERT_EQ(s.decision.release_slot, e.expected_release);
        state = s.decision.action == Action::kPass ? passed(s.state, e.request, e.inner_rc) : s.state;
    }
    EXPECT_EQ(state.kept_slot, c.kept_after);
    EXPECT_EQ(state.keeping, c.keeping_after);
    // What SQLite holds at the end: nothing (every sequence ends a transaction).
    EXPECT_EQ(state.shared_held, 0u);
    EXPECT_EQ(state.exclusive_held, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sequences, LockRulesTest, ::testing::Range<std::size_t>(0, cases().size()));

// Runs `events` from `state`; the state after.
State run(State state, const Events& events) {
    for (const Event& e : events) {
        const Step s = step(state, e.request);
        state = s.decision.action == Action::kPass ? passed(s.state, e.request, e.inner_rc) : s.state;
    }
    return state;
}

TEST(LockRulesIdleTest, TheFirstKeepArmsTheFileAndLaterKeepsDoNot) {
    State state = run(State{}, begin_moving_mark() + Events{{exclusive(kWriteLock)}, {unlock_exclusive(kWriteLock)}});
    const Step first = step(state, unlock_shared(4));
    EXPECT_TRUE(first.decision.arm);
    state = run(first.state, begin_through_kept() + Events{{exclusive(kWriteLock)}, {unlock_exclusive(kWriteLock)}});
    EXPECT_FALSE(step(state, unlock_shared(4)).decision.arm);
}

TEST(LockRulesIdleTest, ASlotKeptWithNoTransactionBetweenTwoLooksIsReleasedAndTheFileDisarmed) {
    State state = run(State{}, kFirst);
    ASSERT_EQ(state.kept_slot, 4);
    std::uint64_t seen = 0;
    IdleStep look = idle_release(state, seen);  // the first look after the keep only notes it
    EXPECT_EQ(look.release_slot, -1);
    EXPECT_FALSE(look.disarm);
    seen = look.state.activity;
    look = idle_release(look.state, seen);  // nothing happened since: let go
    EXPECT_EQ(look.release_slot, 4);
    EXPECT_TRUE(look.disarm);
    EXPECT_EQ(look.state.kept_slot, -1);
    EXPECT_FALSE(look.state.armed);
    // The next begin moves a mark as on SQLite's own VFS, and keeps and arms again.
    const State after = run(look.state, begin_moving_mark() + write_and_end(true));
    EXPECT_EQ(after.kept_slot, 4);
    EXPECT_TRUE(after.armed);
}

TEST(LockRulesIdleTest, ATransactionThroughTheKeptSlotBetweenTwoLooksKeepsIt) {
    State state = run(State{}, kFirst);
    IdleStep look = idle_release(state, 0);
    const std::uint64_t seen = look.state.activity;
    state = run(look.state, kept_transactions(1));
    look = idle_release(state, seen);
    EXPECT_EQ(look.release_slot, -1);
    EXPECT_FALSE(look.disarm);
    EXPECT_EQ(look.state.kept_slot, 4);
}

TEST(LockRulesIdleTest, ALookWhileSqliteHoldsTheSlotNeitherReleasesNorDisarms) {
    const State state = run(State{}, kFirst + begin_through_kept());
    const IdleStep look = idle_release(state, 0);
    EXPECT_EQ(look.release_slot, -1);
    EXPECT_FALSE(look.disarm);
    EXPECT_TRUE(look.state.armed);
    EXPECT_EQ(look.state.shared_held, 1u << 4);
    // Its end keeps the slot again without arming the file anew.
    const Step keep = step(run(look.state, {{exclusive(kWriteLock)}, {unlock_exclusive(kWriteLock)}}), unlock_shared(4));
    EXPECT_EQ(keep.decision.action, Action::kAnswerOk);
    EXPECT_FALSE(keep.decision.arm);
}

TEST(LockRulesIdleTest, ALookAfterARefusedWriteLockFindsNothingKeptAndDisarms) {
    const State state = run(State{}, kFirst + begin_through_kept() +
                                         Events{{exclusive(kWriteLock), SQLITE_BUSY, Action::kPass},
                                                {unlock_shared(4), SQLITE_OK, Action::kPass}});
    const IdleStep look = idle_release(state, 0);
    EXPECT_EQ(look.release_slot, -1);
    EXPECT_TRUE(look.disarm);
}

// A file opened where SQLite is not thread-safe (or the idle releaser could
// not start) behaves as on SQLite's own VFS: every request goes to the
// default VFS, nothing is kept or armed, and no answer of the default VFS
// turns keeping on.
TEST(LockRulesNeverKeepTest, AFileThatMayNotKeepPassesEveryRequestOn) {
    EXPECT_EQ(initial_state(true).keeping, Keeping::kOn);
    const Events events = begin_moving_mark() + write_and_end(false) + begin_moving_mark() +
                          Events{{exclusive(kWriteLock), SQLITE_BUSY, Action::kPass},
                                 {unlock_shared(4), SQLITE_OK, Action::kPass}} +
                          begin_moving_mark() + write_and_end(false) + begin_moving_mark() + write_and_end(false);
    State state = initial_state(false);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        SCOPED_TRACE("request " + std::to_string(i) + " at lock " + std::to_string(e.request.offset));
        const Step s = step(state, e.request);
        ASSERT_EQ(s.decision.action, Action::kPass);
        ASSERT_EQ(s.decision.release_slot, -1);
        ASSERT_FALSE(s.decision.arm);
        state = passed(s.state, e.request, e.inner_rc);
        ASSERT_EQ(state.kept_slot, -1);
        ASSERT_EQ(state.keeping, Keeping::kNever);
    }
    EXPECT_FALSE(state.armed);
    EXPECT_FALSE(idle_release(state, 0).state.armed);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service::detail::shm_locks
