/*
 * Checks when an Observable calls its observers and how long a subscription lasts. Calls arrive
 * inside set or mutate, so counts can be read right after. Each test keeps the returned
 * Subscription, because its end or reset is what stops the calls.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/Observable.h"

using namespace brevanto;

TEST(Observable, SetNotifiesOnlyOnChange) {
    Observable<int> value(1);
    std::vector<int> seen;
    auto sub = value.subscribe([&](const int& v) { seen.push_back(v); });
    EXPECT_FALSE(value.set(1));
    EXPECT_TRUE(value.set(2));
    EXPECT_FALSE(value.set(2));
    EXPECT_TRUE(value.set(3));
    // The starting value 1 is missing: subscribing does not report the current value.
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

TEST(Observable, MutateAlwaysNotifies) {
    Observable<std::map<int, std::string>> connected;
    int notes = 0;
    auto sub = connected.subscribe([&](const auto&) { ++notes; });
    connected.mutate([](auto& m) { m[1] = "phone"; });
    connected.mutate([](auto& m) { m.erase(7); });  // nothing changed, still a notification
    EXPECT_EQ(notes, 2);
    EXPECT_EQ(connected->at(1), "phone");
}

TEST(Observable, SubscriptionEndsWithItsScope) {
    Observable<int> value;
    int notes = 0;
    {
        auto sub = value.subscribe([&](const int&) { ++notes; });
        value.set(1);
    }
    value.set(2);
    EXPECT_EQ(notes, 1);
}

TEST(Observable, ObserverMayUnsubscribeAnotherDuringNotify) {
    Observable<int> value;
    Subscription second;
    int firstNotes = 0, secondNotes = 0;
    auto first = value.subscribe([&](const int&) {
        ++firstNotes;
        // The second observer is dropped while the first set is still notifying, and must be
        // skipped in that same round, so its count stays 0.
        second.reset();
    });
    second = value.subscribe([&](const int&) { ++secondNotes; });
    value.set(1);
    value.set(2);
    EXPECT_EQ(firstNotes, 2);
    EXPECT_EQ(secondNotes, 0);
}

TEST(Observable, SubscriptionMayOutliveTheObservable) {
    Subscription sub;
    {
        Observable<int> value;
        sub = value.subscribe([](const int&) {});
    }
    sub.reset();  // must not touch freed memory (ASan checks)
    SUCCEED();
}
